// kemo-sched export --systemd: a service and a timer per job. The timer's
// OnCalendar= expressions, pinned to the schedule's zone, say exactly the
// instants plan lists where a short list of calendar patterns can; for any
// other period they say a finer grid that holds every instant, and the
// service's ExecCondition= lets only the job's own instants through. Both
// hold after a late install and after the manager restarts.
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "app/kemo_sched_export.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

namespace {

// At most this many patterns per job: a period whose instants need more
// runs on a finer grid that fewer patterns say, with a condition (grid_of).
constexpr size_t MAX_PATTERNS = 24;

// One field of a calendar pattern: every value ("*"), one value (step 0),
// or start, start + step, ... up to the field's largest value.
struct Field {
    // -1 stands for every value, whatever step says.
    int start = -1;
    int step = 0;
    // Set when a restriction leaves no value at all. text() does not look at it and would print
    // such a field as 0, so not_before drops patterns that hold one.
    bool empty = false;

    static Field any() { return {}; }
    static Field exactly(int v) { return {v, 0, false}; }
    static Field from(int v, int step) { return {v, step, false}; }

    bool contains(int v) const {
        if (empty) return false;
        if (start < 0) return true;
        if (step == 0) return v == start;
        return v >= start && (v - start) % step == 0;
    }
    // The values of the field that are at least x (x above the smallest).
    Field at_least(int x, int largest) const {
        // Rounds x up to the next value of the series. For 5, 20, 35, 50 and x = 21 this is 5 +
        // (16 + 14) / 15 * 15 = 35, which keeps the step; x = 51 gives 65, above 59, so nothing is
        // left.
        if (empty) return *this;
        if (start < 0) return from(x, 1);
        if (start >= x) return *this;
        if (step == 0) return {0, 0, true};
        const int v = start + (x - start + step - 1) / step * step;
        if (v > largest) return {0, 0, true};
        return from(v, step);
    }
    // Narrows the field to v, or to nothing when v is not one of its values.
    Field only(int v) const { return contains(v) ? exactly(v) : Field{0, 0, true}; }

    // systemd refuses a repetition whose second value lies beyond the
    // field's largest: that is one value.
    std::string text(int width, int largest) const {
        if (start < 0) return "*";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*d", width, start);
        std::string t = buf;
        // With step 15 and largest 59, a start of 35 gives "35/15" but 50 gives plain "50".
        if (step != 0 && start + step <= largest) t += "/" + std::to_string(step);
        return t;
    }
};

struct Pattern {
    // Applies together with the date fields: an instant must match both.
    int weekday = -1;  // 0 Sunday; -1 every day
    Field year, month, day, hour, minute, second;

