// kemo-sched's diagnostics: observers of the executive's compiler and
// loader that name every skipped line and every record the loader refuses.
#pragma once

#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/kemo_sched_tool.h"
#include "schedule/build_report.h"
#include "schedule/compiler.h"
#include "schedule/loader.h"

namespace kemo::sched_tool {

// Buffers its messages instead of printing them as the compiler reports, so a command decides when
// they appear. The compiler hands over byte offsets, and lines_ turns each into the line an editor
// would show.
class CompileLog : public CompileObserver {
public:
    // Both text_ and lines_ keep references to the caller's string, so it must outlive the log; a
    // temporary would leave them dangling.
    CompileLog(const std::string& name, const std::string& text) : name_(name), text_(text), lines_(text) {}

    void compiled(uint32_t line_offset, uint8_t job) override {
        ++jobs_;
        // A job number given twice keeps the line of its last report, while jobs_ counts both.
        job_line_[job] = lines_.at(line_offset).line;
    }

    void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                 uint8_t pos) override {
        (void)pos;
        ++skipped_;
        const uint32_t line = lines_.at(line_offset).line;
        // Only for TimeRejected is `at` turned into a column; every other reason gets 0 there.
        const std::string why_text =
            line_skip_text(why, number, why == LineSkip::TimeRejected ? lines_.at(at).col : 0, ch);
        if (why != LineSkip::NotJobLine) skipped_job_lines_.push_back({line, number, why_text});
        // Comments, headings and blank lines: named only when asked for.
        if (why == LineSkip::NotJobLine && !list_comments_) return;
        // An unlisted comment line has returned by now, but was already counted, so
        // skipped_lines() is the same with or without -v.
        messages_ << name_ << ":" << line << ": skipped: " << why_text << "\n";
    }

    void stopped(uint32_t line_offset, Status why) override {
        messages_ << name_ << ":" << lines_.at(line_offset).line
                  << ": compile stopped: the record could not be written (DOS error " << why.code << ")\n";
    }

    void report(std::ostream& err) const { err << messages_.str(); }
    void list_comments(bool on) { list_comments_ = on; }

    uint32_t jobs() const { return jobs_; }
    uint32_t skipped_lines() const { return skipped_; }
    // The job lines skipped (not comments, headings or blank lines).
    struct SkippedJobLine {
        uint32_t line;
        uint16_t number;
        std::string why;
    };
    const std::vector<SkippedJobLine>& skipped_job_lines() const { return skipped_job_lines_; }
    // Lines count from 1, so 0 can stand for a job no compiled line was reported for; LoadLog then
    // leaves the line out.
    uint32_t line_of_job(uint8_t job) const {
        auto it = job_line_.find(job);
        return it == job_line_.end() ? 0 : it->second;
    }

private:
    std::string name_;
    const std::string& text_;
    std::ostringstream messages_;
    uint32_t jobs_ = 0, skipped_ = 0;
    bool list_comments_ = true;
    std::map<uint8_t, uint32_t> job_line_;
    std::vector<SkippedJobLine> skipped_job_lines_;

protected:
    LineIndex lines_;  // of text_
};

// The same words as kemo's run log.
inline std::string fault_text(const RecordCheck& r) { return record_fault_text(r, format_instant(r.start)); }

// Looks up source lines in the CompileLog at the moment a record is refused, so the compile has to
// report its jobs to that log before the load starts.
class LoadLog : public LoadObserver {
public:
    LoadLog(const std::string& name, const CompileLog& compile) : name_(name), compile_(compile) {}

    void loaded(uint32_t, const RecordCheck&, uint32_t) override { ++scheduled_; }

    void skipped(uint32_t index, const RecordCheck& rec) override {
        // Returns before the count, so blank records never make a check fail.
        if (rec.fault == RecordFault::NotInUse) return;  // a blank record
        ++refused_;
        messages_ << name_ << ": record " << index + 1 << " (job " << rec.fields.job;
        // The key of the job map is one byte: without this test job 261 would be cast to 5 and
        // blamed on the line of job 5.
        if (rec.fields.job <= 255) {
            if (uint32_t line = compile_.line_of_job(uint8_t(rec.fields.job))) messages_ << ", line " << line;
        }
        messages_ << "): not scheduled: " << fault_text(rec) << "\n";
    }

    void partial(uint32_t index, uint32_t bytes) override {
        // A cut record is only reported; it does not raise refused_.
        messages_ << name_ << ": record " << index + 1 << " is cut short (" << bytes
                  << " bytes): the load ends there\n";
    }

    void report(std::ostream& err) const { err << messages_.str(); }
    uint32_t scheduled() const { return scheduled_; }
    uint32_t refused() const { return refused_; }

private:
    std::string name_;
    const CompileLog& compile_;
    std::ostringstream messages_;
    uint32_t scheduled_ = 0, refused_ = 0;
};

}  // namespace kemo::sched_tool
