#include "platform/host/syscall_catcher.h"

#include <elf.h>
#include <errno.h>
#include <linux/audit.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include "platform/host/process_tree.h"

namespace kemo {

namespace {

constexpr long SEIZE_OPTIONS = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
// PTRACE_O_TRACESYSGOOD adds 0x80 to the stop signal of a system call stop (5 | 128 = 133), which
// tells it from a genuine SIGTRAP.
constexpr int SYSCALL_STOP = SIGTRAP | 0x80;

bool is_stop_signal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// PTRACE_SYSCALL stops a thread both on entering and on leaving a call; only info.op tells the two
// apart.
bool at_syscall_entry(pid_t tid, __ptrace_syscall_info& info) {
    return ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY;
}

// Turns the call the thread is about to make into exit_group(code).
void make_exit_group(pid_t tid, uint8_t code) {
    __ptrace_syscall_info info{};
    if (!at_syscall_entry(tid, info)) return;
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return;
    constexpr unsigned long X32_BIT = 0x40000000;
    constexpr unsigned long I386_EXIT_GROUP = 252;
    // A 32-bit call has its own numbering and takes its first argument in ebx, not rdi, so the
    // caller's architecture decides both.
    if (info.arch == AUDIT_ARCH_I386) {
        regs.orig_rax = I386_EXIT_GROUP;
        regs.rbx = code;
    } else {
        // The x32 bit is kept so the new number stays in the same call table: 0x40000001 becomes
        // 0x40000000 | 231.
        regs.orig_rax = (info.entry.nr & X32_BIT) | SYS_exit_group;
        regs.rdi = code;
    }
    regs.rax = regs.orig_rax;
    ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
#elif defined(__aarch64__)
    user_regs_struct regs{};
    iovec io{&regs, sizeof regs};
    if (::ptrace(PTRACE_GETREGSET, tid, NT_PRSTATUS, &io) != 0) return;
    regs.regs[0] = code;
    ::ptrace(PTRACE_SETREGSET, tid, NT_PRSTATUS, &io);
    // On aarch64 the number of a call already entered is not changed through the general
    // registers; it has a register set of its own.
    int nr = SYS_exit_group;
    iovec nr_io{&nr, sizeof nr};
    ::ptrace(PTRACE_SETREGSET, tid, NT_ARM_SYSTEM_CALL, &nr_io);
#else
#error "replacing a system call is written for x86-64 and aarch64 only"
#endif
}

// A thread held where it was stopped (not at a system call) is made to
// call exit_group(code) as it goes on: the instruction at its position
// becomes a system call (a private copy of the page: the process ends
// anyway) and its registers name exit_group. False when that cannot be done.
bool inject_exit_group(pid_t tid, uint8_t code) {
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return false;
    const bool i386 = regs.cs == 0x23;
    errno = 0;
    long word = ::ptrace(PTRACE_PEEKTEXT, tid, reinterpret_cast<void*>(regs.rip), nullptr);
    if (errno != 0) return false;
    word = long((static_cast<unsigned long>(word) & ~0xFFFFul) | (i386 ? 0x80CDul : 0x050Ful));  // int 80h / syscall
    if (::ptrace(PTRACE_POKETEXT, tid, reinterpret_cast<void*>(regs.rip), reinterpret_cast<void*>(word)) != 0)
        return false;
    regs.orig_rax = static_cast<unsigned long>(-1);  // no call of its own to restart
    if (i386) {
        regs.rax = 252;  // exit_group
        regs.rbx = code;
    } else {
        regs.rax = SYS_exit_group;
        regs.rdi = code;
    }
    return ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs) == 0;
#else
    (void)tid;
    (void)code;
    return false;
#endif
}

}  // namespace

std::unique_ptr<SyscallCatcher> SyscallCatcher::for_prompt(pid_t root,
                                                           const std::function<std::vector<pid_t>()>& processes) {
    std::unique_ptr<SyscallCatcher> c(new SyscallCatcher);
    c->root_ = root;
    c->prompt_ = true;
    // A seized process's later children are traced from their fork on; a
    // child forked before its parent was seized is found by the next list.
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        bool more = false;
        for (pid_t p : processes()) {
            bool known = std::find(c->unreachable_.begin(), c->unreachable_.end(), p) != c->unreachable_.end();
            for (const auto& [tid, t] : c->tracees_) known = known || t.process == p;
            if (known) continue;
            if (c->seize_process(p, false)) more = true;
            // Later rounds may list a child already traced through its
            // parent's fork event, not yet seen: never called unreachable.
            else if (round == 0 && process_running(p)) c->unreachable_.push_back(p);
        }
        if (!more) break;
    }
    c->after_change();
    return c;
}