    // The fields must all match at once, so a single empty one means the pattern matches no
    // instant.
    bool empty() const {
        return year.empty || month.empty || day.empty || hour.empty || minute.empty || second.empty;
    }
    std::string text() const {
        static const char* const names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        std::string t = weekday >= 0 ? std::string(names[weekday]) + " " : std::string();
        return t + year.text(4, 2199) + "-" + month.text(2, 12) + "-" + day.text(2, 31) + " " + hour.text(2, 23) +
               ":" + minute.text(2, 59) + ":" + second.text(2, 59);
    }
};

// The patterns of every instant t with t = start (mod period), for a
// period that divides a minute, an hour, a day or a week.
std::optional<std::vector<Pattern>> repeating(uint32_t start, uint32_t period) {
    // units are the spans after which a calendar field begins afresh; below is the size of one
    // step of the leading field in each: second, minute, hour, weekday. The period must not be 0
    // here, and calendar_expressions handles that case before it calls.
    static constexpr uint32_t units[4] = {60, 3600, 86400, 604800};
    static constexpr uint32_t below[4] = {1, 60, 3600, 86400};
    int level = -1;
    for (int i = 0; i < 4 && level < 0; ++i)
        if (units[i] % period == 0) level = i;
    // No unit fits a period such as 11 seconds, two days or two weeks, and the caller falls back
    // to OnUnitActiveSec=.
    if (level < 0) return std::nullopt;
    // After cycle seconds the fields below the leading one repeat, so each instant within a cycle
    // needs its own pattern. A period of 90 divides an hour: the cycle is lcm(90, 60) = 180 and
    // there are 2 patterns, minutes 00/3 at second 00 and minutes 01/3 at second 30 for a start on
    // the hour. A period of 432 would need 10800 / 432 = 25 and is turned down.
    const uint64_t cycle = std::lcm(uint64_t(period), uint64_t(below[level]));
    const uint64_t count = cycle / period;
    if (count > MAX_PATTERNS) return std::nullopt;
    // Positions inside the unit; weeks are counted from the epoch, a Tuesday.
    const uint32_t position = start % units[level];
    std::vector<Pattern> out;
    for (uint64_t j = 0; j < count; ++j) {
        // Reducing the position by the period first gives the earliest instant in the unit, so the
        // series covers the whole unit and not just the part after start. The result stays below
        // cycle, which divides the unit, so lead is in range for its field.
        const uint32_t o = uint32_t(position % period + j * period);
        const int lead = int(o / below[level]);
        const int lead_step = int(cycle / below[level]);
        const uint32_t rest = o % below[level];
        const int span = int(units[level] / below[level]);
        // When the cycle fills the unit, the leading field takes a single value: a period of 3600
        // gives one fixed minute.
        const Field lead_field = lead_step >= span ? Field::exactly(lead) : Field::from(lead, lead_step);
        Pattern p;
        switch (level) {
            case 0: p.second = lead_field; break;
            case 1:
                p.minute = lead_field;
                p.second = Field::exactly(int(rest));
                break;
            case 2:
                p.hour = lead_field;
                p.minute = Field::exactly(int(rest / 60));
                p.second = Field::exactly(int(rest % 60));
                break;
            default:
                // lead is the number of days since a Tuesday, so 5 gives (2 + 5) % 7 = 0, Sunday.
                // No weekday step is needed: a period that divides a week but not a day has the
                // factor 7, which makes the cycle a full week.
                p.weekday = (2 + lead) % 7;
                p.hour = Field::exactly(int(rest / 3600));
                p.minute = Field::exactly(int(rest / 60 % 60));
                p.second = Field::exactly(int(rest % 60));
                break;
        }
        out.push_back(p);
    }
    return out;
}

// The patterns restricted to instants at or after `from`.
std::vector<Pattern> not_before(const std::vector<Pattern>& base, uint32_t from, uint32_t period) {
    // Cuts the time from `from` on into pieces that each fit one pattern: the rest of the minute,
    // hour, day, month and year, then all later years. An hourly job from 2024-05-17 09:20:00
    // gives 2024-05-17 09:20:00, 2024-05-17 10/1:20:00, 2024-05-18/1 *:20:00, 2024-06/1-* *:20:00
    // and 2025/1-*-* *:20:00. The pieces do not overlap, and one base pattern yields at most six.
    const Civil f = civil(from);
    std::vector<Pattern> out;
    auto add = [&](Pattern p) {
        if (!p.empty()) out.push_back(p);
    };
    // `from` must itself be a due instant. If less than a period has passed since midnight, no
    // earlier one falls on that day, so the day can be taken whole and needs no pieces of its own.
    const bool first_of_day = from % 86400 < period;
    for (const Pattern& b : base) {
        int day_from = f.day;
        // A pattern for another weekday has no instant on the first day, so its pieces for that
        // day are left out.
        if (!first_of_day && (b.weekday < 0 || b.weekday == f.weekday)) {
            Pattern same_day = b;
            same_day.year = Field::exactly(f.year);
            same_day.month = Field::exactly(f.month);
            same_day.day = Field::exactly(f.day);
            Pattern p = same_day;
            p.hour = b.hour.only(f.hour);
            p.minute = b.minute.only(f.minute);
            p.second = b.second.at_least(f.second, 59);
            add(p);
            p = same_day;
            p.hour = b.hour.only(f.hour);
            // At minute 59 nothing is left of the hour. Without the guard an unrestricted minute
            // would become 60, which is no valid value; hour 23 is guarded below for the same
            // reason.
            p.minute = f.minute < 59 ? b.minute.at_least(f.minute + 1, 59) : Field{0, 0, true};
            add(p);
            p = same_day;
            p.hour = f.hour < 23 ? b.hour.at_least(f.hour + 1, 23) : Field{0, 0, true};
            add(p);
        }
        if (!first_of_day) day_from = f.day + 1;
        int month_from = f.month + 1;
        // A range that begins on the 1st is the whole month, so it joins the month piece. When
        // day_from lies past the end of the month, neither branch applies and the next month takes
        // over.
        if (day_from == 1) {
            month_from = f.month;
        } else if (day_from <= month_days(f.year, f.month)) {
            Pattern p = b;
            p.year = Field::exactly(f.year);
            p.month = Field::exactly(f.month);
            p.day = Field::from(day_from, 1);
            add(p);
        }
        int year_from = f.year + 1;
        // January likewise joins the year piece, and after December month_from is 13 and adds
        // nothing. A daily job that starts on 1 January therefore needs just one pattern.
        if (month_from == 1) {
            year_from = f.year;
        } else if (month_from <= 12) {
            Pattern p = b;
            p.year = Field::exactly(f.year);
            p.month = Field::from(month_from, 1);
            add(p);
        }
        Pattern p = b;
        p.year = Field::from(year_from, 1);
        add(p);
    }
    return out;
}

// Fixes each date and time field to get a pattern that matches once. It serves jobs that run once
// and the first run of jobs repeated by OnUnitActiveSec=.
Pattern instant(uint32_t t) {
    const Civil c = civil(t);
    Pattern p;
    p.year = Field::exactly(c.year);
    p.month = Field::exactly(c.month);
    p.day = Field::exactly(c.day);
    p.hour = Field::exactly(c.hour);
    p.minute = Field::exactly(c.minute);
    p.second = Field::exactly(c.second);
    return p;
}

// A word of a unit file in double quotes: systemd's C escapes, "%%" for a
// percent sign (a specifier otherwise) and, where `dollar`, "$$" for "$"
// (a variable otherwise).
std::string quoted(const std::string& s, bool dollar) {
    std::string q = "\"";
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\t': q += "\\t"; break;
            case '%': q += "%%"; break;
            case '$': q += dollar ? "$$" : "$"; break;
            default:
                if (u < 0x20 || u >= 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", u);
                    q += hex;
                } else {
                    q += c;
                }
        }
    }
    return q + "\"";
}

