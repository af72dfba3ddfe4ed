// Catching a program's next system call, the host's "next DOS request".
//
// Programs run untraced. Only when the executive needs a program's next
// request (an abort or the break prompt is pending, or a clock request that
// was answered with the program's end) does a catcher seize the innermost
// running programs of the launch's tree (its leaves: not a parent waiting
// for its child) with ptrace, following their forks, interrupt them, walk
// the tree again until no new leaf appears, and let them run to their next
// system call entry. A process blocked in a system call is interrupted and
// stops at its restart. The first entry is held: the caller raises the
// request and then either lets the call go on or replaces it with
// exit_group(code). Every other seized process is detached at once, the
// held one right after the verdict, and the program runs untraced again.
// A program that makes no system call is never caught.
//
// An innermost program that cannot be seized (traced by another, as under
// strace, or of rights the executive lacks, as su is to an ordinary user)
// is unreachable: the nearest process above it in the tree that can be
// seized stands in for it, and when the stand-in's call is ended the
// unreachable programs below it get SIGKILL.
//
// All ptrace work happens on the thread that made the catcher; the wait
// statuses of the tracees reach it through take_status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kemo {

class SyscallCatcher {
public:
    // The innermost programs of the tree under root.
    static std::unique_ptr<SyscallCatcher> for_tree(pid_t root);
    // For the break prompt: every process given (the program's whole tree)
    // is seized and stopped where it is, without waiting for a system call;
    // once all have stopped one thread of an innermost program is held (at
    // its stop), and the rest stay stopped until the verdict. A process that
    // was stopped already (by a stop signal) stays so after the verdict.
    // Ending the held thread makes it call exit_group(code) from where it
    // stopped. The processes are listed again after each round of seizing,
    // so that one forked while the others were being seized (before its
    // parent was traced) is stopped too.
    static std::unique_ptr<SyscallCatcher> for_prompt(pid_t root,
                                                      const std::function<std::vector<pid_t>()>& processes);
    // One thread: a process waiting in a system call the executive holds.
    static std::unique_ptr<SyscallCatcher> for_thread(pid_t tid);

    SyscallCatcher(const SyscallCatcher&) = delete;
    SyscallCatcher& operator=(const SyscallCatcher&) = delete;
    // Releases whatever is still seized.
    ~SyscallCatcher();

    // A wait status: true when it was one of the catcher's threads.
    bool take_status(pid_t tid, int status);
    // Whether a traced thread the catcher has not heard of yet (a new child
    // or thread of one of its tracees, reporting before its creator's event)
    // is its; if so it takes the status.
    bool adopt(pid_t tid, int status);

    // Still looking for the call (not holding it, not letting go).
    bool seeking() const { return phase_ == Phase::Stopping || phase_ == Phase::Catching; }
    bool holding() const { return phase_ == Phase::Holding; }
    bool has_thread(pid_t tid) const { return tracees_.count(tid) != 0; }
    pid_t held_thread() const { return held_; }
    pid_t held_process() const;
    // The verdict on the held call.
    void end_held(uint8_t code);
    void pass_held();

    // Nothing is seized any more.
    bool done() const { return phase_ == Phase::Done; }
    // The innermost programs that could not be seized, and for each the
    // process that stands in for it (absent when none could be reached).
    const std::vector<pid_t>& unreachable() const { return unreachable_; }
    const std::map<pid_t, pid_t>& stand_ins() const { return stand_ins_; }
    // Made by for_prompt.
    bool for_prompt() const { return prompt_; }
    // Whether the held thread is a stand-in's.
    bool holding_stand_in() const {
        auto it = tracees_.find(held_);
        return it != tracees_.end() && it->second.fallback;
    }
    void signal_unreachable(int sig) const;
    // Detaches everything now; waits for running tracees to stop first.
    // Wait statuses of other processes met meanwhile go to other_status.
    void release_all(const std::function<void(pid_t, int)>& other_status);

private:
    enum class Phase { Stopping, Catching, Holding, Releasing, Done };
    struct Tracee {
        pid_t process = 0;
        bool stopped = false;       // in a ptrace stop now
        bool reported = false;      // has stopped since it was seized
        bool leaving = false;       // to be detached at its next stop
        bool group_stopped = false; // stopped by a stop signal
        bool continued = false;     // sent SIGCONT for its next call
        int pending_signal = 0;     // to pass on when it goes on
        bool fallback = false;      // stands in for an unreachable program below it
    };

    SyscallCatcher() = default;
    bool seize(pid_t tid, pid_t process);
    bool seize_process(pid_t process, bool fallback);
    void seize_leaves();
    void on_stop(pid_t tid, Tracee& t, int status);
    // What a tracee does after a stop: held, resumed, or let go.
    void continue_after_stop(pid_t tid, Tracee& t, int event, int sig);
    void on_new_thread(pid_t parent_tid, pid_t new_tid);
    void resume(pid_t tid, Tracee& t);
    void detach(pid_t tid);
    void leave_process(pid_t process);
    void release_others();
    void after_change();
    void hold_for_prompt();
    void begin_catching();

    pid_t root_ = 0;  // 0: a single thread, no tree
    Phase phase_ = Phase::Stopping;
    std::map<pid_t, Tracee> tracees_;
    pid_t held_ = 0;
    bool prompt_ = false;        // for_prompt: nothing runs until the verdict
    bool held_at_stop_ = false;  // the held thread is not at a system call
    std::vector<pid_t> unreachable_;
    std::map<pid_t, pid_t> stand_ins_;  // unreachable program -> its stand-in
};

}  // namespace kemo