std::unique_ptr<SyscallCatcher> SyscallCatcher::for_tree(pid_t root) {
    std::unique_ptr<SyscallCatcher> c(new SyscallCatcher);
    c->root_ = root;
    c->seize_leaves();
    // Needed even before any status arrives: if nothing could be seized, no status will ever come,
    // and this call takes the phase straight to Done.
    c->after_change();
    return c;
}

std::unique_ptr<SyscallCatcher> SyscallCatcher::for_thread(pid_t tid) {
    // root_ stays 0, so after_change never walks a tree and the catcher ends with this thread and
    // whatever it creates.
    std::unique_ptr<SyscallCatcher> c(new SyscallCatcher);
    const pid_t process = process_of_thread(tid);
    if (process > 0 && c->seize(tid, process)) ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    c->after_change();
    return c;
}

SyscallCatcher::~SyscallCatcher() {
    if (!tracees_.empty()) release_all([](pid_t, int) {});
}

pid_t SyscallCatcher::held_process() const {
    auto it = tracees_.find(held_);
    return it == tracees_.end() ? 0 : it->second.process;
}

// True only for a newly seized thread. PTRACE_SEIZE does not stop it, so callers follow up with
// PTRACE_INTERRUPT to get a first report.
bool SyscallCatcher::seize(pid_t tid, pid_t process) {
    if (tracees_.count(tid)) return false;
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(SEIZE_OPTIONS)) != 0) return false;
    tracees_[tid] = Tracee{process};
    return true;
}

bool SyscallCatcher::seize_process(pid_t process, bool fallback) {
    bool any = false;
    for (pid_t tid : threads_of(process))
        if (seize(tid, process)) {
            tracees_[tid].fallback = fallback;
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            any = true;
        }
    return any;
}

void SyscallCatcher::seize_leaves() {
    for (pid_t leaf : tree_leaves(root_)) {
        bool known = false;
        for (const auto& [tid, t] : tracees_) known = known || t.process == leaf;
        if (known || std::find(unreachable_.begin(), unreachable_.end(), leaf) != unreachable_.end()) continue;
        if (seize_process(leaf, false)) continue;
        // Traced by another (strace) or of rights the executive lacks (su as
        // an ordinary user): the nearest program above it that can be
        // reached stands in for it, and it is left to signals.
        if (!process_running(leaf)) continue;
        unreachable_.push_back(leaf);
        // Never above the tree's root: what is above it is not the program's.
        for (pid_t up = leaf == root_ ? 0 : parent_of(leaf); up > 0; up = parent_of(up)) {
            bool seized = false;
            for (const auto& [tid, t] : tracees_) seized = seized || t.process == up;
            if (seized || seize_process(up, true)) {
                stand_ins_[leaf] = up;
                break;
            }
            if (up == root_) break;
        }
    }
}

void SyscallCatcher::signal_unreachable(int sig) const {
    for (pid_t p : unreachable_)
        if (process_running(p)) {
            ::kill(p, sig);
            if (sig != SIGKILL) ::kill(p, SIGCONT);
        }
}

bool SyscallCatcher::take_status(pid_t tid, int status) {
    auto it = tracees_.find(tid);
    if (it == tracees_.end()) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        // Only held_ is cleared: the phase remains Holding, so the caller still has to give a
        // verdict before the catcher can reach Done.
        if (tid == held_) held_ = 0;
        tracees_.erase(it);
        after_change();
        return true;
    }
    if (WIFSTOPPED(status)) on_stop(tid, it->second, status);
    return true;
}

bool SyscallCatcher::adopt(pid_t tid, int status) {
    if (tracees_.count(tid) || !WIFSTOPPED(status)) return false;
    const pid_t process = process_of_thread(tid);
    const pid_t parent = parent_of(process);
    bool ours = false;
    // A new thread shares its process with a tracee; a forked child has a tracee's process as its
    // parent.
    for (const auto& [known, t] : tracees_) ours = ours || t.process == process || t.process == parent;
    if (!ours) return false;
    tracees_[tid] = Tracee{process};
    on_stop(tid, tracees_[tid], status);
    return true;
}

