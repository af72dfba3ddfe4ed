#include "app/kemo_sched_tool.h"

#include "app/kemo_sched_export.h"
#include "app/kemo_sched_check.h"
#include "app/kemo_sched_report.h"
#include "app/kemo_sched_workbench.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "base/calendar.h"
#include "base/delay_list.h"
#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "schedule/record_file.h"
#include "schedule/schedule_maker.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

namespace {

constexpr char USAGE[] =
    "usage: kemo-sched compile SOURCE OUTPUT\n"
    "       kemo-sched check [--now \"MM/DD/YYYY HH:MM:SS\"] SOURCE\n"
    "       kemo-sched plan FILE [--now \"MM/DD/YYYY HH:MM:SS\"] [--count N]\n"
    "       kemo-sched export FILE --systemd DIR | --kubernetes OUT --image IMAGE ...\n"
    "       kemo-sched [COMMAND] --help\n"
    "       kemo-sched --version\n";

constexpr char HELP_MAIN[] =
    "kemo-sched: compile, check, plan and export KEMO job schedules with the\n"
    "executive's own compiler, loader and delay list.\n\n"
    "  compile SOURCE OUTPUT   write the compiled schedule of SOURCE to OUTPUT\n"
    "  check SOURCE            report skipped lines, records that would not run and\n"
    "                          what would run differently from what a line seems to say\n"
    "  plan FILE               list the next due instants of a schedule\n"
    "  export FILE             write the jobs as systemd timers or Kubernetes CronJobs\n\n"
    "Run 'kemo-sched COMMAND --help' for the options of a command.\n"
    "Exit status: 0 done, 1 a file could not be read or written, the check found\n"
    "something to report, nothing would be scheduled or (export) a job was not\n"
    "exported exactly, 2 usage error.\n";

constexpr char HELP_COMPILE[] =
    "usage: kemo-sched compile SOURCE OUTPUT\n\n"
    "Compiles the schedule source SOURCE and writes to OUTPUT exactly the bytes\n"
    "the executive's compile writes (140-byte records, record n for job n).\n"
    "SOURCE is left where it is. Skipped lines are named on standard error with\n"
    "their line number and the reason, followed by a one-line summary.\n";

constexpr char HELP_CHECK[] =
    "usage: kemo-sched check [--now \"MM/DD/YYYY HH:MM:SS\"] SOURCE\n\n"
    "Compiles SOURCE without writing anything, names the skipped lines, then\n"
    "names every compiled record that the loader would not schedule and why, and\n"
    "warns, with the line number, about a command cut at 79 characters, text\n"
    "dropped after the time template, a space between the START date and time,\n"
    "a command without \"+\", and a program kemo could not start here (H: is the\n"
    "directory of SOURCE, C: is /). Exit 0 only when there is nothing to report.\n"
    "  --now T   the moment of the load (default: the current local time)\n";

constexpr char HELP_PLAN[] =
    "usage: kemo-sched plan FILE [--now \"MM/DD/YYYY HH:MM:SS\"] [--count N]\n\n"
    "Loads the compiled schedule FILE (a FILE ending in .IUS is a source and is\n"
    "compiled first) as the executive would load it at that moment, runs the\n"
    "delay list forward and prints the next due instants, one a line:\n"
    "  MM/DD/YYYY HH:MM:SS job N\n"
    "  --now T     the moment of the load (default: the current local time)\n"
    "  --count N   how many instants to print (default 20)\n";

// --- command line -------------------------------------------------------------

struct Args {
    std::string command;
    std::vector<std::string> files;
    std::optional<std::string> now;
    std::optional<std::string> count;
    bool help = false;
    bool version = false;
};

int usage_error(std::ostream& err, const std::string& why) {
    err << "kemo-sched: " << why << "\n" << USAGE;
    return 2;
}

// Returns an empty string when the arguments parse, else the complaint.
std::string parse_args(const std::vector<std::string>& in, Args& a) {
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string& s = in[i];
        if (s == "--help" || s == "-h") {
            a.help = true;
        } else if (s == "--version" || s == "-V") {
            a.version = true;
        } else if (s == "--now" || s == "--count") {
            if (i + 1 >= in.size()) return "option " + s + " needs a value";
            (s == "--now" ? a.now : a.count) = in[++i];
        } else if (s.rfind("--now=", 0) == 0) {
            a.now = s.substr(6);
        } else if (s.rfind("--count=", 0) == 0) {
            a.count = s.substr(8);
        } else if (s.size() > 1 && s[0] == '-') {
            return "unknown option " + s;
        } else if (a.command.empty()) {
            a.command = s;
        } else {
            a.files.push_back(s);
        }
    }
    return {};
}

