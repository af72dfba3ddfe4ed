// Ending a launch's whole process tree: at the executive's end, and when
// the run time used up ends the whole job. Every process of the launch gets
// SIGTERM (and SIGCONT, so that a stopped one sees it), and whatever is
// still there when the grace is over gets SIGKILL, again every 100 ms,
// until the launch's program has ended. The wait never blocks for this: it
// sleeps until the next deadline.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/host/process_tree.h"
#include "platform/host/job_wait.h"

namespace kemo {

namespace {

constexpr std::chrono::milliseconds KILL_AGAIN{100};

// Signals through a pidfd, so that a process that ended meanwhile (and whose
// number may be reused) is never hit.
void signal_processes(const std::vector<pid_t>& pids, int sig) {
    for (pid_t pid : pids) {
        const int fd = open_pidfd(pid);
        if (fd < 0) continue;
        signal_pidfd(fd, sig);
        ::close(fd);
    }
}

}  // namespace

std::vector<pid_t> HostBackend::launch_processes(const Launch& launch) const {
    std::set<pid_t> out;
    for (pid_t p : process_tree(launch.root)) out.insert(p);
    // Processes whose parent ended are the executive's children now; those
    // of the launch's session are still the launch's.
    for (pid_t child : children_of(::getpid())) {
        if (child == launch.root || out.count(child) || residents_.recorded(child)) continue;
        if (is_launch_root(child) || ::getsid(child) != launch.root) continue;
        for (pid_t p : process_tree(child)) out.insert(p);
    }
    return std::vector<pid_t>(out.begin(), out.end());
}

// Stopped parents are continued, so that a program they wait for can end
// and they go on; a stopped innermost program is continued by the catcher
// once it is seized, or it would run past its next call unseen.
void HostBackend::continue_stopped(const Launch& launch) const {
    std::vector<pid_t> stopped;
    for (pid_t p : launch_processes(launch))
        if (process_stopped(p) && !running_children_of(p).empty()) stopped.push_back(p);
    signal_processes(stopped, SIGCONT);
}

void HostBackend::begin_ending(Launch& launch, std::optional<uint8_t> code) {
    if (!launch.forced_code) launch.forced_code = code;
    if (launch.ending || launch.root_ended) return;
    launch.ending = true;
    launch.kill_at = std::chrono::steady_clock::now() + END_GRACE;
    const std::vector<pid_t> all = launch_processes(launch);
    signal_processes(all, SIGTERM);
    signal_processes(all, SIGCONT);
}

int HostBackend::advance_endings() {
    if (!ending_all_ && end_wanted_ && end_wanted_()) {
        ending_all_ = true;
        for (Launch* l : launches_) begin_ending(*l, std::nullopt);
    }
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (Launch* l : launches_) {
        if (!l->ending || l->root_ended) continue;
        if (now >= l->kill_at) {
            signal_processes(launch_processes(*l), SIGKILL);
            l->kill_at = now + KILL_AGAIN;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(l->kill_at - now).count();
        const int ms = int(std::max<long long>(left, 1));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

}  // namespace kemo