void SyscallCatcher::on_stop(pid_t tid, Tracee& t, int status) {
    t.stopped = true;
    t.reported = true;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;

    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long new_tid = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &new_tid);
        on_new_thread(tid, pid_t(new_tid));
        // A process that forked is a parent now and may have been let go.
        auto it = tracees_.find(tid);
        if (it == tracees_.end()) {
            after_change();
            return;
        }
        continue_after_stop(tid, it->second, event, sig);
        return;
    }
    if (event == PTRACE_EVENT_EXEC) {
        // A thread that executes takes over the leader's id; its own is gone.
        unsigned long former = 0;
        ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
        if (pid_t(former) != tid) tracees_.erase(pid_t(former));
    } else if (event == PTRACE_EVENT_STOP) {
        t.group_stopped = is_stop_signal(sig);
        // A stopped program makes no call until it is continued: seized, it
        // is, so that its next call is the one caught.
        if (!prompt_ && t.group_stopped && !t.continued && (phase_ == Phase::Stopping || phase_ == Phase::Catching)) {
            t.continued = true;
            ::kill(t.process, SIGCONT);
        }
    } else if (event == 0 && sig != SYSCALL_STOP) {
        t.pending_signal = sig;  // a signal on its way: pass it on
        t.group_stopped = false;
    }
    continue_after_stop(tid, t, event, sig);
}

void SyscallCatcher::continue_after_stop(pid_t tid, Tracee& t, int event, int sig) {
    // For the prompt every process stays where it stopped until the verdict.
    if (prompt_ && !t.leaving && phase_ != Phase::Releasing) {
        after_change();
        return;
    }
    if (t.leaving || phase_ == Phase::Holding || phase_ == Phase::Releasing) {
        if (tid != held_) detach(tid);
        after_change();
        return;
    }
    if (phase_ == Phase::Catching && event == 0 && sig == SYSCALL_STOP) {
        __ptrace_syscall_info info{};
        if (at_syscall_entry(tid, info)) {
            held_ = tid;
            phase_ = Phase::Holding;
            release_others();
            return;
        }
    }
    if (phase_ == Phase::Catching) resume(tid, t);
    else after_change();  // Stopping: maybe everyone has stopped now
}

void SyscallCatcher::on_new_thread(pid_t parent_tid, pid_t new_tid) {
    if (new_tid <= 0) return;
    const pid_t parent_process = tracees_[parent_tid].process;
    const pid_t process = process_of_thread(new_tid);
    // A new process makes its parent a waiting parent, no longer innermost.
    if (process != parent_process && !prompt_ && !tracees_[parent_tid].fallback) leave_process(parent_process);
    if (!tracees_.count(new_tid)) tracees_[new_tid] = Tracee{process > 0 ? process : new_tid};
}

void SyscallCatcher::resume(pid_t tid, Tracee& t) {
    long ok;
    // PTRACE_LISTEN keeps the job-control stop in force while still reporting events;
    // PTRACE_SYSCALL would set the stopped program running.
    if (t.group_stopped) {
        ok = ::ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);
    } else {
        ok = ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(long(t.pending_signal)));
        t.pending_signal = 0;
    }
    if (ok == 0) t.stopped = false;
}

void SyscallCatcher::detach(pid_t tid) {
    auto it = tracees_.find(tid);
    if (it == tracees_.end()) return;
    // A signal whose delivery was intercepted is handed over here, or the program would lose it.
    const int sig = it->second.group_stopped ? 0 : it->second.pending_signal;
    ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(long(sig)));
    tracees_.erase(it);
}

void SyscallCatcher::leave_process(pid_t process) {
    // Detaching erases from the map being walked, so the stopped threads are collected first.
    // Running ones cannot be detached yet; the interrupt brings them to a stop, where leaving lets
    // them go.
    std::vector<pid_t> now;
    for (auto& [tid, t] : tracees_) {
        if (t.process != process || tid == held_) continue;
        t.leaving = true;
        if (t.stopped) now.push_back(tid);
        else ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    }
    for (pid_t tid : now) detach(tid);
}

void SyscallCatcher::release_others() {
    std::vector<pid_t> now;
    for (auto& [tid, t] : tracees_) {
        if (tid == held_) continue;
        t.leaving = true;
        if (t.stopped) now.push_back(tid);
        else ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    }
    for (pid_t tid : now) detach(tid);
}

void SyscallCatcher::begin_catching() {
    phase_ = Phase::Catching;
    for (auto& [tid, t] : tracees_)
        if (t.stopped && !t.leaving) resume(tid, t);
}

void SyscallCatcher::hold_for_prompt() {
    for (const auto& [tid, t] : tracees_)
        if (!t.reported) return;
    // The thread held stands for the interrupted program: an innermost one
    // that was running, else an innermost one, else any.
    pid_t pick = 0;
    int best = -1;
    for (const auto& [tid, t] : tracees_) {
        const bool leaf = running_children_of(t.process).empty();
        const int rank = (leaf ? 2 : 0) + (t.group_stopped ? 0 : 1);
        if (rank > best) {
            best = rank;
            pick = tid;
        }
    }
    if (!pick) {
        phase_ = Phase::Done;
        return;
    }
    held_ = pick;
    held_at_stop_ = true;
    phase_ = Phase::Holding;
}

