// The host backend's clock and programs: DOS load-and-execute runs a real
// Linux process on its own 80x25 pseudo-terminal, and the process's system
// calls are the "DOS requests" the executive sees when it needs to.
//
// - now(): the host's local time (CLOCK_REALTIME through localtime_r);
//   steady_now(): CLOCK_BOOTTIME, which the timer's ticks follow.
// - check_loadable(): before any fork, 2 (not found), 5 (a directory, not
//   executable) or 11 (not a binary nor a "#!" script); no PATH search, no
//   default extension. A fork that fails later is 8.
// - run_program(): starts the process (process_command.h, process_spawn.h)
//   and waits on the calling (foreground) thread for its end or for a
//   request for attention (Machine::request_attention). On attention the
//   innermost programs' next system call is caught (syscall_catcher.h)
//   and raised as a generic request (AH=61h, a function DOS does not have)
//   through interrupt 21h; a terminate the request comes back with replaces
//   the call by exit_group(code). Clock-setting calls trapped by the clock
//   filter (clock_filter.h) are raised as set-date (2Bh) and set-time (2Dh)
//   with the values they ask for; a refusal (FFh) answers EPERM. The
//   program's end is raised as 4Ch with its exit status as the code (a
//   signal N gives 128+N), or as 31h with DX=FFFFh when processes it
//   started stay alive (it went resident: resident_processes.h).
// - A request of a process other than the launched one (a program the job
//   started, such as the command a shell runs) gets a program prefix of its
//   own, a child of the job's, for as long as the request is being handled:
//   an abort then ends that program, and the job goes on, as DOS ends the
//   innermost program and returns to its parent.
// - A program the executive ends inside a launch (an abort or the run time
//   over a command a shell runs) leaves the pty in the terminal modes it
//   started with (echo, canonical input, signals, output processing), and
//   the console's input modes (cursor keys, keypad, paste, mouse) reset,
//   as a shell does for a program killed by a signal.
// - release_program_block(): DOS 49h of a resident prefix ends its
//   processes (SIGTERM, then SIGKILL after 200 ms); one that cannot be
//   ended fails the release with 5.
// - The executive is a child subreaper and reaps every child
//   (child_reaper.h).
// - A launch is a process tree. The interceptor's verdicts end the
//   innermost program; the executive's end (end_wanted) ends every
//   launch's whole tree: SIGTERM and SIGCONT to each of its processes, then
//   SIGKILL to what is left after END_GRACE (tree_ending.cpp). A
//   request ended with the whole-job code ends the launch's tree the same
//   way, the launch then ending with that code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/host/clock_filter.h"
#include "platform/host/process_registry.h"
#include "platform/host/resident_processes.h"
#include "platform/host/run_record.h"
#include "platform/types.h"

namespace kemo {

class Machine;
class SyscallCatcher;
struct Regs;

class HostBackend : public Backend {
public:
    // How the console side meets a program's terminal. A nested program
    // (the break prompt's DOS shell over a job) opens a second one before
    // the first is closed, so the console keeps them as a stack.
    struct PtyHooks {
        // A program has started on the pty whose master is master_fd
        // (non-blocking): from now on the console reads the program's output
        // from it and writes the keys to it.
        std::function<void(int master_fd)> opened;
        // The program has ended: read what is left (until EAGAIN or EIO),
        // then stop using master_fd, which the backend closes on return.
        std::function<void(int master_fd)> closed;
        // The executive's thread is about to wait for its programs (not in
        // a halt): whatever it did for the PC while halted, others do now.
        std::function<void()> waiting;
        // The executive is ending a program inside the launch on this pty
        // (the command a shell runs): the input modes that program set on
        // its terminal go, as the pty's terminal modes went back to those
        // it started with.
        std::function<void(int master_fd)> modes_reset;
    };

    HostBackend();
    ~HostBackend() override;
    HostBackend(const HostBackend&) = delete;
    HostBackend& operator=(const HostBackend&) = delete;

    // How long the processes of a tree that is being ended get between
    // SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds END_GRACE{2000};

    LocalMicros now() override;
    LocalMicros steady_now() override;
    uint16_t check_loadable(const std::string& host_path) override;
    Status run_program(Pc& pc, const ProgramStart& start) override;
    void end_program(Pc& pc, uint8_t code, EndKind kind) override;
    Status release_program_block(uint16_t seg) override;
    // Whether the resident prefix's processes have all ended. Costs
    // nothing while no child of the executive has changed state since the
    // last answer.
    bool resident_ended(uint16_t psp);

