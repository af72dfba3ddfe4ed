// kemo-sched: the schedule tool for users. It compiles, checks and plans
// schedules with the executive's own compiler, loader and delay list, run
// on a simulated PC whose drive C: is a private temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kemo::sched_tool {

// Runs one command line (without the program name); returns the exit code:
// 0 done, 1 a file could not be read or written, gave no schedule or
// scheduled no job, a check found something to report, or (export) some
// job was not exported exactly; 2 usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// --- helpers of the commands -------------------------------------------------

struct LocalTime {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The current local time; nothing outside 1980 to 2099.
std::optional<LocalTime> current_local_time();

// A second count since 1 January 1980 as the executive counts it (every
// fourth year from 1980 a leap year), as a date and a time of day.
LocalTime civil_of(uint32_t seconds);

// Whole files: nothing (false) when the file cannot be read (written); a
// directory is never read.
std::optional<std::string> read_file(const std::filesystem::path& p);
bool write_file(const std::filesystem::path& p, const std::string& data);

// Whether a file name ends in .IUS, in any case: a schedule source.
bool ends_with_ius(const std::string& name);

// "MM/DD/YYYY HH:MM:SS" or "YYYY-MM-DD HH:MM:SS" (NOW_FORMS) with a real
// date from 1980 to 2099.
constexpr char NOW_FORMS[] = "\"MM/DD/YYYY HH:MM:SS\" or \"YYYY-MM-DD HH:MM:SS\"";
std::optional<LocalTime> parse_now(const std::string& text);

// A second count since 1 January 1980 as the executive counts it (every
// fourth year from 1980 a leap year), as "MM/DD/YYYY HH:MM:SS".
std::string format_instant(uint32_t seconds);

// The moments of real time (seconds since 1970) at which the local clock
// shows `wall`, a second count of kemo's calendar: one; none in an hour
// that is skipped when the clocks go forward; two in an hour that is
// repeated when they go back.
std::vector<int64_t> real_moments(uint32_t wall);
// The local time of a moment as a second count of kemo's calendar; nothing
// outside 1980 to 2099.
std::optional<uint32_t> wall_of(int64_t real);
// The local times [from, to) of the next hour (or other span) that the
// local clock shows twice, within two years of `now`; nothing without one.
std::optional<std::pair<uint32_t, uint32_t>> next_repeated_hour(uint32_t now);

// Line (1-based) and column (1-based) of a byte offset, counting lines as an
// editor shows them: LF, CR LF or a lone CR ends a line.
struct LineCol {
    uint32_t line = 1, col = 1;
};
LineCol line_of(const std::string& text, uint32_t offset);

// line_of for many offsets of one text: the line starts are found once, so
// a lookup costs a search and the one line, not a scan from the start (a
// compile asks for every job line).
class LineIndex {
public:
    explicit LineIndex(const std::string& text);
    LineCol at(uint32_t offset) const;

private:
    const std::string& text_;
    std::vector<uint32_t> starts_;  // where each line begins, in order
};

}  // namespace kemo::sched_tool