// For WorkingDirectory=, which takes the rest of the line as one path: quotes would become part of
// it, so only the percent sign is escaped.
std::string percent_escaped(const std::string& s) {
    std::string t;
    for (const char c : s) t += c == '%' ? std::string("%%") : std::string(1, c);
    return t;
}

// systemd refuses an executable path with a space, a quote, "\", "$" and
// other special characters; such a program is started through the shell,
// which passes its path and arguments on unchanged.
bool plain_executable(const std::string& path) {
    return path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
           std::string::npos;
}

// Why systemd would drop an Environment= assignment, or "".
std::string env_name_problem(const std::string& assignment) {
    const size_t eq = assignment.find('=');
    const std::string name = assignment.substr(0, eq);
    const bool chars = !name.empty() &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                           std::string::npos &&
                       !(name[0] >= '0' && name[0] <= '9');
    if (eq == std::string::npos || !chars)
        return "systemd refuses the environment variable name \"" + name +
               "\" (letters, digits and \"_\", not first a digit)";
    return {};
}

std::string service_text(const ExportSchedule& s, const ExportJob& job, const SystemdOptions& o,
                         const std::string& condition) {
    std::ostringstream u;
    u << "# KEMO job " << unsigned(job.number) << ", written by kemo-sched export.\n"
      << "[Unit]\nDescription=KEMO job " << unsigned(job.number) << "\n"
      << "# The timer may start the job every second: no start limit.\nStartLimitIntervalSec=0\n\n[Service]\n"
      << "# Type=exec: RuntimeMaxSec= does not act on oneshot services.\nType=exec\n";
    if (!condition.empty()) {
        u << "# Only the timer's instants that lie a whole number of periods from the\n"
             "# start run the job; the others are skipped as a failed condition.\n"
          << "ExecCondition=/bin/sh -c " << quoted(condition, true) << "\n";
    }
    u << "ExecStart=";
    const std::vector<std::string>& argv = job.command.argv;
    if (!plain_executable(argv[0])) {
        u << "/bin/sh -c " << quoted("exec \"$0\" \"$@\"", true) << " ";
    }
    for (size_t i = 0; i < argv.size(); ++i) u << (i ? " " : "") << quoted(argv[i], true);
    u << "\nWorkingDirectory=" << percent_escaped(job.command.directory) << "\n";
    if (!o.user && s.run_as) {
        u << "User=" << s.run_as->user << "\nGroup=" << s.run_as->group << "\n";
    }
    u << "# The run-time limit (" << describe_seconds(job.duration)
      << "): the whole job ends, as with KEMO_OVERRUN=job: SIGTERM to every\n"
         "# process of it, SIGKILL two seconds later.\n"
      << "RuntimeMaxSec=" << std::max<uint32_t>(job.duration, 1) << "\nKillMode=control-group\nTimeoutStopSec=2s\n";
    if (o.user) {
        u << "# Programs may not change the clock: a user's service lacks CAP_SYS_TIME, and\n"
             "# ProtectClock= would need user namespaces in a user manager.\n";
    } else {
        u << "# Programs may not change the clock.\nProtectClock=yes\n";
    }
    u << "# The environment kemo gives the job.\n";
    for (const std::string& e : s.environment) u << "Environment=" << quoted(e, false) << "\n";
    return u.str();
}

