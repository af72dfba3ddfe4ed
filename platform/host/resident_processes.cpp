/*
 * Keeps track of processes that outlive the program that started them, grouped by prefix segment,
 * and ends them on request. record() stores number, start time and session. end() later gathers
 * the live ones and their descendants and hands them to end_processes(), which signals, waits,
 * kills and waits again. Start times travel beside the numbers through every step, because a
 * number alone may by then belong to another process. A start time of 0 means "not known" and
 * matches any process. Nothing here takes a lock, so calls on one ResidentPrograms object must not
 * overlap.
 */
#include "platform/host/resident_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "platform/host/process_tree.h"

namespace kemo {

namespace {

// Signals a process if it is still the one with that start time (0: any).
// false when it is gone.
bool signal_process(pid_t pid, unsigned long long start, int sig) {
    // The descriptor is opened before the start time is read. In the other order the process could
    // end and its number be reused between check and signal.
    const int fd = open_pidfd(pid);
    if (fd < 0) {
        if (errno == ESRCH) return false;
        // No descriptor to spare: by number, after the same check.
        const ProcessStart now = start_of(pid);
        if (now.state == ProcessStart::Gone || (start && now.state == ProcessStart::Running && now.ticks != start))
            return false;
        return ::kill(pid, sig) == 0;
    }
    // Through the pidfd the signal reaches this process or none, whatever
    // happens to the number; the check says it is still the recorded one.
    const ProcessStart now = start_of(pid);
    // A state that is neither Gone nor Running gives no ticks to compare, so the process is taken
    // as the recorded one. The result says whether it was there, not whether the signal could be
    // delivered: one that refuses the signal stays on the caller's list.
    const bool same = now.state != ProcessStart::Gone && (!start || now.state != ProcessStart::Running || now.ticks == start);
    if (same) signal_pidfd(fd, sig);
    ::close(fd);
    return same;
}

bool still_there(pid_t pid, unsigned long long start) {
    // A process that cannot be looked at counts as still there. The price is a wait up to the
    // deadline, where the opposite guess would report a live process as ended.
    const ProcessStart now = start_of(pid);
    if (now.state == ProcessStart::Gone) return false;
    return !(start && now.state == ProcessStart::Running && now.ticks != start);
}

// Waits until every process has ended or the deadline passes; returns the
// indexes of those still there.
std::vector<size_t> wait_ended(const std::vector<pid_t>& pids, const std::vector<unsigned long long>& starts,
                               std::vector<size_t> which, std::chrono::milliseconds grace) {
    // One deadline serves the whole list, so many processes wait no longer than one. The check
    // runs before the clock is read, so even a grace of 0 gets one look.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        std::vector<size_t> left;
        for (size_t i : which)
            if (still_there(pids[i], starts[i])) left.push_back(i);
        which = left;
        if (which.empty() || std::chrono::steady_clock::now() >= deadline) return which;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::vector<pid_t> end_processes(const std::vector<pid_t>& pids, const std::vector<unsigned long long>& starts,
                                 std::chrono::milliseconds grace) {
    // Holds indexes, not numbers, so that pids[i] and starts[i] stay paired; starts must be at
    // least as long as pids.
    std::vector<size_t> which;
    for (size_t i = 0; i < pids.size(); ++i)
        if (signal_process(pids[i], starts[i], SIGTERM)) which.push_back(i);
    for (size_t i : which) signal_process(pids[i], starts[i], SIGCONT);  // a stopped process sees it too
    which = wait_ended(pids, starts, which, grace);
    for (size_t i : which) signal_process(pids[i], starts[i], SIGKILL);
    // SIGKILL takes effect with a delay too, hence a second wait. With a grace of 200 ms the call
    // can take about 400 ms, but it returns early once nothing is left.
    which = wait_ended(pids, starts, which, grace);
    std::vector<pid_t> out;
    for (size_t i : which) out.push_back(pids[i]);
    return out;
}

size_t end_processes_found_now(const std::vector<pid_t>& found, std::chrono::milliseconds grace) {
    std::vector<pid_t> pids;
    std::vector<unsigned long long> starts;
    for (pid_t p : found) {
        const ProcessStart start = start_of(p);
        if (start.state == ProcessStart::Gone) continue;
        pids.push_back(p);
        // An unreadable start time becomes 0, so the process is still signalled, by number alone.
        // The count returned covers these as well.
        starts.push_back(start.state == ProcessStart::Running ? start.ticks : 0);
    }
    if (!pids.empty()) end_processes(pids, starts, grace);
    return pids.size();
}

// ESRCH counts as success because the process has already ended, which is what the sender needs to
// know.
bool signal_pidfd(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno == ESRCH;
}

// On failure errno is left as the kernel set it; signal_process() reads it to tell a process that
// is gone from a lack of descriptors.
int open_pidfd(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_ended(int pidfd) {
    // A pidfd becomes readable when its process ends, and the timeout of 0 makes this a look
    // without waiting. A closed descriptor gives POLLNVAL and counts as ended, while poll skips a
    // negative one, which gives false.
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
}

ResidentPrograms::~ResidentPrograms() = default;

bool ResidentPrograms::alive(Process& p) {
    const ProcessStart now = start_of(p.pid);
    if (now.state == ProcessStart::Gone) return false;
    if (now.state == ProcessStart::Unknown) return true;  // not known to be gone
    // The first readable start time is adopted as the recorded one. It goes into the object passed
    // in, so a caller working on a copy has it only there.
    if (p.start == 0) p.start = now.ticks;
    return now.ticks == p.start;
}

void ResidentPrograms::record(uint16_t psp, pid_t pid) {
    // A live process belongs to one prefix: a second record() for it, under whatever prefix,
    // changes nothing.
    if (recorded(pid)) return;
    const ProcessStart now = start_of(pid);
    if (now.state == ProcessStart::Gone) return;
    const pid_t session = ::getsid(pid);
    // A failed getsid is stored as session 0, which the session lookups below never match.
    by_prefix_[psp].push_back(Process{pid, now.state == ProcessStart::Running ? now.ticks : 0, session > 0 ? session : 0});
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
    // A list of its own, so end_all() can go through it while end() erases entries from the map.
    for (const auto& [psp, list] : by_prefix_) out.push_back(psp);
    return out;
}

void ResidentPrograms::end_all() {
    for (uint16_t psp : prefixes()) end(psp);
}

bool ResidentPrograms::recorded(pid_t pid) const {
    for (const auto& [psp, list] : by_prefix_)
        for (const Process& p : list) {
            if (p.pid != pid) continue;
            Process copy = p;
            // The search goes on after a dead entry, since a reused number may be recorded again
            // further on with a later start time.
            if (alive(copy)) return true;
        }
    return false;
}

// Does not ask whether the recorded process still runs: a session can outlive it in the processes
// it left.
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
    for (Process p : it->second)
        if (alive(p)) return false;
    for (pid_t other : others) {
        const pid_t sid = ::getsid(other);
        for (const Process& p : it->second)
            if (sid > 0 && sid == p.session) return false;
    }
    return true;
}

std::vector<pid_t> ResidentPrograms::running(uint16_t psp) const {
    std::vector<pid_t> out;
    auto it = by_prefix_.find(psp);
    if (it == by_prefix_.end()) return out;
    for (Process p : it->second)
        if (alive(p)) out.push_back(p.pid);
    return out;
}

Status ResidentPrograms::end(uint16_t psp, std::chrono::milliseconds grace) {
    auto it = by_prefix_.find(psp);
    if (it == by_prefix_.end()) return Status::success();

    // The recorded processes and, found now, everything they started.
    std::vector<Process> targets;
    // One recorded process may descend from another; the set keeps each number from being targeted
    // twice.
    std::set<pid_t> seen;
    for (Process p : it->second) {
        if (!alive(p)) continue;
        targets.push_back(p);
        seen.insert(p.pid);
    }
    // The count is fixed here because the loop appends to targets; only recorded processes are
    // searched for descendants. This must happen before any signal, as children of a dead parent
    // move to another one and would no longer be found below it.
    const size_t recorded_count = targets.size();
    for (size_t i = 0; i < recorded_count; ++i) {
        for (pid_t d : process_tree(targets[i].pid)) {
            if (!seen.insert(d).second) continue;
            const ProcessStart start = start_of(d);
            if (start.state != ProcessStart::Gone)
                targets.push_back(Process{d, start.state == ProcessStart::Running ? start.ticks : 0, targets[i].session});
        }
    }
    std::vector<pid_t> pids;
    std::vector<unsigned long long> starts;
    for (const Process& p : targets) {
        pids.push_back(p.pid);
        starts.push_back(p.start);
    }
    const std::vector<pid_t> survivors = end_processes(pids, starts, grace);

    std::vector<Process> kept;
    for (const Process& p : targets)
        if (std::find(survivors.begin(), survivors.end(), p.pid) != survivors.end()) kept.push_back(p);
    if (kept.empty()) {
        by_prefix_.erase(it);
        return Status::success();
    }
    // Survivors replace the old list, including descendants that were never recorded themselves,
    // so a later end() tries them again.
    it->second = kept;
    return Status::failure(DOS_ACCESS_DENIED);
}

}  // namespace kemo