// --- commands -------------------------------------------------------------------

// The moment of the load: --now, or the current local time.
std::optional<LocalTime> moment(const Args& a, std::ostream& err, int& code) {
    if (a.now) {
        auto t = parse_now(*a.now);
        if (!t) {
            code = usage_error(err, "--now wants \"MM/DD/YYYY HH:MM:SS\" with a date from 1980 to 2099, not \"" +
                                        *a.now + "\"");
        }
        return t;
    }
    auto t = current_local_time();
    if (!t) {
        err << "kemo-sched: the current local time lies outside 1980 to 2099; give --now\n";
        code = 1;
    }
    return t;
}

int cmd_compile(const Args& a, std::ostream& err) {
    if (a.now || a.count) return usage_error(err, "compile takes no options");
    if (a.files.size() != 2) return usage_error(err, "compile needs SOURCE and OUTPUT");
    const std::string& source = a.files[0];
    const auto text = read_file(source);
    if (!text) {
        err << "kemo-sched: cannot read " << source << "\n";
        return 1;
    }
    const auto now = current_local_time().value_or(LocalTime{});
    Workbench bench(now);
    if (!bench.put(INP_FILE, *text)) {
        err << "kemo-sched: cannot stage " << source << " for the compile\n";
        return 1;
    }
    CompileLog log(source, *text);
    SCHEDULE_MAKER({&log, nullptr});
    const auto compiled = bench.get(SCH_FILE);
    log.report(err);
    if (!compiled) {
        err << "kemo-sched: " << source << " could not be compiled\n";
        return 1;
    }
    if (!write_file(a.files[1], *compiled)) {
        err << "kemo-sched: cannot write " << a.files[1] << "\n";
        return 1;
    }
    err << "kemo-sched: " << log.jobs() << " job line(s) compiled, " << log.skipped_lines()
        << " line(s) skipped, " << compiled->size() / RECORD_SIZE << " record(s) written to " << a.files[1]
        << "\n";
    return 0;
}

int cmd_check(const Args& a, std::ostream& err) {
    if (a.count) return usage_error(err, "check takes no --count");
    if (a.files.size() != 1) return usage_error(err, "check needs SOURCE");
    int code = 0;
    const auto now = moment(a, err, code);
    if (!now) return code;
    const std::string& source = a.files[0];
    const auto text = read_file(source);
    if (!text) {
        err << "kemo-sched: cannot read " << source << "\n";
        return 1;
    }
    Workbench bench(*now);
    if (!bench.put(INP_FILE, *text)) {
        err << "kemo-sched: cannot stage " << source << " for the check\n";
        return 1;
    }
    CheckLog compile(source, *text);
    LoadLog load(source, compile);
    SCHEDULE_MAKER({&compile, &load});
    compile.report(err);
    const auto compiled = bench.get(SCH_FILE);
    if (!compiled) {
        err << "kemo-sched: " << source << " could not be compiled\n";
        return 1;
    }
    load.report(err);
    // The source is taken to lie in kemo's home directory, drive H:.
    std::error_code ec;
    const fs::path home = fs::absolute(fs::path(source), ec).parent_path();
    compile.check_commands(*compiled, home.string());
    compile.report_warnings(err);
    err << "kemo-sched: " << compile.jobs() << " job line(s) compiled, " << compile.skipped_lines()
        << " line(s) skipped; " << load.scheduled() << " job(s) would be scheduled, " << load.refused()
        << " record(s) not; " << compile.warnings() << " warning(s)\n";
    if (load.scheduled() == 0) err << "kemo-sched: " << source << " schedules no job\n";
    const bool clean = compile.warnings() == 0 && compile.job_lines_skipped() == 0 && load.refused() == 0;
    return clean && load.scheduled() != 0 ? 0 : 1;
}

