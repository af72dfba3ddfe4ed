// The record of what ran: the run log KEMO.LOG in the home directory and
// what "kemo status" tells.
//
// The run log has one line per event, appended with one write each:
// local time by the DOS clock as "YYYY-MM-DD HH:MM:SS", then the event:
//   kemo started, schedule KEMO.RTS, 5 jobs     kemo ended ("!")
//   job 3 started, pid 1234: H:\+/bin/backup.sh
//   job 3 ended, exit 0 after 4.1 s             (exit 3, signal 9,
//       exit 254, stopped by kemo stop,
//       exit 240, run time used up / exit 254, aborted at the break prompt,
//       or "exit 254, ended as kemo ended" when kemo's end took it; a
//       ", run time used up at 3.0 s" after the time when the run time ended
//       a program of a job that then ended otherwise)
//   job 4 not started: file not found (2), /usr/bin/rsync: No such file
//       or directory: H:\+/usr/bin/rsync -a x y (the first of a series)
//   job 4 started after 37 failed attempts
//   job 2 left process 5678 running (resident)  resident 5678 ended
//   schedule reloaded, 6 jobs                   schedule not loaded: why
//   KEMO.IUS:3: skipped: ...                    (each skipped job line and
//       each record not scheduled, after every build's line)
//   reload refused: KEMO.IUS has 1 job line(s) that would be skipped; ...
//   clock offset changed by +3600 s
//   clock changed by +3600 s (local time), schedule rebuilt
// Under the end line of a run that did not exit 0 follow the last lines of
// what it wrote to its terminal (OutputTail: escapes stripped), each
// indented by four spaces, in the same write as the end line.
// Past 1 MiB the log becomes KEMO.OLD (replacing it) and a new one begins.
// A headless kemo also writes each line to standard error, and each line
// the running job writes as "job N: line".
//
// Every method may be called from any thread; the status is kept under a
// lock. The log is written by a LogWriter (log_writer.h): kept open, every
// write checked, lines that could not be written said on the next line and
// in the status ("run log: N lines not written (why) ..."; in JSON the key
// "log_lost", there only once a line was lost).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/log_writer.h"
#include "platform/host/output_tail.h"
#include "platform/host/tick_source.h"

namespace kemo {

// What the executive's own state says for a status report, read from it
// under the interrupt lock by the program that ties the two together.
struct ExecutiveView {
    std::vector<uint8_t> job_queue, cycle_queue;
    std::vector<std::pair<uint8_t, uint32_t>> next;  // job, due second (since 1980, local), soonest first
    uint32_t running_limit_s = 0;                    // the running job's run time allowed
    bool running_over_limit = false;                 // it has run past that
};

// A job's end as numbers, beside its text: the return code it ended with,
// or the signal that ended its program (one of the two, or neither when
// kemo's own end took it), and its run time in seconds.
struct EndFigures {
    std::optional<int> exit_code, signal;
};

class RunRecord {
public:
    static constexpr size_t LOG_LIMIT = 1 << 20;

    // home: the home directory (KEMO.LOG, KEMO.OLD, KEMO.RTS for the
    // commands as stored); stamp: the DOS clock's local time some seconds
    // from now as "YYYY-MM-DD HH:MM:SS"; echo: also to standard error.
    using Stamp = std::function<std::string(int64_t seconds_from_now)>;
    RunRecord(std::string home, Stamp stamp, bool echo);

    // log_only: more lines (each ending in LF) that follow the line in the
    // log only, in the same write.
    void line(const std::string& text, const std::string& log_only = {});

    // The events.
    // True for the first build, kemo's start.
    bool schedule_built(bool loaded, int64_t jobs, const std::string& from_or_why);
    // A reload's outcome, for the log and the answer to "kemo reload": "schedule
    // reloaded, 6 jobs", or, when KEMO.IUS could not be compiled into place
    // and the old schedule was loaded, "schedule not rebuilt: ...".
    static std::string reload_text(int64_t jobs, const std::string& from);
    void job_started(uint8_t job, pid_t pid);
    // Bytes the running job wrote to its terminal.
    void job_output(std::string_view bytes);
    // status as "exit 3", "signal 9", "exit 240, run time used up", ...;
    // note, when given, follows the time ("run time used up at 3.0 s").
    void job_ended(uint8_t job, const std::string& status, double seconds, const EndFigures& figures = {},
                   const std::string& note = "");
    void job_not_started(uint8_t job, uint16_t dos_error, const std::string& program);
    void resident_left(uint8_t job, pid_t pid);
    void resident_ended(pid_t pid);
    void kemo_ended(const std::string& reason);

    // The status report: text lines, or one JSON object.
    std::string status(const ExecutiveView& view, bool json, const TickSource::Lateness& ticks = {}) const;

    // The stored command of job n (record n of KEMO.RTS), empty when it
    // cannot be read.
    std::string command_of(uint8_t job) const;

private:
    struct Running {
        uint8_t job = 0;
        pid_t pid = 0;
        std::string command, started;
    };
    struct Ended {
        std::string status, at;
        EndFigures figures;
        std::optional<double> seconds;  // none: it did not start
    };
    struct Failures {
        long count = 0;
        std::string last_error;
    };

    std::string home_;
    Stamp stamp_;
    bool echo_;
    mutable std::mutex mutex_;
    bool started_ = false;  // the first schedule build is kemo's start
    std::optional<Running> running_;
    std::map<pid_t, uint8_t> residents_;
    std::map<uint8_t, Ended> last_;
    std::map<uint8_t, Failures> failures_;
    // The running job's output; the lines an echo owes standard error.
    std::optional<OutputTail> output_;
    std::vector<std::string> echo_owed_;
    LogWriter log_;
};

// A second count of the executive (seconds since 1 January 1980 00:00:00
// local time) as "YYYY-MM-DD HH:MM:SS".
std::string dos_second_text(uint32_t seconds);

// "file not found (2)", "insufficient memory (8)", ...
std::string dos_error_text(uint16_t code);
// Why the host cannot run the file: "No such file or directory", "is a
// directory", "Permission denied", "not a binary nor a script".
std::string load_failure_reason(const std::string& host_path);

}  // namespace kemo