    // Sets the PC's attention hook to this backend. Call it before any other
    // thread may request attention; run_program does it for a PC that has
    // not been attached. The backend must outlive the PC.
    void attach(Pc& pc);
    void set_pty_hooks(PtyHooks hooks) { pty_hooks_ = std::move(hooks); }
    // Without pty hooks the backend reads the programs' output itself and
    // hands it here (or drops it), so that a program never blocks on it.
    void set_output_sink(std::function<void(std::string_view)> sink) { output_sink_ = std::move(sink); }
    // A terminate request outside every program's request is the executive's
    // own end. By default it leaves the process with that code (std::exit).
    void set_executive_end(std::function<void(uint8_t code)> end) { executive_end_ = std::move(end); }
    // Asked at every turn of a program's wait: true once the executive is
    // ending, which ends every running program's whole process tree.
    void set_end_wanted(std::function<bool()> wanted) { end_wanted_ = std::move(wanted); }
    // Asked before a catch that continues stopped programs is begun: true
    // while the executive still wants the running program's next request.
    // An attention posted before the break prompt ended and read after it
    // must not continue what the user had stopped.
    void set_attention_check(std::function<bool()> wanted) { attention_check_ = std::move(wanted); }
    // A request ended with this code ends the launch's whole process tree
    // (the run time used up, when the limit bounds the whole job).
    void set_whole_job_code(std::optional<uint8_t> code) { whole_job_code_ = code; }
    // Ends the processes of every resident still recorded (the executive's
    // last act, for those its own end did not release).
    void end_all_residents() { residents_.end_all(); }
    // Once the instance is this copy's: ends what a dead copy recorded at
    // path, then records there what this one starts (process_registry.h).
    void use_registry(const std::string& path);
    const std::string& registry_path() const { return registry_.path(); }
    // Where the jobs' starts and ends are recorded (the run log), and the
    // job a program started from the idle loop is (0: not a job).
    void set_run_record(RunRecord* record, std::function<uint8_t()> current_job) {
        record_ = record;
        current_job_ = std::move(current_job);
    }
    // "kemo stop": from any thread. Ends the whole process tree of the job
    // that runs (SIGTERM, SIGKILL after END_GRACE), if it is job `job`; the
    // launch ends with STOPPED_CODE and is recorded as stopped. The
    // foreground that waits for the job answers: the stopped program's pid,
    // or 0 when job `job` is not the one it waits for. Nothing when it has
    // not answered within `patience` (it waits for no program, or the
    // executive holds it, as at the break prompt); the request is then
    // withdrawn.
    static constexpr uint8_t STOPPED_CODE = 0xFE;
    std::optional<pid_t> stop_job(uint8_t job, std::chrono::milliseconds patience);

    // Why the executive ends, for the record ("!" unless told otherwise).
    void set_end_reason(std::string reason) { end_reason_ = std::move(reason); }

    // Processes made so far (one fork each, whether or not the program then
    // ran).
    uint64_t processes_started() const { return processes_started_; }
    // Whether programs run under the clock filter (the executive holds
    // CAP_SYS_TIME).
    bool clock_filter_in_use() const { return clock_guard_ != nullptr; }
    // The processes recorded for a resident prefix that still run.
    std::vector<pid_t> resident_processes(uint16_t psp) const { return residents_.running(psp); }

private:
    struct Launch;
    struct Request;

    // job: the job it is the resident of, for the record (0: not told).
    void record_resident(uint16_t psp, pid_t pid, uint8_t job);
    void end_everything_below();
    // Whether the process is the one a running launch started.
    bool is_launch_root(pid_t pid) const;

    // job_wait.cpp: waiting for a program and supervising it.
    void supervise(Pc& pc, Launch& launch);
    void collect_statuses();
    void dispatch(pid_t pid, int status);
    void serve_held_calls(Pc& pc, Launch& launch);
    void serve_clock_calls(Pc& pc, Launch& launch);
    void serve_clock_call(Pc& pc, Launch& launch, const ClockCall& call);
    void start_seeking(Launch& launch);
    // A program that cannot be seized and has no stand-in: its request in
    // its name, and an end by signals.
    void end_unreachable(Pc& pc, Launch& launch, pid_t process);
    // Ends a thread's process at its next system call; false when it
    // cannot be seized.
    bool end_at_next_call(Launch& launch, pid_t tid, uint8_t code);
    // A process of the launch is about to be ended at its held call: one
    // other than the launch's own leaves the terminal as the launch found it.
    void before_ending(Launch& launch, pid_t process);
    void finish(Pc& pc, Launch& launch);
    std::vector<pid_t> left_behind(const Launch& launch);
    // How the launch ended, for the record: "exit 3", "signal 9", ...
    std::string end_status(const Launch& launch) const;
    EndFigures end_figures(const Launch& launch) const;
    void drain_output(Launch& launch);
    // tree_ending.cpp: ending a launch's whole process tree.
    void begin_ending(Launch& launch, std::optional<uint8_t> code);
    // Notices the executive's end and sends SIGKILL where the grace is over;
    // returns how long the wait may sleep (-1: no limit), in milliseconds.
    int advance_endings();
    // Every process of the launch: its tree, and the orphans of its session
    // (children of the executive now) with their trees.
    std::vector<pid_t> launch_processes(const Launch& launch) const;
    void continue_stopped(const Launch& launch) const;
    void close_pty(Launch& launch);
    // The foreground's side of stop_job().
    void serve_stop_request();
    // Raises a request of one of the launch's processes through 21h.
    Request raise_request(Pc& pc, Launch& launch, pid_t process, Regs& regs);
    uint16_t prefix_for(Pc& pc, const Launch& launch, pid_t process);

    PtyHooks pty_hooks_;
    std::function<void(std::string_view)> output_sink_;
    std::function<void(uint8_t)> executive_end_;
    std::function<bool()> end_wanted_;
    std::function<bool()> attention_check_;
    std::optional<uint8_t> whole_job_code_;
    bool ending_all_ = false;
    // Prefix -> the child events count when it was last found running.
    std::map<uint16_t, uint64_t> resident_checks_;
    Machine* attached_ = nullptr;
    int attention_fd_ = -1;  // eventfd the attention hook writes
    ClockGuard* clock_guard_ = nullptr;  // the process's, when it has one
    std::vector<Launch*> launches_;   // innermost last
    std::vector<Request*> requests_;  // requests being raised, innermost last
    ResidentPrograms residents_;
    ProcessRegistry registry_;
    RunRecord* record_ = nullptr;
    std::function<uint8_t()> current_job_;
    std::string end_reason_ = "\"!\"";
    // stop_job(): the job asked for (0: no request) and the answer.
    int stop_fd_ = -1;  // eventfd that wakes the wait
    std::mutex stop_mutex_;
    std::condition_variable stop_answered_;
    uint8_t stop_wanted_ = 0;
    std::optional<pid_t> stop_answer_;
    uint64_t processes_started_ = 0;
};

}  // namespace kemo
