/*
 * Compiles, checks and plans schedules by handing them to the executive's own code rather than
 * interpreting the format here. A command reads the user's file, sets up a Workbench, stages the
 * bytes under the file name the executive expects and calls SCHEDULE_MAKER, in that order; then it
 * fetches the compiled file or walks the delay list. The executive's calls take no workbench or
 * list as an argument, so they work on state shared between them. The later half converts between
 * kemo's second count, calendar dates and real time, and maps byte offsets to lines.
 */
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
#include <queue>
#include <tuple>
#include <vector>

#include "base/calendar.h"
#include "base/delay_list.h"
#include "base/delay_view.h"
#include "platform/sim/sim_pc.h"
#include "schedule/build_report.h"
#include "schedule/record_file.h"
#include "schedule/schedule_maker.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

namespace {

constexpr char USAGE[] =
    "usage: kemo-sched compile SOURCE OUTPUT\n"
    "       kemo-sched check [-v] [--now T] SOURCE\n"
    "       kemo-sched plan FILE [--now T] [--count N]\n"
    "       kemo-sched export FILE --systemd DIR | --kubernetes OUT --image IMAGE ...\n"
    "       kemo-sched [COMMAND] --help\n"
    "       kemo-sched --version\n";

// The exit codes described here are the ones the commands and usage_error return, so text and code
// have to change together.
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
    "usage: kemo-sched check [--now T] SOURCE\n\n"
    "Compiles SOURCE without writing anything, names the skipped lines, then\n"
    "names every compiled record that the loader would not schedule and why, and\n"
    "warns, with the line number, about a command cut at 79 characters, text\n"
    "dropped after the time template, a space between the START date and time,\n"
    "a command without \"+\", a program kemo could not start here (H: is the\n"
    "directory of SOURCE, C: is /), a date that rolls over into the next month,\n"
    "a job number given twice, a byte-order mark and tabs. Exit 0 only when\n"
    "there is nothing to report.\n"
    "  -v        also name the comment, heading and blank lines passed over\n"
    "  --now T   the moment of the load, \"MM/DD/YYYY HH:MM:SS\" or\n"
    "            \"YYYY-MM-DD HH:MM:SS\" (default: the current local time)\n";

constexpr char HELP_PLAN[] =
    "usage: kemo-sched plan FILE [--now T] [--count N]\n\n"
    "Loads the compiled schedule FILE (a FILE ending in .IUS is a source and is\n"
    "compiled first) as the executive would load it at that moment, runs the\n"
    "delay list forward and prints the next due instants, one a line:\n"
    "  MM/DD/YYYY HH:MM:SS job N\n"
    "  --now T     the moment of the load, \"MM/DD/YYYY HH:MM:SS\" or\n"
    "              \"YYYY-MM-DD HH:MM:SS\" (default: the current local time)\n"
    "  --count N   how many instants to print (default 20)\n";

// --- command line -------------------------------------------------------------

struct Args {
    std::string command;
    std::vector<std::string> files;
    // Optional, so that an option left out differs from one given an empty value: "--now=" stores
    // an empty string, which parse_now then refuses.
    std::optional<std::string> now;
    std::optional<std::string> count;
    bool help = false;
    bool version = false;
    bool verbose = false;  // check: name comment lines too
};

// Returns the exit code so that a caller can complain and leave in one statement.
int usage_error(std::ostream& err, const std::string& why) {
    err << "kemo-sched: " << why << "\n" << USAGE;
    return 2;
}

// Returns an empty string when the arguments parse, else the complaint.
std::string parse_args(const std::vector<std::string>& in, Args& a) {
    // Options may stand before, between or after the other words. The first plain word becomes the
    // command, later ones are files, and an option given twice keeps its last value.
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string& s = in[i];
        if (s == "--help" || s == "-h") {
            a.help = true;
        } else if (s == "--version" || s == "-V") {
            a.version = true;
        } else if (s == "--verbose" || s == "-v") {
            a.verbose = true;
        } else if (s == "--now" || s == "--count") {
            // The next word is taken as the value whatever it looks like: "--count --now" stores
            // "--now" as the count, which cmd_plan rejects as not a number.
            if (i + 1 >= in.size()) return "option " + s + " needs a value";
            (s == "--now" ? a.now : a.count) = in[++i];
        } else if (s.rfind("--now=", 0) == 0) {
            // 6 is the length of "--now=", as 8 is that of "--count=" below.
            a.now = s.substr(6);
        } else if (s.rfind("--count=", 0) == 0) {
            a.count = s.substr(8);
        } else if (s.size() > 1 && s[0] == '-') {
            // A lone "-" is too short for this test and is taken as a command or file name.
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
    // When nothing is returned, the message is already written and `code` holds the exit status: 2
    // for a bad --now, 1 for a clock out of range. The caller just returns it.
    if (a.now) {
        auto t = parse_now(*a.now);
        if (!t) {
            code = usage_error(err, std::string("--now wants ") + NOW_FORMS + " with a date from 1980 to 2099, not \"" +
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

// Skipped lines do not change the exit status here; only a file that cannot be read, staged,
// compiled or written does. cmd_check is the strict one.
int cmd_compile(const Args& a, std::ostream& err) {
    if (a.now || a.count) return usage_error(err, "compile takes no options");
    if (a.files.size() != 2) return usage_error(err, "compile needs SOURCE and OUTPUT");
    const std::string& source = a.files[0];
    const auto text = read_file(source);
    if (!text) {
        err << "kemo-sched: cannot read " << source << ": " << unreadable_reason(source) << "\n";
        return 1;
    }
    // A clock outside 1980 to 2099 does not stop a compile: the default LocalTime, 1 January 1980
    // at midnight, is used instead.
    const auto now = current_local_time().value_or(LocalTime{});
    Workbench bench(now);
    if (!bench.put(INP_FILE, *text)) {
        err << "kemo-sched: cannot stage " << source << " for the compile\n";
        return 1;
    }
    CompileLog log(source, *text);
    // The second observer, for the load, is null: this command reports on the compile alone.
    SCHEDULE_MAKER({&log, nullptr});
    const auto compiled = bench.get(SCH_FILE);
    // Printed before the result is tested, so the reason for a stopped compile is shown ahead of
    // the general failure message.
    log.report(err);
    if (!compiled) {
        err << "kemo-sched: " << source << " could not be compiled\n";
        return 1;
    }
    // write_file truncates, so OUTPUT is touched only once the compiled bytes are in hand; a
    // failed compile leaves an existing file as it was.
    if (!write_file(a.files[1], *compiled)) {
        err << "kemo-sched: cannot write " << a.files[1] << "\n";
        return 1;
    }
    // Job lines come from the log and records from the size of the file, so the two numbers need
    // not agree.
    err << "kemo-sched: " << log.jobs() << " job line(s) compiled, " << log.skipped_lines()
        << " line(s) skipped, " << compiled->size() / RECORD_SIZE << " record(s) written to " << a.files[1]
        << "\n";
    return 0;
}

// Compiles and loads in one SCHEDULE_MAKER call with an observer on each half, then adds the
// warnings on the commands. Nothing is written to the user's files.
int cmd_check(const Args& a, std::ostream& err) {
    if (a.count) return usage_error(err, "check takes no --count");
    if (a.files.size() != 1) return usage_error(err, "check needs SOURCE");
    int code = 0;
    const auto now = moment(a, err, code);
    if (!now) return code;
    const std::string& source = a.files[0];
    const auto text = read_file(source);
    if (!text) {
        err << "kemo-sched: cannot read " << source << ": " << unreadable_reason(source) << "\n";
        return 1;
    }
    Workbench bench(*now);
    if (!bench.put(INP_FILE, *text)) {
        err << "kemo-sched: cannot stage " << source << " for the check\n";
        return 1;
    }
    CheckLog compile(source, *text);
    // Has to be set before SCHEDULE_MAKER runs, because the log decides on each comment line as it
    // is reported, not when the messages are printed.
    compile.list_comments(a.verbose);
    compile.check_text();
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
    // Made absolute first because a bare "JOBS.IUS" has an empty parent path; this way it yields
    // the current directory. With `ec` a failure does not throw.
    const fs::path home = fs::absolute(fs::path(source), ec).parent_path();
    // Runs before report_warnings and before the summary, so that its findings are in both the
    // list and the count.
    compile.check_commands(*compiled, home.string());
    compile.report_warnings(err);
    err << "kemo-sched: " << compile.jobs() << " job line(s) compiled, " << compile.skipped_lines()
        << " line(s) skipped; " << load.scheduled() << " job(s) would be scheduled, " << load.refused()
        << " record(s) not; " << compile.warnings() << " warning(s)\n";
    if (load.scheduled() == 0) err << "kemo-sched: " << source << " schedules no job\n";
    // Only skipped job lines count against the source; comments, headings and blank lines do not.
    const bool clean = compile.warnings() == 0 && compile.job_lines_skipped() == 0 && load.refused() == 0;
    // A source holding nothing but comments is clean, yet schedules no job and so still gives 1.
    return clean && load.scheduled() != 0 ? 0 : 1;
}

// Runs the delay list forward and prints the next `count` due instants in
// the order kemo meets them on the local clock (see real_moments).
void print_plan(std::ostream& out, uint64_t count) {
    // One line of the plan still held back. The queue is ordered by real time, while the list
    // releases by local time, and the two orders differ where the clocks go back.
    struct Due {
        int64_t real;
        uint64_t order;  // release order among equal moments
        uint32_t wall;
        uint8_t job;
        // std::greater puts the smallest entry on top. A heap does not keep equal entries in
        // order, so `order` is needed to print jobs due at the same moment as they were released.
        bool operator>(const Due& o) const { return std::tie(real, order) > std::tie(o.real, o.order); }
    };
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> waiting;
    uint64_t order = 0, printed = 0;
    // An instant is printed once the releases have passed its local time by
    // more than any clock change (at most two hours): nothing released later
    // can come before it in real time.
    constexpr uint64_t SETTLED = 3 * 3600;
    // `frontier` is the local time the releases have reached. An instant at 10:00:00 stays back
    // while the next head is due at 13:00:00 or earlier, and is printed once it is due at
    // 13:00:01. The sum is 64 bits wide so that it cannot wrap near the top of the 32-bit count.
    auto print_settled = [&](uint64_t frontier) {
        while (printed < count && !waiting.empty() && uint64_t(waiting.top().wall) + SETTLED < frontier) {
            out << format_instant(waiting.top().wall) << " job " << unsigned(waiting.top().job) << "\n";
            waiting.pop();
            ++printed;
        }
    };
    // Ends when enough lines are printed, when the delay list is empty or when the 32-bit second
    // count runs out.
    for (;;) {
        if (printed >= count) break;
        // The head is due at the charge instant plus its delay; it is
        // released by the first run that sees one second more.
        const std::optional<int64_t> head = head_due();
        if (!head) break;
        const uint64_t due = uint64_t(*head);
        // due + 1 must still fit in 32 bits for the run below; at 0xFFFFFFFF it would wrap to 0.
        if (due >= 0xFFFFFFFFull) break;
        print_settled(due);
        if (printed >= count) break;
        // The list has to be run before the job queue is taken, since this run is what releases
        // the jobs due now.
        run_delay_list_to(uint32_t(due + 1));
        // Every released job is taken to end at once.
        const std::vector<int64_t> moments = real_moments(uint32_t(due));
        for (const uint8_t job : take_job_queue()) {
            // An instant in a skipped hour has no moments, so its jobs print nothing; one in a
            // repeated hour has two, and each job is listed twice.
            for (const int64_t real : moments) waiting.push({real, order++, uint32_t(due), job});
        }
    }
    // Nothing more will be released, so the largest frontier settles all that still waits, up to
    // `count`.
    print_settled(UINT64_MAX);
}

int cmd_plan(const Args& a, std::ostream& out, std::ostream& err) {
    if (a.files.size() != 1) return usage_error(err, "plan needs FILE");
    uint64_t count = 20;
    if (a.count) {
        const std::string& c = *a.count;
        const bool digits = std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        // An empty string passes all_of and needs its own test. Nine digits reach at most
        // 999,999,999, so stoull cannot overflow or throw.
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
    // The name alone decides: a .IUS file is staged as the source to be compiled, any other as the
    // finished schedule.
    if (!bench.put(ends_with_ius(file) ? INP_FILE : SCH_FILE, *data)) {
        err << "kemo-sched: cannot stage " << file << " for the plan\n";
        return 1;
    }
    // No observers are passed, so skipped lines and refused records go unmentioned in a plan;
    // check is the command that names them.
    SCHEDULE_MAKER();
    if (!schedule_usable()) {
        err << "kemo-sched: " << file << " gives no schedule\n";
        return 1;
    }
    // A usable schedule can still leave the delay list empty, and this gets its own message
    // instead of an empty plan with status 0.
    if (!head_due()) {
        err << "kemo-sched: " << file << " schedules no job\n";
        return 1;
    }
    print_plan(out, count);
    return 0;
}

}  // namespace

// The moments of real time at which the local clock shows `wall` (a second
// count of kemo's calendar): one; none in an hour that is skipped when the
// clocks go forward; two in an hour that is repeated when they go back.
// kemo follows the local clock across such a change (it loads its schedule
// again), so a due instant is met as often as the clock shows it. Beyond
// 2099, where kemo's calendar leaves the real one, the count is taken as is.
std::vector<int64_t> real_moments(uint32_t wall) {
    const LocalTime t = civil_of(wall);
    const int64_t naive = int64_t(wall) + 315532800;  // 1970 to 1980: 3,652 days
    // kemo counts 2100 as a leap year, the real calendar does not, so from 29 February 2100 mktime
    // would land on another day.
    if (t.year > 2099) return {naive};
    std::vector<int64_t> out;
    // Asks mktime for the time once as summer time and once as standard time. In a repeated hour
    // each answer is a different pass through the hour.
    for (const int dst : {1, 0}) {
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = dst;
        const std::time_t r = std::mktime(&tm);
        if (r == std::time_t(-1)) continue;
        std::tm back{};
        if (std::tm* p = std::localtime(&r)) back = *p;
        else continue;
        // mktime shifts a time that does not fit the flag instead of refusing it: noon in winter,
        // asked for as summer time, typically comes back as 11:00. Converting back and comparing
        // drops such answers, and in a skipped hour it drops both, which leaves the list empty.
        const bool shows = back.tm_year == t.year - 1900 && back.tm_mon == t.month - 1 && back.tm_mday == t.day &&
                           back.tm_hour == t.hour && back.tm_min == t.minute && back.tm_sec == t.second;
        // Both flags can lead to the same moment, which must be listed once or the plan would
        // print the job twice.
        if (shows && std::find(out.begin(), out.end(), int64_t(r)) == out.end()) out.push_back(int64_t(r));
    }
    // next_repeated_hour relies on the earliest moment being first.
    std::sort(out.begin(), out.end());
    return out;
}

// The way back from real_moments. In a repeated hour two moments an hour apart give the same
// count, so the result alone does not tell which pass it was.
std::optional<uint32_t> wall_of(int64_t real) {
    const std::time_t t = std::time_t(real);
    std::tm tm{};
    if (std::tm* p = std::localtime(&t)) tm = *p;
    else return std::nullopt;
    // Tested before the casts below, which would cut a year or a count outside kemo's range to a
    // wrong value.
    if (tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2099) return std::nullopt;
    const uint16_t day = WHOLE_DAYS(uint16_t(tm.tm_year + 1900), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday));
    // A leap second shows as 60 and is held at 59, so it cannot run into the next minute.
    return WHOLE_SECS(day, uint8_t(tm.tm_hour), uint8_t(tm.tm_min), uint8_t(std::min(tm.tm_sec, 59)));
}

// Looks for the change in two stages: hourly steps find the hour in which the clock falls back,
// then halving finds the second. A `now` that the clock never shows gives nothing.
std::optional<std::pair<uint32_t, uint32_t>> next_repeated_hour(uint32_t now) {
    const std::vector<int64_t> from = real_moments(now);
    // front() is the first pass, so a `now` inside a repeated hour still finds that same hour.
    if (from.empty()) return std::nullopt;
    // Hour by hour over two years: where the local clock gains less than an
    // hour in an hour, it went back.
    int64_t t = from.front();
    auto wall = [](int64_t r) { return wall_of(r); };
    for (int64_t step = 0; step < 2 * 366 * 24; ++step, t += 3600) {
        const auto a = wall(t), b = wall(t + 3600);
        if (!a || !b) return std::nullopt;
        // An ordinary hour gains 3600 and one where the clocks go forward gains more, such as
        // 7200. Going back by an hour gains 0, by half an hour 1800.
        if (int64_t(*b) - int64_t(*a) >= 3600) continue;
        // The second at which it goes back: the first whose wall time is
        // not one more than the one before.
        int64_t lo = t, hi = t + 3600;  // wall(lo) + (x - lo) holds at lo, fails by hi
        // Wall time runs evenly from t up to lo and no longer does at hi. Each round halves the
        // gap, so about twelve rounds bring 3600 seconds down to two neighbouring seconds.
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            const auto m = wall(mid);
            if (m && int64_t(*m) - int64_t(*a) == mid - t) lo = mid;
            else hi = mid;
        }
        const auto back = wall(hi), before = wall(lo);
        if (!back || !before) return std::nullopt;
        // If the clock goes from 02:59:59 back to 02:00:00, hi shows 02:00:00 and lo shows
        // 02:59:59, which gives the span from 02:00:00 up to but not including 03:00:00.
        return std::make_pair(*back, *before + 1);
    }
    return std::nullopt;
}

// --- files ----------------------------------------------------------------------

std::optional<std::string> read_file(const fs::path& p) {
    std::error_code ec;
    // Tested first because some platforms let a stream open a directory. A missing path is no
    // directory and fails at the open below.
    if (fs::is_directory(p, ec)) return std::nullopt;
    // Binary mode keeps CR LF pairs and every other byte as stored; line offsets and compiled
    // records both depend on exact bytes.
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
    // Closed before the test because buffered data may only reach the disk now; a failure in the
    // destructor, such as a full disk, would go unnoticed.
    out.close();
    return bool(out);
}

bool ends_with_ius(const std::string& name) {
    // For a shorter name size() - 4 would wrap to a huge position and substr would throw.
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    // toupper is undefined for negative values, which a plain char above 127 may have, hence the
    // cast.
    for (char& c : tail) c = char(std::toupper(static_cast<unsigned char>(c)));
    return tail == ".IUS";
}

std::optional<LocalTime> current_local_time() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime returns a pointer to storage that a later call overwrites, so the fields are
    // copied at once.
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
    // export has options of its own that parse_args would refuse, so it is sent off before the
    // parse, without its own name.
    if (!args.empty() && args[0] == "export") return run_export({args.begin() + 1, args.end()}, out, err);
    Args a;
    const std::string bad = parse_args(args, a);
    if (!bad.empty()) return usage_error(err, bad);
    // Version comes before help, and both before the command is looked at, so neither needs a
    // command or files.
    if (a.version) {
        out << "kemo-sched " << MY_VER << "\n";
        return 0;
    }
    // Help for a command that does not exist is a usage error rather than the general help.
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
    // MM/DD/YYYY HH:MM:SS, as kemo writes dates, or YYYY-MM-DD HH:MM:SS (ISO
    // 8601, also with a "T" between date and time), as the run log does.
    static constexpr char dos_shape[] = "dd/dd/dddd dd:dd:dd";
    static constexpr char iso_shape[] = "dddd-dd-dd dd:dd:dd";
    auto fits = [&](const char* shape) {
        // Both shapes are 19 characters long, so one length serves for both, and checking it first
        // keeps the indexing below in range.
        if (text.size() != sizeof dos_shape - 1) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            const bool digit = text[i] >= '0' && text[i] <= '9';
            // Compares addresses, not text: it holds because fits is called with the iso_shape
            // array itself. Position 10 lies between date and time.
            const bool iso_t = shape == iso_shape && i == 10 && text[i] == 'T';
            if (shape[i] == 'd' ? !digit : text[i] != shape[i] && !iso_t) return false;
        }
        return true;
    };
    const bool iso = fits(iso_shape);
    if (!iso && !fits(dos_shape)) return std::nullopt;
    // fits has already shown that these positions hold digits, so stoi cannot throw.
    auto num = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
    LocalTime t;
    const int month = iso ? num(5, 2) : num(0, 2), day = iso ? num(8, 2) : num(3, 2);
    const int year = iso ? num(0, 4) : num(6, 4);
    // The time starts at position 11 in both forms; only the date fields move.
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // The month is checked before it is used as an index into days_in.
    if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1) return std::nullopt;
    static constexpr int days_in[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // days_in allows 29 days in February and the second test takes that back in common years.
    // Dividing by 4 is enough from 1980 to 2099, because 2000 was a leap year.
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
    // The first 366 days belong to the leap year. Day 1460 leaves 1094, which is two whole years
    // past 1981 and 364 days: 31 December 1983.
    if (days >= 366) {
        days -= 366;
        year += 1 + days / 365;
        days %= 365;
        leap = false;
    }
    // Steps down from December to the first month that does not begin after the day, with
    // HD_TAB[month - 1] as the days before it in a common year. Day 59 of a leap year lies before
    // March, which begins at 60, so it falls in February and becomes the 29th.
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

// Scans the text for a single offset. LineIndex::at has to give the same answer, so a change to
// how lines or columns are counted belongs in both.
LineCol line_of(const std::string& text, uint32_t offset) {
    const SourcePlace at = place_in(text, offset);
    return LineCol{at.line, at.col};
}

LineIndex::LineIndex(const std::string& text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR followed by LF is passed over, so the pair starts one line, after the LF. For "a",
        // CR, LF, "b", CR, "c" the starts are 0, 3 and 5.
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) starts_.push_back(uint32_t(i + 1));
    }
}

LineCol LineIndex::at(uint32_t offset) const {
    // An offset past the end is taken as the end of the text, which keeps the loop below inside
    // it.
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