void SyscallCatcher::after_change() {
    if (prompt_ && (phase_ == Phase::Stopping || phase_ == Phase::Catching)) return hold_for_prompt();
    switch (phase_) {
        case Phase::Stopping:
        case Phase::Catching: {
            bool waiting = false, candidates = false;
            for (const auto& [tid, t] : tracees_) {
                if (t.leaving) continue;
                candidates = true;
                waiting = waiting || !t.reported;
            }
            if (phase_ == Phase::Stopping && waiting) return;
            if (phase_ == Phase::Catching && candidates) return;
            // Everyone seized has stopped, or every candidate has gone: look
            // for leaves that appeared meanwhile.
            if (root_) {
                // Seized processes that became parents are not innermost.
                for (auto& [tid, t] : tracees_)
                    if (!t.leaving && !t.fallback && !running_children_of(t.process).empty()) t.leaving = true;
                std::vector<pid_t> parents;
                for (const auto& [tid, t] : tracees_)
                    if (t.leaving && t.stopped) parents.push_back(tid);
                for (pid_t tid : parents) detach(tid);
                seize_leaves();
            }
            bool fresh = false;
            for (const auto& [tid, t] : tracees_) fresh = fresh || !t.reported;
            if (fresh) {
                phase_ = Phase::Stopping;
                return;
            }
            bool any = false;
            for (const auto& [tid, t] : tracees_) any = any || !t.leaving;
            if (any) begin_catching();
            else phase_ = tracees_.empty() ? Phase::Done : Phase::Releasing;
            return;
        }
        case Phase::Holding: return;
        case Phase::Releasing:
            if (tracees_.empty()) phase_ = Phase::Done;
            return;
        case Phase::Done: return;
    }
}

void SyscallCatcher::end_held(uint8_t code) {
    if (held_ && tracees_.count(held_)) {
        // A stand-in ends with the programs below it that could not be
        // reached: they get SIGKILL, as nothing else is sure to end them.
        if (tracees_[held_].fallback) signal_unreachable(SIGKILL);
        if (!held_at_stop_) {
            make_exit_group(held_, code);
        } else if (!inject_exit_group(held_, code)) {
            ::kill(tracees_[held_].process, SIGKILL);
        } else if (tracees_[held_].group_stopped) {
            ::kill(tracees_[held_].process, SIGCONT);  // to carry its end out
        }
        detach(held_);
    }
    held_ = 0;
    held_at_stop_ = false;
    phase_ = Phase::Releasing;
    if (prompt_) release_others();
    after_change();
}

void SyscallCatcher::pass_held() {
    if (held_ && tracees_.count(held_)) detach(held_);
    held_ = 0;
    held_at_stop_ = false;
    phase_ = Phase::Releasing;
    if (prompt_) release_others();
    after_change();
}

// Blocks until the map is empty instead of relying on take_status. Each wait names one tracee, so
// other_status receives the tracees that ended before they could be detached. A held call goes on
// unchanged.
void SyscallCatcher::release_all(const std::function<void(pid_t, int)>& other_status) {
    held_ = 0;
    phase_ = Phase::Releasing;
    std::vector<pid_t> stopped;
    for (auto& [tid, t] : tracees_) {
        t.leaving = true;
        if (t.stopped) stopped.push_back(tid);
        else ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    }
    for (pid_t tid : stopped) detach(tid);
    while (!tracees_.empty()) {
        const pid_t tid = tracees_.begin()->first;
        int status = 0;
        const pid_t got = ::waitpid(tid, &status, __WALL);
        if (got < 0) {
            if (errno == EINTR) continue;
            tracees_.erase(tid);  // gone without a word
            continue;
        }
        const bool ended = WIFEXITED(status) || WIFSIGNALED(status);
        if (WIFSTOPPED(status)) {
            Tracee& t = tracees_[tid];
            t.stopped = true;
            // Recorded so that detach passes the signal on; system call and event stops carry none
            // to deliver.
            if ((status >> 16) == 0 && WSTOPSIG(status) != SYSCALL_STOP) t.pending_signal = WSTOPSIG(status);
            if ((status >> 16) == PTRACE_EVENT_STOP) t.group_stopped = is_stop_signal(WSTOPSIG(status));
            detach(tid);
        } else {
            tracees_.erase(tid);
        }
        if (ended) other_status(tid, status);
    }
    phase_ = Phase::Done;
}

}  // namespace kemo