std::string timer_text(const ExportSchedule& s, const ExportJob& job, const std::vector<std::string>& calendar,
                       uint32_t grid) {
    const std::string zone = s.zone.name.empty() ? std::string("local time") : s.zone.name;
    std::ostringstream u;
    u << "# Timer of KEMO job " << unsigned(job.number) << ", written by kemo-sched export.\n"
      << "[Unit]\nDescription=Timer of KEMO job " << unsigned(job.number) << "\n\n[Timer]\n";
    if (job.period == 0) {
        u << "# The job runs once, " << format_instant(job.start) << " " << zone << ".\n";
    } else if (grid == job.period) {
        u << "# Every " << describe_seconds(job.period) << " from " << format_instant(job.start) << ", " << zone
          << ".\n";
    } else {
        u << "# Every " << describe_seconds(job.period) << " from " << format_instant(job.start) << ", " << zone
          << ". No calendar\n# pattern says this period: the timer fires every " << describe_seconds(grid)
          << " on the period's grid, and\n# the service's ExecCondition= lets only the job's own instants run it.\n";
    }
    const std::string suffix = s.zone.name.empty() ? std::string() : " " + s.zone.name;
    for (const std::string& c : calendar) u << "OnCalendar=" << c << suffix << "\n";
    u << "# To the millisecond, as kemo starts a job in its due second.\n"
         "AccuracySec=1ms\nRandomizedDelaySec=0\n"
         "# Instants missed while the machine was down are not made up, as in kemo.\nPersistent=false\n"
         "# A timer never starts its service while the service still runs: an instant\n"
         "# that comes during a run passes, as KEMO never queues a job twice.\n"
      << "Unit=" << job_name(s.instance, job.number) << ".service\n\n[Install]\nWantedBy=timers.target\n";
    return u.str();
}

// The largest grid that holds every instant of the job and that a short
// list of calendar patterns can say: the period itself where it can, else
// its greatest common divisor with a week, a day, an hour or a minute.
std::optional<std::pair<uint32_t, std::vector<Pattern>>> grid_of(const ExportJob& job, uint32_t now) {
    if (job.period == 0) return std::make_pair(uint32_t(0), std::vector<Pattern>{instant(job.start)});
    for (const uint32_t unit : {0u, 604800u, 86400u, 3600u, 60u}) {
        const uint32_t g = unit == 0 ? job.period : std::gcd(job.period, unit);
        const auto base = repeating(job.start, g);
        if (!base) continue;
        return std::make_pair(g, job.start > now ? not_before(*base, job.start, g) : *base);
    }
    return std::nullopt;
}

