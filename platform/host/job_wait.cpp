// How the host backend waits for a program and supervises it: the wait
// loop, the requests it raises for the program, and the program's end.
#include "platform/host/job_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/dos/kernel.h"
#include "platform/dos/process.h"
#include "platform/host/process_tree.h"
#include "platform/host/child_reaper.h"
#include "platform/machine.h"
#include "platform/pc.h"

namespace kemo {

namespace {

constexpr uint8_t GENERIC_REQUEST = 0x61;  // no DOS function: DOS fails it, the interceptor sees it

// The return code a process's wait status gives: its exit status, or
// 128 + the number of the signal that ended it.
uint8_t return_code_of(int status) {
    if (WIFEXITED(status)) return uint8_t(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return uint8_t(128 + WTERMSIG(status));
    return 0;
}

std::string tail_of(const std::vector<std::string>& args) {
    std::string tail;
    for (const std::string& a : args) tail += " " + a;
    return tail;
}

}  // namespace

// --- waiting -----------------------------------------------------------------

void HostBackend::supervise(Pc& pc, Launch& launch) {
    while (true) {
        collect_statuses();
        serve_held_calls(pc, launch);
        const int timeout = advance_endings();
        if (launch.root_ended) return;
        if (pty_hooks_.waiting) pty_hooks_.waiting();

        enum { WAKE, ATTENTION, CLOCK, PTY, STOP };
        pollfd fds[5] = {
            {ChildWatch::wake_fd(), POLLIN, 0},
            {attention_fd_, POLLIN, 0},
            {launch.clock_calls, POLLIN, 0},
            {(pty_hooks_.opened || launch.pty_hung_up) ? -1 : launch.pty_master, POLLIN, 0},
            {stop_fd_, POLLIN, 0},
        };
        if (::poll(fds, 5, timeout) < 0) {
            // Never give up on a running program: only wait a moment.
            if (errno != EINTR) ::usleep(10000);
            continue;
        }
        if (fds[STOP].revents & POLLIN) serve_stop_request();
        if (fds[CLOCK].revents & POLLIN) serve_clock_calls(pc, launch);
        if (fds[ATTENTION].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(attention_fd_, &count, sizeof count);
            // A seeker at work already serves this attention too.
            if (!(launch.attention && launch.attention->seeking())) launch.attention_wanted = true;
            if (pc.machine.take_prompt_attention()) launch.prompt_wanted = true;
            start_seeking(launch);
        }
        if (fds[PTY].revents & POLLIN) drain_output(launch);
        else if (fds[PTY].revents & (POLLHUP | POLLERR)) launch.pty_hung_up = true;
    }
}

void HostBackend::collect_statuses() {
    ChildWatch::clear_wake();
    ChildWatch::collect([this](pid_t pid, int status) { dispatch(pid, status); });
}

void HostBackend::dispatch(pid_t pid, int status) {
    bool taken = false;
    for (Launch* l : launches_) {
        if (l->attention && l->attention->take_status(pid, status)) taken = true;
        for (auto& e : l->enders)
            if (e->take_status(pid, status)) taken = true;
    }
    if (!taken && WIFSTOPPED(status)) {
        // A new thread or child of a tracee that reports before its creator.
        for (auto it = launches_.rbegin(); it != launches_.rend() && !taken; ++it) {
            Launch* l = *it;
            if (l->attention && l->attention->adopt(pid, status)) taken = true;
            for (auto& e : l->enders)
                if (!taken && e->adopt(pid, status)) taken = true;
        }
        if (!taken) ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);  // nobody's: let it go
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        for (Launch* l : launches_) {
            if (l->root == pid) {
                l->root_ended = true;
                l->root_status = status;
            }
        }
    }
}

namespace {
// The return code the executive ends a program with when its run time is
// used up (the record names it).
constexpr uint8_t RUN_TIME_USED_CODE = 0xF0;
}  // namespace

// --- requests ----------------------------------------------------------------

void HostBackend::serve_held_calls(Pc& pc, Launch& launch) {
    // Says in the run log what was done in place of ending a program that
    // cannot be reached.
    auto note_stand_in = [&](const SyscallCatcher& c) {
        if (!c.holding_stand_in() || !record_) return;
        const pid_t stand_in = c.held_process();
        for (const auto& [unreachable, by] : c.stand_ins()) {
            if (by != stand_in) continue;
            record_->line((launch.job ? "job " + std::to_string(launch.job) + ": " : std::string()) + "pid " +
                          std::to_string(unreachable) + " (" + program_name_of(unreachable) +
                          ") cannot be traced (another tracer, or setuid); pid " +
                          std::to_string(stand_in) + " above it was ended at its next call in its place, and pid " +
                          std::to_string(unreachable) + " sent SIGKILL");
        }
    };
    auto serve = [&](SyscallCatcher& c) {
        while (c.holding()) {
            const pid_t tid = c.held_thread();
            if (auto v = launch.verdicts.find(tid); v != launch.verdicts.end()) {
                const uint8_t code = v->second;
                launch.verdicts.erase(v);
                before_ending(launch, c.held_process());
                note_stand_in(c);
                c.end_held(code);
                continue;
            }
            if (launch.dos_ended) {
                c.pass_held();
                continue;
            }
            Regs r;
            r.set_ah(GENERIC_REQUEST);
            const Request q = raise_request(pc, launch, c.held_process(), r);
            if (q.ended) {
                before_ending(launch, c.held_process());
                note_stand_in(c);
                c.end_held(q.code);
            } else {
                c.pass_held();
            }
            if (q.ended && q.code == RUN_TIME_USED_CODE && !launch.run_time_up_at)
                launch.run_time_up_at =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - launch.started).count();
            if (q.ended && q.kind == EndKind::Normal && whole_job_code_ && q.code == *whole_job_code_)
                begin_ending(launch, q.code);
        }
    };
    if (launch.attention) {
        serve(*launch.attention);
        if (launch.attention->done()) {
            // Programs that could not be seized, with nothing above them that
            // could: their request is raised in their name without holding
            // them, and an end it brings is carried out by signals.
            const SyscallCatcher& c = *launch.attention;
            std::vector<pid_t> alone;
            for (pid_t p : c.unreachable())
                if (!c.stand_ins().count(p) && process_running(p)) alone.push_back(p);
            // The attentions that came while the prompt held the program
            // (the executive asks again while the prompt is wanted) were
            // served by it: none must start a catch that continues what the
            // user had stopped.
            if (c.for_prompt()) launch.attention_wanted = false;
            launch.attention.reset();
            for (pid_t p : alone) end_unreachable(pc, launch, p);
        }
    }
    start_seeking(launch);
    for (auto& e : launch.enders) serve(*e);
    launch.enders.erase(std::remove_if(launch.enders.begin(), launch.enders.end(),
                                       [](const std::unique_ptr<SyscallCatcher>& e) { return e->done(); }),
                        launch.enders.end());
}

