// The clock filter: a seccomp filter, installed in a program before it
// starts, that hands its clock-setting system calls (clock_settime,
// settimeofday, stime, and adjtimex and clock_adjtime with modes that
// change something) to the executive as user notifications. It is needed
// only when a program could succeed, that is when the executive holds
// CAP_SYS_TIME; without it the kernel refuses them already.
//
// A trapped call is either harmless (reading the clock's adjustment state,
// or a clock other than the real-time clock: let through to the kernel) or
// a change of the clock, which becomes a DOS set-date and set-time request.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kemo {

// Whether the executive holds CAP_SYS_TIME in its effective set.
bool executive_may_set_clock();
// Whether the executive may install a filter without first giving up
// privilege gain at exec (CAP_SYS_ADMIN); otherwise the child sets
// no_new_privs before it installs the filter.
bool executive_may_filter_freely();

class ClockFilter {
public:
    ClockFilter();
    ClockFilter(const ClockFilter&) = delete;
    ClockFilter& operator=(const ClockFilter&) = delete;

    // In the forked child, between fork and exec: only system calls.
    // Returns the listener's descriptor, or -errno.
    int install_in_child(bool set_no_new_privs) const;

private:
    std::vector<sock_filter> code_;
    sock_fprog program_{};
};

// One trapped call, as the listener reports it.
struct ClockCall {
    enum class Kind { Harmless, SetsClock };
    uint64_t id = 0;
    pid_t tid = 0;
    Kind kind = Kind::Harmless;
    // The real time the call asks for, when it names one.
    std::optional<time_t> requested;
};

// Takes the next notification from a listener (readable); nothing when it
// vanished meanwhile (the caller ended or was interrupted).
std::optional<ClockCall> receive_clock_call(int listener);
// The call's answer: error 0 for success (the call returns 0), or an errno.
void answer_clock_call(int listener, uint64_t id, int error);
// The kernel carries the call out itself.
void let_clock_call_through(int listener, uint64_t id);

// Answers the clock calls of processes that outlived their launch (resident
// programs), on a thread of its own, since nobody waits for them on the
// foreground: a change of the clock is refused with EPERM, as the
// executive's guard refuses every unguarded one; harmless calls go through.
// A listener is closed when the last process using it has gone.
class ResidentClockGuard {
public:
    ResidentClockGuard();
    ~ResidentClockGuard();
    ResidentClockGuard(const ResidentClockGuard&) = delete;
    ResidentClockGuard& operator=(const ResidentClockGuard&) = delete;

    // Takes over the listener descriptor; the thread starts with the first.
    void adopt(int listener);

private:
    void run();

    std::mutex mutex_;
    std::vector<int> listeners_;  // guarded by mutex_
    int wake_ = -1;               // eventfd: a listener came, or stop
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kemo
