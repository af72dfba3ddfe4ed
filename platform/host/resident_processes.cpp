/*
 * Keeps the host processes left behind under each prefix segment as pidfds and ends them on
 * request. record() opens the pidfd and notes the session. The queries about running processes
 * poll the pidfds at each call, so no stored flag can go stale. An entry stays in by_prefix_ after
 * its processes have ended, until end() clears it. end() adds the descendants it finds, passes all
 * pidfds to end_processes() and keeps the survivors for a later try. The map has no lock of its
 * own, so callers must not use one object from several threads at once.
 */
#include "platform/host/resident_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/host/process_tree.h"

namespace kemo {

namespace {

// Waits until every pidfd has ended or the deadline passes; returns those
// still running.
std::vector<int> wait_ended(std::vector<int> fds, std::chrono::milliseconds grace) {
    // Fixed once, so a poll that wakes early, for one process or a signal, does not extend the
    // whole wait.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        std::vector<int> running;
        for (int fd : fds)
            if (!pidfd_ended(fd)) running.push_back(fd);
        fds = running;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0) return fds;
        // The poll only sleeps until something changes; its result is not used, because the next
        // pass tests each pidfd again. The extra millisecond makes up for the cast rounding down:
        // 1.7 ms left becomes 1 and waits 2.
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), int(left.count()) + 1);
    }
}

}  // namespace

bool signal_pidfd(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno == ESRCH;
}

int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd turns readable when its process terminates, even before the parent has reaped it, so a
// zombie counts as ended. The zero timeout makes this a test and not a wait.
bool pidfd_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

// Can take up to twice the grace: one wait after SIGTERM and one after SIGKILL, so about 400 ms
// with 200 ms. The results of the sends are not needed, since the pidfds show who is left.
std::vector<int> end_processes(const std::vector<int>& pidfds, std::chrono::milliseconds grace) {
    for (int fd : pidfds) signal_pidfd(fd, SIGTERM);
    for (int fd : pidfds) signal_pidfd(fd, SIGCONT);  // a stopped process sees it too
    std::vector<int> left = wait_ended(pidfds, grace);
    for (int fd : left) signal_pidfd(fd, SIGKILL);
    return wait_ended(left, grace);
}

// Closes the descriptors only; the processes themselves run on unless end() or end_all() came
// first.
ResidentPrograms::~ResidentPrograms() {
    for (auto& [psp, list] : by_prefix_)
        for (Process& p : list) ::close(p.pidfd);
}

void ResidentPrograms::record(uint16_t psp, pid_t pid) {
    if (recorded(pid)) return;
    const int fd = open_pidfd(pid);
    if (fd < 0) return;  // already gone
    by_prefix_[psp].push_back(Process{pid, fd, ::getsid(pid)});
}

bool ResidentPrograms::has(uint16_t psp) const { return by_prefix_.count(psp) != 0; }

std::vector<pid_t> ResidentPrograms::pids(uint16_t psp) const {
    std::vector<pid_t> out;
    if (auto it = by_prefix_.find(psp); it != by_prefix_.end())
        for (const Process& p : it->second) out.push_back(p.pid);
    return out;
}

std::vector<uint16_t> ResidentPrograms::prefixes() const {
    std::vector<uint16_t> out;
    for (const auto& [psp, list] : by_prefix_) out.push_back(psp);
    return out;
}

void ResidentPrograms::end_all() {
    // prefixes() returns a copy, so end() may erase map entries during this loop.
    for (uint16_t psp : prefixes()) end(psp);
}

bool ResidentPrograms::recorded(pid_t pid) const {
    // An ended process does not count, so a new process that got the same number can still be
    // recorded.
    for (const auto& [psp, list] : by_prefix_)
        for (const Process& p : list)
            if (p.pid == pid && !pidfd_ended(p.pidfd)) return true;
    return false;
}

uint16_t ResidentPrograms::prefix_of_session(pid_t sid) const {
    if (sid <= 0) return 0;
    for (const auto& [psp, list] : by_prefix_)
        for (const Process& p : list)
            if (p.session == sid) return psp;
    return 0;
}

bool ResidentPrograms::ended(uint16_t psp, const std::vector<pid_t>& others) const {
    auto it = by_prefix_.find(psp);
    if (it == by_prefix_.end()) return false;
    for (const Process& p : it->second)
        if (!pidfd_ended(p.pidfd)) return false;
    for (pid_t other : others) {
        const pid_t sid = ::getsid(other);
        // The check for a positive sid matters because getsid gives -1 on failure, and a session
        // stored as -1 would otherwise match it.
        for (const Process& p : it->second)
            if (sid > 0 && sid == p.session) return false;
    }
    return true;
}

std::vector<pid_t> ResidentPrograms::running(uint16_t psp) const {
    std::vector<pid_t> out;
    auto it = by_prefix_.find(psp);
    if (it == by_prefix_.end()) return out;
    for (const Process& p : it->second)
        if (!pidfd_ended(p.pidfd)) out.push_back(p.pid);
    return out;
}

Status ResidentPrograms::end(uint16_t psp, std::chrono::milliseconds grace) {
    auto it = by_prefix_.find(psp);
    if (it == by_prefix_.end()) return Status::success();

    // The recorded processes and, found now, everything they started.
    std::vector<Process> targets;
    std::set<pid_t> seen;
    for (const Process& p : it->second) {
        if (pidfd_ended(p.pidfd)) {
            ::close(p.pidfd);
            continue;
        }
        targets.push_back(p);
        seen.insert(p.pid);
    }
    const size_t recorded_count = targets.size();
    // The bound is fixed beforehand because the loop appends to targets. Descendants are looked up
    // before any signal is sent: once a parent dies its children are reparented and can no longer
    // be found through it.
    for (size_t i = 0; i < recorded_count; ++i) {
        for (pid_t d : process_tree(targets[i].pid)) {
            // A recorded process may also be a descendant of another one; seen keeps it from
            // getting a second pidfd.
            if (!seen.insert(d).second) continue;
            const int fd = open_pidfd(d);
            if (fd >= 0) targets.push_back(Process{d, fd, targets[i].session});
        }
    }
    std::vector<int> fds;
    for (const Process& p : targets) fds.push_back(p.pidfd);
    const std::vector<int> survivors = end_processes(fds, grace);

    std::vector<Process> kept;
    for (const Process& p : targets) {
        if (std::find(survivors.begin(), survivors.end(), p.pidfd) != survivors.end()) kept.push_back(p);
        else ::close(p.pidfd);
    }
    if (kept.empty()) {
        by_prefix_.erase(it);
        return Status::success();
    }
    // The survivors, found descendants included, replace the old list, whose other pidfds are
    // closed by now. The prefix stays recorded and end() can be called again.
    it->second = kept;
    return Status::failure(DOS_ACCESS_DENIED);
}

}  // namespace kemo
