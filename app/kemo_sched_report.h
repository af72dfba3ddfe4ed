// kemo-sched's diagnostics: observers of the executive's compiler and
// loader that name every skipped line and every record the loader refuses.
#pragma once

#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "app/kemo_sched_tool.h"
#include "schedule/compiler.h"
#include "schedule/loader.h"

namespace kemo::sched_tool {

inline std::string show_char(uint8_t c) {
    switch (c) {
        case '\r': return "CR";
        case '\n': return "LF";
        case '\t': return "TAB";
        case ' ': return "space";
        case 0x1B: return "ESC";
        default: break;
    }
    if (c < 0x20 || c >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", c);
        return hex;
    }
    return std::string("'") + char(c) + "'";
}

class CompileLog : public CompileObserver {
public:
    CompileLog(const std::string& name, const std::string& text) : name_(name), text_(text), lines_(text) {}

    void compiled(uint32_t line_offset, uint8_t job) override {
        ++jobs_;
        job_line_[job] = lines_.at(line_offset).line;
    }

    void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                 uint8_t pos) override {
        (void)pos;
        ++skipped_;
        std::ostringstream m;
        switch (why) {
            case LineSkip::NotJobLine: m << "not a job line"; break;
            case LineSkip::JobOutOfRange: m << "job number " << number << " out of range"; break;
            case LineSkip::TimeRejected:
                m << "job " << number << ": time part rejected at column " << lines_.at(at).col
                  << " on character " << show_char(ch);
                break;
            case LineSkip::SourceEnded: m << "job " << number << ": source ended in the time part"; break;
        }
        messages_ << name_ << ":" << lines_.at(line_offset).line << ": skipped: " << m.str() << "\n";
    }

    void stopped(uint32_t line_offset, Status why) override {
        messages_ << name_ << ":" << lines_.at(line_offset).line
                  << ": compile stopped: the record could not be written (DOS error " << why.code << ")\n";
    }

    void report(std::ostream& err) const { err << messages_.str(); }

    uint32_t jobs() const { return jobs_; }
    uint32_t skipped_lines() const { return skipped_; }
    uint32_t line_of_job(uint8_t job) const {
        auto it = job_line_.find(job);
        return it == job_line_.end() ? 0 : it->second;
    }

private:
    std::string name_;
    const std::string& text_;
    std::ostringstream messages_;
    uint32_t jobs_ = 0, skipped_ = 0;
    std::map<uint8_t, uint32_t> job_line_;

protected:
    LineIndex lines_;  // of text_
};

inline std::string fault_text(const RecordCheck& r) {
    const TimeFields& f = r.fields;
    std::ostringstream m;
    switch (r.fault) {
        case RecordFault::None:
        case RecordFault::NotInUse: break;
        case RecordFault::JobNumber: m << "job number " << f.job << " above 255"; break;
        case RecordFault::Month: m << "month " << f.month << " above 12"; break;
        case RecordFault::Day: m << "day " << f.day << " above 31"; break;
        case RecordFault::MonthZero: m << "month 0 with a day or a year"; break;
        case RecordFault::YearHigh: m << "year " << f.year << " above 2115"; break;
        case RecordFault::YearLow: m << "year " << (f.year <= 99 ? f.year + 1900 : f.year) << " before 1980"; break;
        case RecordFault::Hour: m << "hour " << f.hour << " above 23"; break;
        case RecordFault::Minute: m << "minute " << f.minute << " above 59"; break;
        case RecordFault::Second: m << "second " << f.second << " above 59"; break;
        case RecordFault::Duplicate: m << "job " << f.job << " already loaded from an earlier record"; break;
        case RecordFault::PastOnce:
            m << "start " << format_instant(r.start) << " has passed and there is no period";
            break;
    }
    return m.str();
}

class LoadLog : public LoadObserver {
public:
    LoadLog(const std::string& name, const CompileLog& compile) : name_(name), compile_(compile) {}

    void loaded(uint32_t, const RecordCheck&, uint32_t) override { ++scheduled_; }

    void skipped(uint32_t index, const RecordCheck& rec) override {
        if (rec.fault == RecordFault::NotInUse) return;  // a blank record
        ++refused_;
        messages_ << name_ << ": record " << index + 1 << " (job " << rec.fields.job;
        if (rec.fields.job <= 255) {
            if (uint32_t line = compile_.line_of_job(uint8_t(rec.fields.job))) messages_ << ", line " << line;
        }
        messages_ << "): not scheduled: " << fault_text(rec) << "\n";
    }

    void partial(uint32_t index, uint32_t bytes) override {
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
