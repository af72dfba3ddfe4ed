// The clock filter: a seccomp filter that hands clock-setting system calls
// (clock_settime, settimeofday, stime, and adjtimex and clock_adjtime with
// modes that change something) to a listener as user notifications. It is
// needed only when a program could succeed, that is when the executive
// holds CAP_SYS_TIME; without it the kernel refuses them already.
//
// The executive installs it once, on itself: every process it starts from
// then on inherits it, so that a start costs no filter of its own (the
// kernel prepares a filter at every install). The executive itself never
// sets the clock, so the filter never traps one of its own calls.
//
// A trapped call is harmless (a clock other than the real-time clock, told
// by its registers alone: let through to the kernel), a reading of the
// clock's adjustment state (carried out by the executive from the mode it
// read once, the answer written back into the caller's memory: the kernel
// never reads the caller's memory again, which another of its threads may
// have changed meanwhile), or a change of the clock, which becomes a DOS
// set-date and set-time request of the program that made it, or is refused
// with EPERM when no running program owns the caller (a resident).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <map>
#include <vector>

namespace kemo {

// Whether the executive holds CAP_SYS_TIME in its effective set.
bool executive_may_set_clock();
// Whether the executive may install a filter without first giving up
// privilege gain at exec (CAP_SYS_ADMIN); otherwise the child sets
// no_new_privs before it installs the filter.
bool executive_may_filter_freely();
// Gives up CAP_SYS_TIME for good: out of the calling thread's sets and the
// bounding set, so that nothing it starts from then on may set the clock.
bool give_up_clock_right();

class ClockFilter {
public:
    ClockFilter();
    ClockFilter(const ClockFilter&) = delete;
    ClockFilter& operator=(const ClockFilter&) = delete;

    // On every thread of the calling process, and so on everything it
    // starts from then on. Returns the listener's descriptor (close-on-exec),
    // or -errno; at most one filter with a listener per process tree
    // (EBUSY when one is there already).
    int install_on_this_process(bool set_no_new_privs) const;

private:
    std::vector<sock_filter> code_;
    sock_fprog program_{};
};

// One trapped call, as the listener reports it.
struct ClockCall {
    // Faulty: a timex the executive cannot read (answered EFAULT).
    enum class Kind { Harmless, ReadsClock, SetsClock, Faulty };
    // The caller's struct timex: 64-bit fields, or the 32-bit one of i386.
    enum class Layout { Native, Compat32 };
    uint64_t id = 0;
    pid_t tid = 0;
    Kind kind = Kind::Harmless;
    // The real time the call asks for, when it names one.
    std::optional<time_t> requested;
    // adjtimex and clock_adjtime: where the caller's timex is, its layout,
    // the mode read from it, and whether the call was clock_adjtime.
    uint64_t address = 0;
    Layout layout = Layout::Native;
    uint32_t modes = 0;
    bool by_clock_id = false;
};

// Takes the next notification from a listener (readable); nothing when it
// vanished meanwhile (the caller ended or was interrupted).
std::optional<ClockCall> receive_clock_call(int listener);
// The call's answer: error 0 for success (the call returns 0), or an errno.
void answer_clock_call(int listener, uint64_t id, int error);
// The kernel carries the call out itself.
void let_clock_call_through(int listener, uint64_t id);
// A reading (Kind::ReadsClock) carried out in the calling thread, with the
// mode read at receive, and its answer written into the caller's timex.
// The calling thread must not be under the filter, or be let through by it.
void carry_out_clock_read(int listener, const ClockCall& call);

// The listener of this process's filter, served on a thread of its own
// ("kemo-clock"): harmless calls go through at once; a change of the clock
// goes to the running program that owns the caller, to be answered by the
// executive's wait for that program, or is refused with EPERM when no
// program owns it. A program owns the processes of its session and those
// below them, whatever sessions they made; the innermost program wins.
class ClockGuard {
public:
    // The guard of this process, made (and the filter installed) the
    // first time; nullptr when the filter cannot be installed, with the
    // errno in *error. It lasts as long as the process.
    static ClockGuard* of_this_process(bool set_no_new_privs, int* error);

    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;

    // A program is about to start: a change of the clock that no program
    // owns waits until it has (serve) or has not (start_failed) started, as
    // it may be the new program's.
    void starting();
    void start_failed();
    // The program started as root (a session leader) owns its calls from
    // now on; the descriptor (an eventfd owned by the guard) is readable
    // while one waits for take.
    int serve(pid_t root);
    std::optional<ClockCall> take(pid_t root);
    // The program has ended: what still waits for it is refused.
    void stop_serving(pid_t root);
    // Where the answers go (answer_clock_call, let_clock_call_through).
    int listener() const { return listener_; }

private:
    explicit ClockGuard(int listener);
    void run();
    void read_for_callers();  // the "kemo-clock-read" thread
    // The program the calling process belongs to; 0 when none. mutex_ held.
    pid_t owner_of(pid_t process) const;
    void route(const ClockCall& call);  // mutex_ held
    void route_held();                  // mutex_ held: the calls held while a program started

    struct Served {
        int ready = -1;  // eventfd
        std::vector<ClockCall> waiting;
    };

    const int listener_;
    std::mutex mutex_;
    std::map<pid_t, Served> served_;                   // guarded by mutex_
    std::vector<ClockCall> unowned_;  // held while a program starts; guarded by mutex_
    int starting_ = 0;                // guarded by mutex_

    // Readings wait here for the reader thread, so that the guard's loop
    // stays free to let the reader's own call through.
    std::mutex reads_mutex_;
    std::condition_variable reads_ready_;
    std::deque<ClockCall> reads_;     // guarded by reads_mutex_
    std::atomic<pid_t> reader_tid_{0};
};

}  // namespace kemo