void HostBackend::end_unreachable(Pc& pc, Launch& launch, pid_t process) {
    if (launch.dos_ended || !process_running(process)) return;
    Regs r;
    r.set_ah(GENERIC_REQUEST);
    const Request q = raise_request(pc, launch, process, r);
    if (!q.ended) return;
    if (record_)
        record_->line((launch.job ? "job " + std::to_string(launch.job) + ": " : std::string()) + "pid " +
                      std::to_string(process) + " (" + program_name_of(process) +
                      ") cannot be traced (another tracer, or setuid) and nothing above it can: it was sent SIGTERM, "
                      "then SIGKILL");
    if (process == launch.root) begin_ending(launch, q.code);
    else end_processes_found_now({process}, END_GRACE);
}

HostBackend::Request HostBackend::raise_request(Pc& pc, Launch& launch, pid_t process, Regs& regs) {
    DosProcess& dos = pc.dos().process;
    dos.set_current_psp(launch.psp);
    const uint16_t own = process != launch.root ? prefix_for(pc, launch, process) : 0;

    Request request;
    requests_.push_back(&request);
    pc.machine.raise(0x21, regs);
    requests_.pop_back();

    if (request.ended && (own == 0 || process == launch.root)) {
        launch.dos_ended = true;  // the job's own prefix has ended
        launch.dos_code = request.code;
    } else if (own && !request.ended) {
        // The program's prefix lasts as long as its request.
        pc.dos().close_files_of(own);
        pc.dos().memory.release_owned_by(own);
    }
    if (!launch.dos_ended) dos.set_current_psp(launch.psp);
    return request;
}

uint16_t HostBackend::prefix_for(Pc& pc, const Launch& launch, pid_t process) {
    const Result<std::vector<std::string>> env = environment_strings(pc.machine.mem, launch.env_seg);
    // Made current, with the job's prefix as its parent; 0 when memory is short.
    return pc.dos().process.create_root(env ? env.value : std::vector<std::string>{}, executable_of(process),
                                        tail_of(arguments_of(process)));
}

void HostBackend::serve_clock_calls(Pc& pc, Launch& launch) {
    while (const std::optional<ClockCall> call = clock_guard_->take(launch.root)) serve_clock_call(pc, launch, *call);
}