// Makes the delay manager's next run see exactly `second` as the present.
void advance_clock_to(uint32_t second) {
    const uint64_t need = uint64_t(second) * TICKS_PER_SEC_NUM;
    const uint64_t frac = STATE.FRAC_SEC;
    const uint64_t ticks = need > frac ? (need - frac + TICKS_PER_SEC_DEN - 1) / TICKS_PER_SEC_DEN : 0;
    STATE.REALTIME = ticks & REALTIME_MASK;
}

// Runs the delay list forward and prints the next `count` due instants.
void print_plan(std::ostream& out, uint64_t count) {
    uint64_t printed = 0;
    while (printed < count && STATE.DLYHEAD != 0) {
        // The head is due at the charge instant plus its delay; it is
        // released by the first run that sees one second more.
        const uint64_t due = uint64_t(STATE.DOSTIME) - int64_t(STATE.REMAIN) + STATE.JOB[STATE.DLYHEAD].DELAY;
        if (due >= 0xFFFFFFFFull) break;
        advance_clock_to(uint32_t(due + 1));
        tb_set(TB_DLYBUSY);
        DELAY_MGR();
        // Every released job is taken to end at once.
        for (uint8_t job = STATE.JOBHEAD; job != 0 && printed < count;) {
            out << format_instant(uint32_t(due)) << " job " << unsigned(job) << "\n";
            ++printed;
            job = STATE.JOB[job].ELINK;
        }
        for (uint8_t job = STATE.JOBHEAD; job != 0;) {
            const uint8_t next = STATE.JOB[job].ELINK;
            STATE.JOB[job].ELINK = 0;
            STATE.JOB[job].FLAGS.fetch_and(uint8_t(~JF_QUEUED));
            job = next;
        }
        STATE.JOBHEAD = STATE.JOBTAIL = 0;
    }
}

int cmd_plan(const Args& a, std::ostream& out, std::ostream& err) {
    if (a.files.size() != 1) return usage_error(err, "plan needs FILE");
    uint64_t count = 20;
    if (a.count) {
        const std::string& c = *a.count;
        const bool digits = std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (c.empty() || c.size() > 9 || !digits) {
            return usage_error(err, "--count wants a whole number, not \"" + c + "\"");
        }
        count = std::stoull(c);
    }
    int code = 0;
    const auto now = moment(a, err, code);
    if (!now) return code;
    const std::string& file = a.files[0];
    const auto data = read_file(file);
    if (!data) {
        err << "kemo-sched: cannot read " << file << "\n";
        return 1;
    }
    Workbench bench(*now);
    if (!bench.put(ends_with_ius(file) ? INP_FILE : SCH_FILE, *data)) {
        err << "kemo-sched: cannot stage " << file << " for the plan\n";
        return 1;
    }
    SCHEDULE_MAKER();
    if (tb_test(TB_MENU)) {
        err << "kemo-sched: " << file << " gives no schedule\n";
        return 1;
    }
    if (STATE.DLYHEAD == 0) {
        err << "kemo-sched: " << file << " schedules no job\n";
        return 1;
    }
    print_plan(out, count);
    return 0;
}

}  // namespace

// --- files ----------------------------------------------------------------------

std::optional<std::string> read_file(const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

bool write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), std::streamsize(data.size()));
    out.close();
    return bool(out);
}

bool ends_with_ius(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = char(std::toupper(static_cast<unsigned char>(c)));
    return tail == ".IUS";
}