// Whether the job is due at a local time in [from, to).
bool due_within(const ExportJob& job, uint32_t from, uint32_t to) {
    if (job.period == 0) return job.start >= from && job.start < to;
    uint64_t at = job.start;
    if (at < from) at += (uint64_t(from) - at + job.period - 1) / job.period * job.period;
    return at < to;
}

std::string readme_text(const ExportSchedule& s, const SystemdOptions& o, const std::vector<std::string>& timers) {
    std::error_code ec;
    const std::string dir = fs::absolute(o.directory, ec).lexically_normal().string();
    const std::string ctl = o.user ? "systemctl --user" : "systemctl";
    std::string names;
    for (const std::string& t : timers) names += " " + t;
    std::ostringstream r;
    r << "KEMO jobs as systemd " << (o.user ? "user " : "") << "timers, written by kemo-sched export.\n\n"
      << "Each job N has " << job_name(s.instance, 0).substr(0, job_name(s.instance, 0).size() - 1)
      << "N.service (the job) and .timer (when it is due).\n\n";
    if (timers.empty()) {
        r << "No job was exported.\n";
        return r.str();
    }
    r << "Install and start (" << (o.user ? "as the user" : "as root") << "):\n"
      << "  " << ctl << " link " << dir << "/*.service " << dir << "/*.timer\n"
      << "  " << ctl << " enable --now" << names << "\n\n"
      << "Verify:\n"
      << "  systemd-analyze " << (o.user ? "--user " : "") << "verify " << dir << "/*.service " << dir
      << "/*.timer\n"
      << "  " << ctl << " list-timers '" << job_name(s.instance, 0).substr(0, job_name(s.instance, 0).size() - 1)
      << "*'\n"
      << "  journalctl " << (o.user ? "--user " : "") << "-u '"
      << job_name(s.instance, 0).substr(0, job_name(s.instance, 0).size() - 1) << "*'\n\n"
      << "Remove:\n"
      << "  " << ctl << " disable --now" << names << "\n"
      << "  " << ctl << " daemon-reload\n\n"
      << "After a new export into this directory run the install commands again;\n"
      << "units of jobs no longer exported are removed from it (disable them first).\n";
    return r.str();
}