void HostBackend::serve_clock_call(Pc& pc, Launch& launch, const ClockCall& call) {
    const int listener = clock_guard_->listener();
    if (launch.dos_ended) return answer_clock_call(listener, call.id, EPERM);

    const time_t when = call.requested ? *call.requested : ::time(nullptr);
    tm local{};
    ::localtime_r(&when, &local);
    const pid_t process = process_of_thread(call.tid);

    Regs date;
    date.set_ah(0x2B);
    date.cx = uint16_t(local.tm_year + 1900);
    date.set_dh(uint8_t(local.tm_mon + 1));
    date.set_dl(uint8_t(local.tm_mday));
    Request q = raise_request(pc, launch, process, date);
    uint8_t verdict = date.al();
    if (!q.ended && verdict == 0) {
        Regs time;
        time.set_ah(0x2D);
        time.set_ch(uint8_t(local.tm_hour));
        time.set_cl(uint8_t(local.tm_min));
        time.set_dh(uint8_t(std::min(local.tm_sec, 59)));
        time.set_dl(0);
        q = raise_request(pc, launch, process, time);
        verdict = time.al();
    }
    // The call is not carried out when the request ended the program: the
    // process ends at the call's restart (the seizure interrupts its wait).
    if (q.ended && end_at_next_call(launch, call.tid, q.code)) return;
    // The DOS clock took the change, or refused it; the host clock never
    // changes.
    answer_clock_call(listener, call.id, !q.ended && verdict == 0 ? 0 : EPERM);
}

void HostBackend::start_seeking(Launch& launch) {
    if (!launch.attention_wanted || launch.attention) return;
    launch.attention_wanted = false;
    if (launch.dos_ended) return;
    if (launch.prompt_wanted) {
        // The break prompt: the program's processes are stopped where they
        // are (a stopped one stays so) and the prompt opens at once.
        launch.prompt_wanted = false;
        launch.attention = SyscallCatcher::for_prompt(launch.root, [&] { return launch_processes(launch); });
        return;
    }
    // A late attention (posted while the prompt held the program) that the
    // executive no longer wants begins nothing.
    if (attention_check_ && !attention_check_()) return;
    // A stopped program makes no further call until it is continued: it is,
    // so that its next call can be caught.
    continue_stopped(launch);
    launch.attention = SyscallCatcher::for_tree(launch.root);
}

void HostBackend::before_ending(Launch& launch, pid_t process) {
    // The launch's own program takes its terminal with it.
    if (process == launch.root || launch.pty_master < 0) return;
    // Put back before the program ends, so that its parent (a shell) finds
    // them when it takes the terminal back.
    if (launch.start_modes_known) ::tcsetattr(launch.pty_master, TCSANOW, &launch.start_modes);
    if (pty_hooks_.modes_reset) pty_hooks_.modes_reset(launch.pty_master);
}

bool HostBackend::end_at_next_call(Launch& launch, pid_t tid, uint8_t code) {
    launch.verdicts[tid] = code;
    if (launch.attention && launch.attention->has_thread(tid)) return true;
    std::unique_ptr<SyscallCatcher> c = SyscallCatcher::for_thread(tid);
    if (c->has_thread(tid)) {
        launch.enders.push_back(std::move(c));
        return true;
    }
    launch.verdicts.erase(tid);
    return false;
}

// --- the end -------------------------------------------------------------------

void HostBackend::finish(Pc& pc, Launch& launch) {
    auto others = [this](pid_t pid, int status) { dispatch(pid, status); };
    if (launch.attention) launch.attention->release_all(others);
    for (auto& e : launch.enders) e->release_all(others);
    launch.attention.reset();
    launch.enders.clear();
    launch.verdicts.clear();
    close_pty(launch);

    const uint8_t code = launch.forced_code ? *launch.forced_code : return_code_of(launch.root_status);
    const std::vector<pid_t> left = left_behind(launch);
    bool resident = false;
    if (!launch.dos_ended) {
        Regs end;
        if (left.empty() || launch.ending) {
            end.ax = uint16_t(0x4C00 | code);
        } else {
            // It ended while processes it started stay: it went resident.
            // The processes live in the host's memory, so it keeps only the
            // least DOS keeps of a resident program, its prefix.
            end.ax = uint16_t(0x3100 | code);
            end.dx = 0;
        }
        const Request q = raise_request(pc, launch, launch.root, end);
        resident = !left.empty() && !launch.ending && q.ended && q.kind == EndKind::Resident;
    }
    if (resident) {
        // Its environment is the processes' own now: the DOS copy goes back.
        Memory& mem = pc.machine.mem;
        const uint16_t env = mem.read16(FarPtr(launch.psp, psp::ENV));
        if (env && pc.dos().memory.release(env)) mem.write16(FarPtr(launch.psp, psp::ENV), 0);
        resident_checks_.erase(launch.psp);
        for (pid_t pid : left) record_resident(launch.psp, pid, launch.job);
    } else if (!left.empty() || launch.ending) {
        // A program that was ended takes what it started with it. A tree
        // that is being ended has had its signals; what is left of it (one
        // that is still dying included) is waited for here, so that nothing
        // of it is there once the program's end is known.
        std::vector<pid_t> targets = left;
        if (launch.ending)
            for (pid_t p : launch_processes(launch)) targets.push_back(p);
        std::vector<pid_t> pids;
        for (pid_t pid : targets)
            for (pid_t p : process_tree(pid)) pids.push_back(p);
        end_processes_found_now(pids, ResidentPrograms::GRACE);
    }
    // A resident's clock calls are refused from here on (it has no program
    // that waits for them).
    if (clock_guard_) clock_guard_->stop_serving(launch.root);
    launch.clock_calls = -1;
    // The program's own process is gone; what it left is recorded on its own.
    registry_.remove(launch.root);
    if (record_ && launch.job) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - launch.started).count();
        const std::string status = end_status(launch);
        // The run time ended a program of the job, and the job then ended
        // otherwise: the line says both.
        std::string note;
        if (launch.run_time_up_at && status.find("run time used up") == std::string::npos &&
            status.find("ended as kemo ended") == std::string::npos) {
            char text[64];
            std::snprintf(text, sizeof text, "run time used up at %.1f s", *launch.run_time_up_at);
            note = text;
        }
        record_->job_ended(launch.job, status, seconds, end_figures(launch), note);
    }
}

