/*
 * Records what the executive does with its jobs, as lines in KEMO.LOG and as a status report in
 * text or JSON. The event methods change the shared state under mutex_, let it go, and only then
 * write through line(), so slow output does not hold up a status query. A job passes through
 * job_started(), job_output() and job_ended(), or ends at job_not_started(). status() joins this
 * state with the queues and due times the caller passes in.
 */
#include "platform/host/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/clock.h"
#include "platform/host/process_spawn.h"

namespace kemo {

namespace {

// Layout of a KEMO.RTS record as command_of() reads it: 60 bytes, then the 80 bytes of the
// command, 140 in all.
constexpr size_t RECORD_SIZE = 140, TIME_PART = 60, COMMAND_PART = 80;

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    // Bytes of the DOS world: each stands for itself.
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

// One decimal, shared by the log, the JSON and the stored seconds: 12.34 becomes "12.3".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", s);
    return buf;
}

// The function passed in must return finished JSON for one item, since nothing is quoted or
// escaped here. An empty list gives "[]".
template <class T, class F>
std::string json_list(const std::vector<T>& items, F each) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += each(items[i]);
    }
    return out + "]";
}

// The last lines of a run's output for the log, four spaces in; blank lines
// at its start and end left out.
std::string indented_output(const OutputTail& tail) {
    std::vector<std::string> lines = tail.lines();
    auto blank = [](const std::string& l) { return l.find_first_not_of(" \t") == std::string::npos; };
    while (!lines.empty() && blank(lines.back())) lines.pop_back();
    // Counts blank lines at the start instead of erasing them. When all lines are blank the list
    // is already empty by now, and the result is an empty string without a heading.
    size_t first = 0;
    while (first < lines.size() && blank(lines[first])) ++first;
    std::string out;
    if (first < lines.size() && tail.total() > OutputTail::LINES)
        out += "    (the last " + std::to_string(OutputTail::LINES) + " lines of its output)\n";
    for (size_t i = first; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
    return out;
}

}  // namespace

// Turns seconds counted from 1980-01-01 00:00:00 into a date and time: 86400 gives "1980-01-02
// 00:00:00".
std::string dos_second_text(uint32_t seconds) {
    static const LocalMicros epoch = micros_from_civil(CivilTime{1980, 1, 1, 0, 0, 0, 0, 0});
    // The cast has to come before the multiplication: in 32 bits the product would wrap from 4295
    // seconds on.
    const CivilTime c = civil_from_micros(epoch + LocalMicros(seconds) * 1'000'000);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(c.year), unsigned(c.month),
                  unsigned(c.day), unsigned(c.hour), unsigned(c.minute), unsigned(c.second));
    return text;
}

std::string dos_error_text(uint16_t code) {
    const char* what = "error";
    switch (code) {
        // Returns at once because 0 is no error number worth showing; the other codes get theirs
        // appended in decimal, so 0x1F reads "general failure (31)" and an unlisted 99 reads
        // "error (99)".
        case 0: return "the schedule or the home directory cannot be read";
        case 1: what = "invalid function"; break;
        case 2: what = "file not found"; break;
        case 3: what = "path not found"; break;
        case 4: what = "too many open files"; break;
        case 5: what = "access denied"; break;
        case 8: what = "insufficient memory"; break;
        case 11: what = "invalid format"; break;
        case 15: what = "invalid drive"; break;
        case 0x1F: what = "general failure"; break;
        case 0xE0: what = "no \"+\" between directory and program"; break;
        case 0xE5: what = "the directory cannot be made current"; break;
        default: break;
    }
    return std::string(what) + " (" + std::to_string(code) + ")";
}

// Looks at the file as it is now, after the attempt has failed. The cause may be gone by then,
// which is why "can be run now" is a possible answer.
std::string load_failure_reason(const std::string& host_path) {
    struct stat st {};
    if (host_path.empty() || host_path[0] != '/') return "not a path of this machine";
    if (::stat(host_path.c_str(), &st) != 0) return std::strerror(errno);
    // The type is tested before the permission, because directories usually carry the execute bit
    // and would pass the access check.
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::access(host_path.c_str(), X_OK) != 0) return std::strerror(errno);
    switch (program_load_error(host_path)) {
        case 0: return "can be run now";
        case 11: return "neither a binary nor a script with \"#!\"";
        case 2: return "its interpreter does not exist";
        default: return "cannot be run";
    }
}