// Units of this instance's jobs in the directory: job number -> file names.
std::map<unsigned, std::vector<std::string>> units_in(const std::string& directory, const std::string& instance) {
    const std::string prefix = job_name(instance, 0).substr(0, job_name(instance, 0).size() - 1);
    std::map<unsigned, std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(directory, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dot = rest.find('.');
        const std::string digits = rest.substr(0, dot);
        const std::string kind = dot == std::string::npos ? std::string() : rest.substr(dot);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (kind != ".service" && kind != ".timer") continue;
        out[unsigned(std::stoul(digits))].push_back(name);
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> calendar_expressions(const ExportJob& job, uint32_t now) {
    const auto grid = grid_of(job, now);
    if (!grid) return std::nullopt;
    std::vector<std::string> out;
    for (const Pattern& p : grid->second) out.push_back(p.text());
    return out;
}

std::string due_condition_script(const ExportJob& job, const std::string& zone) {
    // kemo counts every day as 86,400 seconds of local time from 1 January
    // 1980: the local date and time read as UTC give that count, shifted by
    // the 3,652 days from 1970.
    const uint64_t start = uint64_t(job.start) + 315532800u;
    const std::string tz = zone.empty() ? std::string() : "TZ=:" + zone + " ";
    // The second it runs in: the timer fires at whole seconds, and this runs
    // within that second. (TRIGGER_TIMER_REALTIME_USEC cannot say it: a
    // service keeps the trigger time of its first start while it is loaded.)
    return "t=$(/bin/date +%s) || exit 1; "
           "w=$(TZ=UTC0 /bin/date -d \"$(" + tz + "/bin/date -d @$t '+%Y-%m-%d %H:%M:%S')\" +%s) || exit 1; "
           "d=$((w - " + std::to_string(start) + ")); "
           "[ \"$d\" -ge 0 ] && [ $((d % " + std::to_string(job.period) + ")) -eq 0 ]";
}

bool export_systemd(const ExportSchedule& s, const SystemdOptions& o, std::vector<JobVerdict>& verdicts,
                    std::ostream& err) {
    std::error_code ec;
    fs::create_directories(o.directory, ec);
    if (!fs::is_directory(o.directory, ec)) {
        err << "kemo-sched: cannot make the directory " << o.directory << "\n";
        for (const ExportJob& job : s.jobs)
            verdicts.push_back({job.number, Verdict::NotExported, "its units could not be written"});
        return false;
    }
    std::string env_problem;
    for (const std::string& e : s.environment)
        if (env_problem.empty()) env_problem = env_name_problem(e);
    const std::map<unsigned, std::vector<std::string>> before = units_in(o.directory, s.instance);
    std::set<unsigned> written;
    const auto repeated = next_repeated_hour(s.now);
    std::vector<std::string> timers;
    bool ok = true;
    const fs::path dir(o.directory);
    for (const ExportJob& job : s.jobs) {
        if (!job.command.ok) {
            verdicts.push_back({job.number, Verdict::NotExported, job.command.why});
            continue;
        }
        if (!env_problem.empty()) {
            verdicts.push_back({job.number, Verdict::NotExported, env_problem});
            continue;
        }
        const auto grid = grid_of(job, s.now);
        if (!grid) {  // a minute's grid always fits; kept for safety
            verdicts.push_back({job.number, Verdict::NotExported, "no calendar grid holds its instants"});
            continue;
        }
        std::vector<std::string> calendar;
        for (const Pattern& p : grid->second) calendar.push_back(p.text());
        const bool conditioned = job.period != 0 && grid->first != job.period;
        const std::string name = job_name(s.instance, job.number);
        const std::string condition = conditioned ? due_condition_script(job, s.zone.name) : std::string();
        if (!write_file(dir / (name + ".service"), service_text(s, job, o, condition)) ||
            !write_file(dir / (name + ".timer"), timer_text(s, job, calendar, grid->first))) {
            err << "kemo-sched: cannot write " << (dir / name).string() << ".service or .timer\n";
            verdicts.push_back({job.number, Verdict::NotExported, "its units could not be written"});
            ok = false;
            continue;
        }
        written.insert(job.number);
        timers.push_back(name + ".timer");
        if (s.zone.name.empty()) {
            verdicts.push_back({job.number, Verdict::Inexact,
                                s.zone.why + ": the timer follows the zone of the machine that runs it"});
        } else if (repeated && due_within(job, repeated->first, repeated->second)) {
            verdicts.push_back({job.number, Verdict::Inexact,
                                "in the hour the clocks go back (" + format_instant(repeated->first) + " to " +
                                    format_instant(repeated->second).substr(11) +
                                    " comes twice) systemd runs its instants once, kemo a second time"});
        } else {
            verdicts.push_back({job.number, Verdict::Exact, {}});
        }
    }
    // Units of jobs this export no longer writes would go on running the old
    // commands: they are removed, and the operator is told to disable them.
    for (const auto& [number, files] : before) {
        if (written.count(number)) continue;
        std::string list;
        for (const std::string& f : files) {
            fs::remove(dir / f, ec);
            list += (list.empty() ? "" : ", ") + f;
        }
        err << "kemo-sched: removed " << list << " of job " << number
            << ", no longer exported; where installed, run: " << (o.user ? "systemctl --user" : "systemctl")
            << " disable --now " << job_name(s.instance, number) << ".timer\n";
    }
    if (!write_file(dir / "README", readme_text(s, o, timers))) {
        err << "kemo-sched: cannot write " << (dir / "README").string() << "\n";
        ok = false;
    }
    return ok;
}

}  // namespace kemo::sched_tool
