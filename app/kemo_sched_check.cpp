/*
 * Collects warnings about schedule lines that compile but run differently from how they read, and
 * works out whether a command's program could start on this machine. During the compile CheckLog
 * receives the callbacks compiled, accepted and skipped and files each warning in warnings_ under
 * its source line. check_commands works on the finished records, so it has to follow the compile,
 * which gives it the line of each job; it passes the commands to program_problem. check_text needs
 * nothing but the source text. report_warnings prints what has been filed so far and therefore
 * belongs last.
 */
#include "app/kemo_sched_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/dos/file_layer.h"
#include "platform/host/host_settings.h"
#include "platform/host/process_spawn.h"
#include "schedule/record_file.h"

namespace kemo::sched_tool {

namespace {

constexpr uint32_t COMMAND_CHARS = COMMAND_PART - 1;  // what a command holds
constexpr size_t SHOWN = COMMAND_CHARS;                // characters quoted in a warning

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// A piece of source quoted in a warning: line ends and control characters
// named, long pieces cut with "...".
std::string source_text(const std::string& piece) {
    std::string q = "\"";
    for (size_t i = 0; i < piece.size() && i < SHOWN; ++i) {
        // Without the cast a byte from 0x80 up could be a negative char, fall below 0x20 and be
        // written as a control character; as it is, such bytes are quoted unchanged.
        const unsigned char c = static_cast<unsigned char>(piece[i]);
        if (c == '\r') q += "\\r";
        else if (c == '\n') q += "\\n";
        else if (c == '\t') q += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            q += hex;
        } else {
            q += char(c);
        }
    }
    // SHOWN counts characters of the source, not of the quoted form: an escape such as \x1B counts
    // as one. A piece of exactly SHOWN characters gets no dots.
    if (piece.size() > SHOWN) q += "...";
    return q + "\"";
}

// What follows a space that left the START part looks like a time of day:
// after spaces and commas, one or two digits and a ":".
bool looks_like_time(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
    // Counting stops at three digits, so a longer number fails the range test below: " 8:30" and
    // ",08:30" look like a time, " 123:" does not.
    size_t digits = 0;
    while (at < text.size() && digits < 3 && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
    return digits >= 1 && digits <= 2 && at < text.size() && text[at] == ':';
}

// The text from at up to the next space, ">" or line end; empty when at already stands on one of
// them.
std::string first_word(const std::string& text, size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '>' && !is_line_end(text[end])) ++end;
    return text.substr(at, end - at);
}

}  // namespace

// Files a warning under the line that holds the offset. Warnings of one line keep the order they
// were filed in, because a multimap inserts behind equal keys.
void CheckLog::warn(uint32_t offset, const std::string& text) {
    warnings_.emplace(lines_.at(offset).line, text);
}

void CheckLog::compiled(uint32_t line_offset, uint8_t job) {
    CompileLog::compiled(line_offset, job);
    const uint32_t line = line_of(text_, line_offset).line;
    // emplace leaves an existing entry alone, so a third line for the same job is still compared
    // with the first one, not with the second.
    const auto [it, first] = first_line_.emplace(job, line);
    if (!first)
        warn(line_offset, "job " + std::to_string(job) + " is given again (first on line " +
                              std::to_string(it->second) + "); this later line wins over the fields it gives");
}

void CheckLog::check_text() {
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0)
        warnings_.emplace(1, "the file begins with a byte-order mark (UTF-8); kemo reads it as text, so the "
                             "first line is no job line; save the file without it");
    uint32_t line = 1;
    // Set by the first tab of a line and cleared at its end, so a line full of tabs gives one
    // warning.
    bool told = false;
    for (size_t i = 0; i < text_.size(); ++i) {
        const char c = text_[i];
        if (c == '\t' && !told) {
            warnings_.emplace(line, "a tab on this line: kemo takes only spaces between the fields (a tab in "
                                    "the time part skips the line); write spaces");
            told = true;
        }
        // "\r\n" counts as one line end, at its "\n"; a "\r" without a "\n" behind it counts by
        // itself, also as the last character of the text.
        if (c == '\n' || (c == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
            ++line;
            told = false;
        }
    }
}

std::string unreadable_reason(const std::string& path) {
    std::error_code ec;
    // On POSIX systems opening a directory for reading can succeed and only the read fails, so
    // directories are recognised before fopen is tried.
    if (std::filesystem::is_directory(path, ec)) return "Is a directory";
    // Cleared so that an error left by an earlier call is not reported as this one's; EIO stands
    // in when fopen fails without setting errno.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno ? errno : EIO);
    std::fclose(f);
    // Opening works, so what remains is a failure while the contents were read.
    return "read error";
}

void CheckLog::skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch, uint8_t pos) {
    CompileLog::skipped(line_offset, why, number, at, ch, pos);
    if (why != LineSkip::NotJobLine) ++job_lines_skipped_;
}

