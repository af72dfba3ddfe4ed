// The record of what ran: the run log KEMO.LOG in the home directory and
// what "kemo status" tells.
//
// The run log has one line per event, appended with one write each:
// local time by the DOS clock as "YYYY-MM-DD HH:MM:SS", then the event:
//   kemo started, schedule KEMO.RTS, 5 jobs     kemo ended ("!")
//   job 3 started, pid 1234: H:\+/bin/backup.sh
//   job 3 ended, exit 0 after 4.1 s             (exit 3, signal 9,
//       exit 240, run time used up / exit 254, aborted at the break prompt,
//       or "ended as kemo ended" when kemo's end took it)
//   job 4 not started: file not found (2), /usr/bin/rsync: No such file
//       or directory: H:\+/usr/bin/rsync -a x y (the first of a series)
//   job 4 started after 37 failed attempts
//   job 2 left process 5678 running (resident)  resident 5678 ended
//   schedule reloaded, 6 jobs                   schedule not loaded: why
//   clock offset changed by +3600 s
//   clock changed by +3600 s (local time), schedule rebuilt
// Past 1 MiB the log becomes KEMO.OLD (replacing it) and a new one begins.
// A headless kemo also writes each line to standard error.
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
#include <vector>

#include "platform/host/log_writer.h"
#include "platform/host/tick_source.h"

namespace kemo {

// What the executive's own state says for a status report, read from it
// under the interrupt lock by the program that ties the two together.
struct ExecutiveView {
    std::vector<uint8_t> job_queue, cycle_queue;
    std::vector<std::pair<uint8_t, uint32_t>> next;  // job, seconds from now, soonest first
    uint32_t running_limit_s = 0;                    // the running job's run time allowed
};

class RunRecord {
public:
    static constexpr size_t LOG_LIMIT = 1 << 20;

    // home: the home directory (KEMO.LOG, KEMO.OLD, KEMO.RTS for the
    // commands as stored); stamp: the DOS clock's local time some seconds
    // from now as "YYYY-MM-DD HH:MM:SS"; echo: also to standard error.
    using Stamp = std::function<std::string(int64_t seconds_from_now)>;
    RunRecord(std::string home, Stamp stamp, bool echo);

    void line(const std::string& text);

    // The events.
    void schedule_built(bool loaded, int64_t jobs, const std::string& from_or_why);
    // A reload's outcome, for the log and the answer to "kemo reload": "schedule
    // reloaded, 6 jobs", or, when KEMO.IUS could not be compiled into place
    // and the old schedule was loaded, "schedule not rebuilt: ...".
    static std::string reload_text(int64_t jobs, const std::string& from);
    void job_started(uint8_t job, pid_t pid);
    // status as "exit 3", "signal 9", "exit 240, run time used up", ...
    void job_ended(uint8_t job, const std::string& status, double seconds);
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
    LogWriter log_;
};

// "file not found (2)", "insufficient memory (8)", ...
std::string dos_error_text(uint16_t code);
// Why the host cannot run the file: "No such file or directory", "is a
// directory", "Permission denied", "not a binary nor a script".
std::string load_failure_reason(const std::string& host_path);

}  // namespace kemo