std::string HostBackend::end_status(const Launch& launch) const {
    auto code_text = [](uint8_t code) {
        const std::string exit = "exit " + std::to_string(code);
        if (code == RUN_TIME_USED_CODE) return exit + ", run time used up";
        if (code == 0xFE) return exit + ", aborted at the break prompt";
        return exit;
    };
    const bool signalled = WIFSIGNALED(launch.root_status);
    // Taken by kemo's end (ended by it, or by the signals its end sends):
    // one code for it, FEh, as the interceptor's end gives.
    if (ending_all_ && (launch.forced_code || signalled || !launch.dos_ended)) return "exit 254, ended as kemo ended";
    if (launch.stopped) return "exit " + std::to_string(STOPPED_CODE) + ", stopped by kemo stop";
    if (launch.forced_code) return code_text(*launch.forced_code);
    // A program killed by a signal: its end was raised through DOS with
    // 128 + the signal, but the signal is what happened.
    if (signalled) return "signal " + std::to_string(WTERMSIG(launch.root_status));
    if (launch.dos_ended) return code_text(launch.dos_code);
    return "exit " + std::to_string(return_code_of(launch.root_status));
}

EndFigures HostBackend::end_figures(const Launch& launch) const {
    // The same cases as end_status(), as numbers.
    EndFigures f;
    const bool signalled = WIFSIGNALED(launch.root_status);
    if (ending_all_ && (launch.forced_code || signalled || !launch.dos_ended)) f.exit_code = 0xFE;
    else if (launch.stopped) f.exit_code = STOPPED_CODE;
    else if (launch.forced_code) f.exit_code = *launch.forced_code;
    else if (signalled) f.signal = WTERMSIG(launch.root_status);
    else if (launch.dos_ended) f.exit_code = launch.dos_code;
    else f.exit_code = return_code_of(launch.root_status);
    return f;
}

std::vector<pid_t> HostBackend::left_behind(const Launch& launch) {
    std::vector<pid_t> out;
    // With its root reaped, a program that left nothing behind leaves the
    // executive without any child: one call finds that out, without /proc.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT | __WALL) < 0 &&
        errno == ECHILD)
        return out;
    for (pid_t child : children_of(::getpid())) {
        if (child == launch.root || residents_.recorded(child)) continue;
        if (!process_running(child) || process_about_to_end(child)) continue;
        const pid_t session = ::getsid(child);
        bool other = false;
        for (const Launch* l : launches_) other = other || (l != &launch && (l->root == child || l->root == session));
        if (other) continue;  // an outer program's, found at its own end
        if (const uint16_t psp = residents_.prefix_of_session(session)) {
            record_resident(psp, child, 0);  // started by a resident program
            continue;
        }
        out.push_back(child);
    }
    return out;
}

void HostBackend::drain_output(Launch& launch) {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(launch.pty_master, buf, sizeof buf);
        if (n > 0) {
            if (output_sink_) output_sink_(std::string_view(buf, size_t(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) launch.pty_hung_up = true;
        return;
    }
}

void HostBackend::close_pty(Launch& launch) {
    if (launch.pty_master < 0) return;
    if (pty_hooks_.closed) pty_hooks_.closed(launch.pty_master);
    else if (!pty_hooks_.opened) drain_output(launch);
    ::close(launch.pty_master);
    launch.pty_master = -1;
}

}  // namespace kemo