std::optional<LocalTime> current_local_time() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (std::tm* p = std::localtime(&t)) tm = *p;
    else return std::nullopt;
    LocalTime now;
    now.year = uint16_t(tm.tm_year + 1900);
    now.month = uint8_t(tm.tm_mon + 1);
    now.day = uint8_t(tm.tm_mday);
    now.hour = uint8_t(tm.tm_hour);
    now.minute = uint8_t(tm.tm_min);
    now.second = uint8_t(std::min(tm.tm_sec, 59));
    if (now.year < 1980 || now.year > 2099) return std::nullopt;
    return now;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty() && args[0] == "export") return run_export({args.begin() + 1, args.end()}, out, err);
    Args a;
    const std::string bad = parse_args(args, a);
    if (!bad.empty()) return usage_error(err, bad);
    if (a.version) {
        out << "kemo-sched " << MY_VER << "\n";
        return 0;
    }
    if (a.help) {
        if (a.command.empty()) out << HELP_MAIN << "\n" << USAGE;
        else if (a.command == "compile") out << HELP_COMPILE;
        else if (a.command == "check") out << HELP_CHECK;
        else if (a.command == "plan") out << HELP_PLAN;
        else if (a.command == "export") out << HELP_EXPORT;
        else return usage_error(err, "unknown command " + a.command);
        return 0;
    }
    if (a.command.empty()) return usage_error(err, "no command given");
    if (a.command == "compile") return cmd_compile(a, err);
    if (a.command == "check") return cmd_check(a, err);
    if (a.command == "plan") return cmd_plan(a, out, err);
    return usage_error(err, "unknown command " + a.command);
}

std::optional<LocalTime> parse_now(const std::string& text) {
    // MM/DD/YYYY HH:MM:SS
    static constexpr char shape[] = "dd/dd/dddd dd:dd:dd";
    if (text.size() != sizeof shape - 1) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    LocalTime t;
    const int month = num(0, 2), day = num(3, 2), year = num(6, 4);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int days_in[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > days_in[month - 1] || (month == 2 && day == 29 && year % 4 != 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    t.year = uint16_t(year);
    t.month = uint8_t(month);
    t.day = uint8_t(day);
    t.hour = uint8_t(hour);
    t.minute = uint8_t(minute);
    t.second = uint8_t(second);
    return t;
}

LocalTime civil_of(uint32_t seconds) {
    uint32_t days = seconds / 86400;
    const uint32_t of_day = seconds % 86400;
    // Four-year cycles from 1980, each beginning with a leap year.
    uint32_t year = 1980 + 4 * (days / 1461);
    days %= 1461;
    bool leap = true;
    if (days >= 366) {
        days -= 366;
        year += 1 + days / 365;
        days %= 365;
        leap = false;
    }
    int month = 12;
    while (month > 1 && days < HD_TAB[month - 1] + ((leap && month > 2) ? 1u : 0u)) --month;
    const uint32_t day = days - HD_TAB[month - 1] - ((leap && month > 2) ? 1 : 0) + 1;
    LocalTime t;
    t.year = uint16_t(year);
    t.month = uint8_t(month);
    t.day = uint8_t(day);
    t.hour = uint8_t(of_day / 3600);
    t.minute = uint8_t(of_day / 60 % 60);
    t.second = uint8_t(of_day % 60);
    return t;
}

std::string format_instant(uint32_t seconds) {
    const LocalTime t = civil_of(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02u/%02u/%04u %02u:%02u:%02u", unsigned(t.month), unsigned(t.day),
                  unsigned(t.year), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    return text;
}

LineCol line_of(const std::string& text, uint32_t offset) {
    LineCol at;
    const size_t end = std::min<size_t>(offset, text.size());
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

LineIndex::LineIndex(const std::string& text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) starts_.push_back(uint32_t(i + 1));
    }
}

LineCol LineIndex::at(uint32_t offset) const {
    const size_t end = std::min<size_t>(offset, text_.size());
    // The last line start at or before end; a line end at end - 1 begins
    // the next line exactly at end, as line_of counts it.
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), uint32_t(end));
    const size_t line = size_t(it - starts_.begin());  // starts_[0] == 0, so at least 1
    LineCol at;
    at.line = uint32_t(line);
    for (size_t i = starts_[line - 1]; i < end; ++i)
        if (text_[i] != '\r') ++at.col;
    return at;
}

}  // namespace kemo::sched_tool
