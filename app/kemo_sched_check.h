// kemo-sched check's warnings: what a schedule source makes kemo run
// differently from what its lines seem to say, without being an error that
// skips the line. Each warning names the source line it comes from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/kemo_sched_report.h"

namespace kemo::sched_tool {

class CheckLog : public CompileLog {
public:
    CheckLog(const std::string& name, const std::string& text) : CompileLog(name, text), name_(name), text_(text) {}

    void compiled(uint32_t line_offset, uint8_t job) override;
    void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                 uint8_t pos) override;
    // The time part and the command of an accepted line: the text dropped
    // after the time template, a space that sent the START time on, and a
    // command cut short.
    void accepted(uint32_t line_offset, uint8_t job, const TimeEdit& time, uint32_t command_at) override;

    // The commands of the compiled schedule (the bytes of KEMO.RTS): a
    // command without "+", and a program kemo could not start on this
    // machine. home: the host directory kemo would have as its home (H:).
    void check_commands(const std::string& records, const std::string& home);

    // What the whole text shows: a byte-order mark, tabs.
    void check_text();

    // Prints the warnings in line order.
    void report_warnings(std::ostream& err) const;

    uint32_t warnings() const { return uint32_t(warnings_.size()); }
    // Job lines skipped (not counting comments, headings and blank lines).
    uint32_t job_lines_skipped() const { return job_lines_skipped_; }

private:
    void warn(uint32_t offset, const std::string& text);

    std::string name_;
    const std::string& text_;
    std::multimap<uint32_t, std::string> warnings_;  // by line number
    uint32_t job_lines_skipped_ = 0;
    std::map<uint8_t, uint32_t> first_line_;  // job -> the line that first gave it
};

// Why kemo could not start the program of a command on this machine, or ""
// when it could: resolved as kemo resolves it, with drive H: the home
// directory, C: the root (unless drives maps it), the drives of
// KEMO_DRIVE_X settings, and a path beginning with "/" a host path.
// Why a file cannot be read ("Permission denied", "Is a directory").
std::string unreadable_reason(const std::string& path);

std::string program_problem(const std::string& command, const std::string& home,
                            const std::vector<std::pair<char, std::string>>& drives);

}  // namespace kemo::sched_tool