// log_ is built from home_, not from the parameter, which has been moved from. Members are
// initialised in the order of their declaration, so home_ must stay declared before log_.
RunRecord::RunRecord(std::string home, Stamp stamp, bool echo)
    : home_(std::move(home)), stamp_(std::move(stamp)), echo_(echo), log_(home_, "KEMO.LOG", "KEMO.OLD", LOG_LIMIT) {}

// log_only goes to the log and not to standard error, where a job's output has already been echoed
// line by line. Call this without mutex_ held, as the callers here do, so that the writing delays
// nobody.
void RunRecord::line(const std::string& text, const std::string& log_only) {
    // Taken once, so the log and the echoed line show the same time.
    const std::string stamp = stamp_(0);
    const std::string stamped = stamp + " " + text + "\n";
    log_.write(stamped + log_only, stamp);
    if (echo_) {
        const std::string out = "kemo: " + stamped;
        // The result is dropped on purpose: a closed or full standard error must not disturb the
        // run.
        [[maybe_unused]] const ssize_t n = ::write(2, out.data(), out.size());
    }
}

std::string RunRecord::command_of(uint8_t job) const {
    // Jobs count from 1; for 0 the offset below would fall before the start of the file.
    if (job == 0) return {};
    // With O_NONBLOCK the open does not hang if the name turns out to be a FIFO; the check for a
    // regular file then turns it away.
    const int fd = ::open((home_ + "/KEMO.RTS").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char part[COMMAND_PART] = {};
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Job 3 is read at 2 * 140 + 60 = 340. A record cut short by the end of the file gives the
    // bytes that are there, and a job beyond the end gives an empty command.
    const ssize_t n = regular ? ::pread(fd, part, sizeof part, off_t((job - 1) * RECORD_SIZE + TIME_PART)) : -1;
    ::close(fd);
    if (n <= 0) return {};
    std::string cmd(part, size_t(n));
    // The command ends at the first carriage return; what follows it in the field is ignored.
    // Without one the whole field counts, less the spaces and zero bytes at its end.
    const size_t cr = cmd.find('\r');
    if (cr != std::string::npos) cmd.resize(cr);
    while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\0')) cmd.pop_back();
    return cmd;
}

std::string RunRecord::reload_text(int64_t jobs, const std::string& from) {
    const std::string count = std::to_string(jobs) + (jobs == 1 ? " job" : " jobs");
    // The note names the failed compile in what the schedule came from.
    if (from.find("could not be compiled") != std::string::npos)
        return "schedule not rebuilt: KEMO.IUS could not be compiled (it stays for the next reload); the old KEMO.RTS "
               "runs on, " + count;
    return "schedule reloaded, " + count;
}

bool RunRecord::schedule_built(bool loaded, int64_t jobs, const std::string& from_or_why) {
    std::string text;
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = !started_;
        // Set even when the schedule could not be loaded: the copy counts as started from its
        // first attempt, and kemo_ended() will write its line.
        started_ = true;
        const std::string count = std::to_string(jobs) + (jobs == 1 ? " job" : " jobs");
        if (loaded) text = first ? "kemo started, schedule " + from_or_why + ", " + count : reload_text(jobs, from_or_why);
        else {
            const std::string why = from_or_why.empty() ? "neither KEMO.IUS nor KEMO.RTS can be used" : from_or_why;
            text = first ? "kemo started, schedule not loaded: " + why : "schedule not loaded: " + why;
        }
    }
    line(text);
    return first;
}

void RunRecord::job_started(uint8_t job, pid_t pid) {
    // Read before the lock is taken, since it opens a file.
    const std::string command = command_of(job);
    long failed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = Running{job, pid, command, stamp_(0)};
        // A new tail for each job, so no output of the previous one is carried over. The callback
        // only queues lines: it runs while mutex_ is held, so it must neither lock nor write.
        // job_output() and job_ended() write the queue out afterwards.
        output_.emplace([this, job](const std::string& l) {
            if (echo_) echo_owed_.push_back("job " + std::to_string(job) + ": " + l + "\n");
        });
        if (auto f = failures_.find(job); f != failures_.end()) {
            failed = f->second.count;
            // Forgetting the failures ends the series, so the next failed start of this job is
            // logged again.
            failures_.erase(f);
        }
    }
    if (failed) line("job " + std::to_string(job) + " started after " + std::to_string(failed) + " failed attempts");
    line("job " + std::to_string(job) + " started, pid " + std::to_string(pid) + ": " + command);
}

void RunRecord::job_output(std::string_view bytes) {
    std::vector<std::string> owed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bytes that arrive while no job's output is open are dropped.
        if (!output_) return;
        output_->add(bytes);
        // The swap empties the shared queue and takes its lines in one step under the lock, so
        // each is written once.
        owed.swap(echo_owed_);
    }
    // Written outside the lock: a slow standard error holds up no status.
    for (const std::string& l : owed) {
        [[maybe_unused]] const ssize_t n = ::write(2, l.data(), l.size());
    }
}

