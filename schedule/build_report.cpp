#include "schedule/build_report.h"

#include <cstdio>
#include <sstream>

#include "platform/dos/clock.h"

namespace kemo {

std::string show_char(uint8_t c) {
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

std::string line_skip_text(LineSkip why, uint16_t number, uint32_t column, uint8_t ch) {
    std::ostringstream m;
    switch (why) {
        case LineSkip::NotJobLine: m << "not a job line"; break;
        case LineSkip::JobOutOfRange: m << "job number " << number << " out of range"; break;
        case LineSkip::TimeRejected:
            m << "job " << number << ": time part rejected at column " << column << " on character "
              << show_char(ch);
            break;
        case LineSkip::SourceEnded: m << "job " << number << ": source ended in the time part"; break;
    }
    return m.str();
}

std::string record_fault_text(const RecordCheck& r, const std::string& start_text) {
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
        case RecordFault::PastOnce: m << "start " << start_text << " has passed and there is no period"; break;
    }
    return m.str();
}

std::string instant_text(uint32_t seconds) {
    const CivilTime t = civil_from_micros(LocalMicros(seconds) * 1'000'000);
    char text[32];
    std::snprintf(text, sizeof text, "%02u/%02u/%04u %02u:%02u:%02u", unsigned(t.month), unsigned(t.day),
                  unsigned(t.year), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    return text;
}

SourcePlace place_in(const std::string& text, uint32_t offset) {
    SourcePlace at;
    const size_t end = offset < text.size() ? offset : text.size();
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++at.line;
            at.col = 1;
        } else if (c != '\r') {
            ++at.col;
        }
    }
    return at;
}

void BuildReport::compiled(uint32_t line_offset, uint8_t job) { job_lines_.emplace_back(job, line_offset); }

void BuildReport::skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                          uint8_t pos) {
    (void)pos;
    // Comments, headings and blank lines are no job line.
    if (why == LineSkip::NotJobLine) return;
    skips_.push_back(Skip{line_offset, at, why, number, ch});
}

void BuildReport::skipped(uint32_t index, const RecordCheck& rec) {
    if (rec.fault == RecordFault::NotInUse) return;  // a blank record
    refusals_.push_back(Refusal{index, rec.fields.job, record_fault_text(rec, instant_text(rec.start))});
}

void BuildReport::partial(uint32_t index, uint32_t bytes) {
    refusals_.push_back(Refusal{index, 0,
                                "cut short (" + std::to_string(bytes) + " bytes): the load ends there"});
}

void BuildReport::begin_load(const char* file) {
    load_file_ = file;
    refusals_.clear();
    // The records come from a compiled file: no line of this build's
    // source wrote them.
    job_lines_.clear();
}

std::vector<std::string> BuildReport::messages() const {
    std::vector<std::string> out;
    for (const Skip& s : skips_) {
        const uint32_t line = place_in(text_, s.line_offset).line;
        const uint32_t column = place_in(text_, s.at).col;
        out.push_back(source_file_ + ":" + std::to_string(line) +
                      ": skipped: " + line_skip_text(s.why, s.number, column, s.ch));
    }
    for (const Refusal& r : refusals_) {
        std::string m = load_file_ + ": record " + std::to_string(r.index + 1);
        if (r.job != 0) {
            m += " (job " + std::to_string(r.job);
            for (auto it = job_lines_.rbegin(); it != job_lines_.rend(); ++it)
                if (it->first == r.job) {
                    m += ", line " + std::to_string(place_in(text_, it->second).line);
                    break;
                }
            m += ")";
        }
        out.push_back(m + (r.job != 0 ? ": not scheduled: " : " is ") + r.why);
    }
    return out;
}

}  // namespace kemo