// Three separate checks of one line, each able to file its own warning. The command check stands
// last because it returns as soon as it finds nothing cut.
void CheckLog::accepted(uint32_t line_offset, uint8_t job, const TimeEdit& time, uint32_t command_at) {
    const std::string job_is = "job " + std::to_string(job) + ": ";

    if (time.start_left_by_space != 0 && looks_like_time(text_, time.start_left_by_space)) {
        warn(line_offset, job_is + "the space before " + source_text(first_word(text_, time.start_left_by_space)) +
                              " moved that time into DURATION or PERIOD; write the START date and time "
                              "with a \",\" between them (MM/DD/YYYY,hh:mm:ss)");
    }

    // The walk passed the whole template without a ">": what came after the
    // last digit place, up to the ">", was thrown away.
    if (time.discarded_from != 0 && command_at > time.discarded_from) {
        // The ">" stands at command_at - 1, so the dropped piece ends just before it: with
        // discarded_from 20 and command_at 26 it is the five characters 20 to 24. If they are all
        // spaces, nothing is reported.
        const std::string dropped = text_.substr(time.discarded_from, command_at - 1 - time.discarded_from);
        if (dropped.find_first_not_of(' ') != std::string::npos) {
            std::string where;
            // The ">" may stand on a later line than the job number; the lines in between were
            // then swallowed too, and the warning says so.
            const uint32_t end_line = lines_.at(command_at - 1).line;
            if (end_line != lines_.at(line_offset).line) {
                where = " (the lines up to the \">\" on line " + std::to_string(end_line) + " with it)";
            }
            warn(line_offset, job_is + "text after the last place of the time template is dropped: " +
                                  source_text(dropped) + where);
        }
    }

    // The command: at most 79 characters up to the line end; a line that
    // runs on is cut, the 80th character dropped, and what follows is read
    // as a line of its own.
    const size_t left = command_at <= text_.size() ? text_.size() - command_at : 0;
    // One character more than fits is examined. A line end among these 80 shows that the command
    // fits; 80 characters without one show that it was cut.
    const size_t span = std::min<size_t>(left, COMMAND_CHARS + 1);
    const std::string head = text_.substr(command_at, span);
    if (std::any_of(head.begin(), head.end(), is_line_end) || span == 0) return;
    // A last line without a line end is read whole.
    if (span <= COMMAND_CHARS) return;
    // With 100 characters of command on the line, 79 are kept, the 80th is dropped and the
    // remaining 20 are collected here as the text that is read as another line.
    size_t rest_end = command_at + span;
    while (rest_end < text_.size() && !is_line_end(text_[rest_end])) ++rest_end;
    std::string rest = text_.substr(command_at + span, rest_end - command_at - span);
    std::string message = job_is + "command cut at 79 characters; " + source_text(head.substr(COMMAND_CHARS)) +
                          " (its 80th character) is dropped";
    // If only spaces remain, find_first_not_of returns npos; min turns that into the whole length,
    // the rest becomes empty and is not mentioned.
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
    if (!rest.empty()) message += " and " + source_text(rest) + " is read as another line";
    warn(line_offset, message);
}