void RunRecord::job_ended(uint8_t job, const std::string& status, double seconds, const EndFigures& figures,
                          const std::string& note) {
    const std::string whole = status + " after " + seconds_text(seconds) + " s" + (note.empty() ? "" : ", " + note);
    std::string output_block;
    std::vector<std::string> owed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.reset();
        if (output_) {
            // Must come before the swap, so that lines the tail hands over only at its end are
            // echoed too.
            output_->finish();
            owed.swap(echo_owed_);
            // A missing exit code counts as a failure as well, so the log keeps the output of such
            // a run. Only an exit code of 0 leaves it out.
            const bool exited_0 = figures.exit_code && *figures.exit_code == 0;
            if (!exited_0) output_block = indented_output(*output_);
            output_.reset();
        }
        // The seconds as the log line shows them, so the two agree.
        last_[job] = Ended{note.empty() ? status : status + ", " + note, stamp_(0), figures,
                           std::strtod(seconds_text(seconds).c_str(), nullptr)};
    }
    // Written before the closing line, so on standard error a job's output stands above its
    // "ended" message.
    for (const std::string& l : owed) {
        [[maybe_unused]] const ssize_t n = ::write(2, l.data(), l.size());
    }
    line("job " + std::to_string(job) + " ended, " + whole, output_block);
}

void RunRecord::job_not_started(uint8_t job, uint16_t dos_error, const std::string& program) {
    std::string error = dos_error_text(dos_error);
    // For these codes the file itself can explain the failure, so its present state is added. This
    // also happens before the lock, as it goes to the file system.
    if (dos_error == 2 || dos_error == 3 || dos_error == 5 || dos_error == 11)
        error += ", " + program + ": " + load_failure_reason(program);
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Failures& f = failures_[job];
        // Only the first failure of a series gets a log line, which keeps a job that is retried
        // again and again from filling the log. The count and last error are still updated: three
        // failures give one line now and "started after 3 failed attempts" later.
        first = f.count++ == 0;
        f.last_error = error;
        last_[job] = Ended{"not started: " + error, stamp_(0), {}, std::nullopt};
    }
    if (first) line("job " + std::to_string(job) + " not started: " + error + ": " + command_of(job));
}

void RunRecord::resident_left(uint8_t job, pid_t pid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keyed by process number, so an entry left under a reused number is replaced by the new
        // job.
        residents_[pid] = job;
    }
    line("job " + std::to_string(job) + " left process " + std::to_string(pid) + " running (resident)");
}

void RunRecord::resident_ended(pid_t pid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A process that was not noted, or whose end was already reported, writes nothing, so a
        // repeated call is harmless.
        if (residents_.erase(pid) == 0) return;
    }
    line("resident " + std::to_string(pid) + " ended");
}

void RunRecord::kemo_ended(const std::string& reason) {
    {
        // A copy that never got as far as its schedule (another one runs)
        // has nothing to record.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return;
    }
    line("kemo ended (" + reason + ")");
}

// Gives one report, text or JSON, from a single hold of mutex_, so running job, residents and last
// ends belong to the same moment. The queues, due times and run-time limit come from view, which
// the lock does not cover.
std::string RunRecord::status(const ExecutiveView& view, bool json, const TickSource::Lateness& ticks) const {
    // Asked before mutex_ is taken, so this method never waits on the log while holding the lock.
    const LogWriter::Losses lost = log_.losses();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<uint8_t, std::string>> next;
    for (const auto& [job, due] : view.next) next.emplace_back(job, dos_second_text(due));
    // Copied from maps into vectors because json_list() takes a vector; the text form uses the
    // same copies.
    std::vector<std::pair<pid_t, uint8_t>> residents(residents_.begin(), residents_.end());
    std::vector<std::pair<uint8_t, Ended>> last(last_.begin(), last_.end());

    if (json) {
        std::string out = "{\"running\":";
        if (running_) {
            out += "{\"job\":" + std::to_string(running_->job) + ",\"pid\":" + std::to_string(running_->pid) +
                   ",\"command\":" + json_string(running_->command) + ",\"started\":" + json_string(running_->started) +
                   ",\"limit_s\":" + std::to_string(view.running_limit_s) +
                   ",\"over_limit\":" + (view.running_over_limit ? "true" : "false") + "}";
        } else {
            out += "null";
        }
        // to_string turns the uint8_t into digits; appended directly it would go in as a single
        // character.
        auto number = [](uint8_t j) { return std::to_string(j); };
        out += ",\"job_queue\":" + json_list(view.job_queue, number);
        out += ",\"cycle_queue\":" + json_list(view.cycle_queue, number);
        out += ",\"next\":" + json_list(next, [](const auto& n) {
                   return "{\"job\":" + std::to_string(n.first) + ",\"due\":" + json_string(n.second) + "}";
               });
        out += ",\"residents\":" + json_list(residents, [](const auto& r) {
                   return "{\"pid\":" + std::to_string(r.first) + ",\"job\":" + std::to_string(r.second) + "}";
               });
        // A missing exit code or signal is written as null, so a reader can tell it from a real 0.
        auto number_or_null = [](const std::optional<int>& n) { return n ? std::to_string(*n) : std::string("null"); };
        out += ",\"last\":" + json_list(last, [&](const auto& l) {
                   const Ended& e = l.second;
                   return "{\"job\":" + std::to_string(l.first) + ",\"status\":" + json_string(e.status) +
                          ",\"at\":" + json_string(e.at) + ",\"exit_code\":" + number_or_null(e.figures.exit_code) +
                          ",\"signal\":" + number_or_null(e.figures.signal) +
                          ",\"seconds\":" + (e.seconds ? seconds_text(*e.seconds) : std::string("null")) + "}";
               });
        out += ",\"ticks\":{\"delivered\":" + std::to_string(ticks.delivered) +
               ",\"late_us\":{\"median\":" + std::to_string(ticks.median_us) +
               ",\"p95\":" + std::to_string(ticks.p95_us) + ",\"p99\":" + std::to_string(ticks.p99_us) +
               ",\"max\":" + std::to_string(ticks.max_us) + "}}";
        // The key appears only when lines were lost, so a reader must accept its absence.
        if (lost.lines)
            out += ",\"log_lost\":{\"lines\":" + std::to_string(lost.lines) + ",\"unreported\":" +
                   std::to_string(lost.unreported) + ",\"why\":" + json_string(lost.why) + "}";
        return out + "}\n";
    }

    std::string out;
    if (running_) {
        out += "running: job " + std::to_string(running_->job) + ", pid " + std::to_string(running_->pid) +
               ", since " + running_->started + ", run time allowed " + std::to_string(view.running_limit_s) +
               (view.running_over_limit ? " s, over it" : " s") + ": " + running_->command + "\n";
    } else {
        out += "running: nothing\n";
    }
    out += "job queue:";
    for (uint8_t j : view.job_queue) out += " " + std::to_string(j);
    out += view.job_queue.empty() ? " empty\n" : "\n";
    out += "cycle queue:";
    if (view.cycle_queue.empty()) out += " empty";
    out += "\n";
    for (uint8_t j : view.cycle_queue) {
        // A waiting job with failed starts shows its latest error here, even though the log names
        // only the first of the series.
        auto f = failures_.find(j);
        out += "  job " + std::to_string(j) + (f != failures_.end() ? ": " + f->second.last_error : "") + "\n";
    }
    out += "next:" + std::string(next.empty() ? " none" : "") + "\n";
    for (const auto& [job, due] : next) out += "  " + due + "  job " + std::to_string(job) + "\n";
    out += "residents:" + std::string(residents.empty() ? " none" : "") + "\n";
    for (const auto& [pid, job] : residents) out += "  pid " + std::to_string(pid) + " of job " + std::to_string(job) + "\n";
    out += "last ends:" + std::string(last.empty() ? " none" : "") + "\n";
    for (const auto& [job, e] : last) out += "  job " + std::to_string(job) + ": " + e.status + " at " + e.at + "\n";
    out += "ticks: " + std::to_string(ticks.delivered) + " delivered, late by median " +
           std::to_string(ticks.median_us) + " us, p95 " + std::to_string(ticks.p95_us) + " us, p99 " +
           std::to_string(ticks.p99_us) + " us, max " + std::to_string(ticks.max_us) + " us\n";
    if (lost.lines) {
        out += "run log: " + std::to_string(lost.lines) + (lost.lines == 1 ? " line" : " lines") + " not written (" +
               lost.why + ")";
        // Separates losses the log does not mention yet, with the time they began, from those it
        // already reports.
        out += lost.unreported ? ", " + std::to_string(lost.unreported) + " of them since " + lost.since +
                                     ", not yet said in KEMO.LOG\n"
                               : ", each loss said in KEMO.LOG\n";
    }
    return out;
}

}  // namespace kemo