// Follows the steps of a start and returns at the first obstacle: the split, the drive, the
// directory, the path, then the file itself. The file layer is built anew in each call, so the
// drive and directory of one command do not carry over to the next.
std::string program_problem(const std::string& command, const std::string& home,
                            const std::vector<std::pair<char, std::string>>& drives) {
    // The dispatcher's split: the program path is the text before the first
    // space, or the text in the double quotes it begins with; its "+" parts
    // the directory to make current from the program.
    // A path in double quotes (followed by a space or the end) may hold
    // spaces.
    std::string text = command.substr(0, std::min(command.find('\r'), size_t(COMMAND_CHARS)));
    // From "C:/TOOLS+RUN.SH -v" this takes "C:/TOOLS+RUN.SH", which the "+" then parts into
    // directory C:/TOOLS and program RUN.SH.
    std::string path = text.substr(0, text.find(' '));
    if (!text.empty() && text[0] == '"') {
        const size_t close = text.find('"', 1);
        // If the quote is never closed, or a character other than a space follows the closing one,
        // path stays the text before the first space, with its quote.
        if (close != std::string::npos && (close + 1 == text.size() || text[close + 1] == ' '))
            path = text.substr(1, close - 1);
    }
    const size_t plus = path.find('+');
    if (plus == std::string::npos) {
        if (text.find_first_not_of(' ') == std::string::npos) return "there is no command; kemo cannot start it";
        return "the command " + source_text(path) +
               " has no \"+\" between its directory and its program; kemo cannot start it as meant";
    }
    const std::string directory = path.substr(0, plus);
    const std::string program = path.substr(plus + 1);
    if (program.empty()) return "the command " + source_text(path) + " names no program after its \"+\"";

    DosFileLayer files;
    files.map_drive('H', home);
    bool root_mapped = false;
    for (const auto& [letter, root] : drives) root_mapped = root_mapped || letter == 'C';
    if (!root_mapped) files.map_drive('C', "/");
    // H: is passed over here, so a drive setting for that letter cannot replace the home
    // directory.
    for (const auto& [letter, root] : drives)
        if (letter != 'H') files.map_drive(letter, root);
    // Drives are numbered from A = 0, which makes H 7. It is current unless the directory part
    // names another drive.
    files.select_drive(uint8_t('H' - 'A'));

    if (!directory.empty()) {
        if (directory.size() > 1 && directory[1] == ':') {
            const char d = char(std::toupper(static_cast<unsigned char>(directory[0])));
            if (d < 'A' || d > 'Z') return "the directory " + source_text(directory) + " has no valid drive";
            files.select_drive(uint8_t(d - 'A'));
        }
        // This has to precede resolve, which looks the program up from the drive and directory
        // that are current in files.
        if (!files.set_directory(directory)) {
            return "the directory " + source_text(directory) + " does not exist on this machine";
        }
    }
    const Result<std::string> host = files.resolve(program);
    if (!host) return "the program " + source_text(program) + " lies in a directory that does not exist";
    std::error_code ec;
    // The error_code form does not throw. A path whose state cannot be determined gives none and
    // is reported as a file that does not exist.
    const auto kind = std::filesystem::status(host.value, ec).type();
    uint16_t error = DOS_OK;
    if (kind == std::filesystem::file_type::not_found || kind == std::filesystem::file_type::none) {
        error = DOS_FILE_NOT_FOUND;
    } else if (kind == std::filesystem::file_type::directory) {
        error = DOS_ACCESS_DENIED;
    } else {
        error = program_load_error(host.value);
    }
    const std::string named = "the program " + source_text(program) + " (" + host.value + ")";
    switch (error) {
        case DOS_OK: return {};
        case DOS_FILE_NOT_FOUND: return named + " does not exist";
        case DOS_PATH_NOT_FOUND: return named + " lies in a directory that does not exist";
        case DOS_ACCESS_DENIED: return named + " is a directory or not executable";
        case DOS_BAD_FORMAT: return named + " is neither a program nor a script beginning with \"#!\"";
        default: return named + " cannot be started (DOS error " + std::to_string(error) + ")";
    }
}

void CheckLog::check_commands(const std::string& records, const std::string& home) {
    const std::vector<std::pair<char, std::string>> drives = read_settings(process_environment()).drives;
    // Goes record by record; a remainder shorter than RECORD_SIZE at the end is not examined.
    for (size_t at = 0; at + RECORD_SIZE <= records.size(); at += RECORD_SIZE) {
        const auto* rec = reinterpret_cast<const uint8_t*>(records.data() + at);
        const RecordCheck r = CHECK_RECORD(rec);
        if (r.fault == RecordFault::NotInUse || r.fields.job == 0 || r.fields.job > MAX_JOB) continue;
        const uint32_t line = line_of_job(uint8_t(r.fields.job));
        if (line == 0) continue;  // a record no line of the source wrote
        const TimeFields& f = r.fields;
        // A year up to 99 counts from 1900: 95 becomes 1995, while 1995 stays as it is.
        const uint32_t year = f.year <= 99 ? f.year + 1900u : f.year;
        if (r.fault == RecordFault::None && f.month >= 1 && f.month <= 12 && f.day >= 1) {
            // The table gives February 29 days and the line below lowers that to 28 outside leap
            // years: 02/30/2025 is two days over and runs on 03/02/2025. The month was tested
            // above because it indexes this table.
            static const uint8_t DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            // Every fourth year is a leap year, as the executive counts.
            const uint32_t length = f.month == 2 && year % 4 != 0 ? 28u : DAYS[f.month - 1];
            if (f.day > length) {
                char written[32];
                std::snprintf(written, sizeof written, "%02u/%02u/%04u", unsigned(f.month), unsigned(f.day),
                              unsigned(year));
                warnings_.emplace(line, "job " + std::to_string(f.job) + ": " + written +
                                            " is no date: the day counts on into the next month, so it runs on " +
                                            format_instant(r.start).substr(0, 10));
            }
        }
        const std::string problem =
            program_problem(records.substr(at + TIME_PART, COMMAND_PART), home, drives);
        // Independent of the date check, so one record can add both warnings to its line.
        if (!problem.empty()) warnings_.emplace(line, "job " + std::to_string(r.fields.job) + ": " + problem);
    }
}

void CheckLog::report_warnings(std::ostream& err) const {
    for (const auto& [line, text] : warnings_) err << name_ << ":" << line << ": warning: " << text << "\n";
}

}  // namespace kemo::sched_tool
