/*
 * Turns a schedule into systemd units or a Kubernetes YAML file and reports on err how each job
 * fared. run_export checks the options, settles the moment, user, environment and zone, then
 * stages the file on a Workbench and runs SCHEDULE_MAKER with two observers: CheckLog follows the
 * source lines, ExportLoad the records. Times come from the loader's checks, first due instants
 * from the delay list and commands from the compiled bytes; together they fill an ExportSchedule
 * that one of the two exporters writes. Verdicts on skipped lines, refused records and exported
 * jobs meet in one list, which decides the exit status.
 */
#include "app/kemo_sched_export.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/kemo_sched_check.h"
#include "app/kemo_sched_report.h"
#include "app/kemo_sched_workbench.h"
#include "base/calendar.h"
#include "base/delay_view.h"
#include "platform/host/host_settings.h"
#include "platform/host/user_identity.h"
#include "schedule/record_file.h"
#include "schedule/schedule_maker.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

// The first line must keep its seven leading spaces: usage() skips six of them to join the text to
// "usage:".
const char EXPORT_USAGE[] =
    "       kemo-sched export FILE --systemd DIR [--user | --run-as USER] [COMMON]\n"
    "       kemo-sched export FILE --kubernetes OUT --image IMAGE [--namespace NS]\n"
    "                         [--allow-inexact] [--run-as USER] [COMMON]\n"
    "         COMMON: [--instance NAME] [--environment IBE] [--now T]\n";

const char HELP_EXPORT[] =
    "usage: kemo-sched export FILE --systemd DIR [--user | --run-as USER] [COMMON]\n"
    "       kemo-sched export FILE --kubernetes OUT --image IMAGE [--namespace NS]\n"
    "                         [--allow-inexact] [--run-as USER] [COMMON]\n"
    "         COMMON: [--instance NAME] [--environment IBE] [--now T]\n\n"
    "Loads the schedule FILE (KEMO.IUS or KEMO.RTS) as plan does and writes its jobs\n"
    "as units of another engine, with the same due instants where that engine can\n"
    "say them, and a README with the commands that install, verify and remove them:\n"
    "  --systemd DIR       kemo-job-N.service and kemo-job-N.timer for each job;\n"
    "                      stale kemo-job-* units of this instance in DIR are removed\n"
    "  --user              units for the user's own service manager\n"
    "  --kubernetes OUT    one CronJob per job, all in the YAML file OUT\n"
    "  --image IMAGE       the container image the CronJobs run\n"
    "  --namespace NS      the namespace of the CronJobs (an RFC 1123 label)\n"
    "  --allow-inexact     export a start with seconds to the nearest minute, and a\n"
    "                      later first start from the next matching minute\n"
    "  --run-as USER       the user the jobs run as (default: the user exporting)\n"
    "  --instance NAME     names kemo-NAME-job-N (default: KEMO_INSTANCE)\n"
    "  --environment IBE   the jobs' environment, from a boot environment file\n"
    "  --now T             the moment of the load, \"MM/DD/YYYY HH:MM:SS\" or\n"
    "                      \"YYYY-MM-DD HH:MM:SS\" (default: the current local time)\n"
    "Standard error names every job: exported exactly, exported inexactly (why) or\n"
    "not exported (why). Exit status: 0 every job exported exactly, 1 some job not\n"
    "(or a file could not be read or written), 2 usage error.\n";

namespace {

struct ExportArgs {
    std::string file;
    std::optional<std::string> systemd, kubernetes, image, name_space, environment, now, run_as, instance;
    bool user = false, allow_inexact = false, help = false;
};

// "usage:" takes the place of the first six spaces of EXPORT_USAGE, so its first line stays
// aligned with those that follow. The result 2 is the exit status of a usage error.
int usage(std::ostream& err, const std::string& why) {
    err << "kemo-sched: " << why << "\nusage:" << (EXPORT_USAGE + 6);
    return 2;
}

// Fills a from the words and returns "" or the first complaint. It looks at each word by itself;
// which options go together is for run_export to judge. An option given twice keeps its last
// value.
std::string parse(const std::vector<std::string>& in, ExportArgs& a) {
    // Each option is paired with a pointer to the member it fills, so a new option with a value
    // needs only its member and an entry here.
    const std::pair<const char*, std::optional<std::string> ExportArgs::*> valued[] = {
        {"--systemd", &ExportArgs::systemd},     {"--kubernetes", &ExportArgs::kubernetes},
        {"--image", &ExportArgs::image},         {"--namespace", &ExportArgs::name_space},
        {"--environment", &ExportArgs::environment}, {"--now", &ExportArgs::now},
        {"--run-as", &ExportArgs::run_as},       {"--instance", &ExportArgs::instance},
    };
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string& s = in[i];
        if (s == "--help" || s == "-h") {
            // Reading goes on after the help option, so a wrong word elsewhere on the line still
            // ends in a usage error instead of the help text.
            a.help = true;
            continue;
        }
        if (s == "--user") {
            a.user = true;
            continue;
        }
        if (s == "--allow-inexact") {
            a.allow_inexact = true;
            continue;
        }
        bool taken = false;
        for (const auto& [name, field] : valued) {
            const std::string n = name;
            if (s == n) {
                if (i + 1 >= in.size()) return "option " + n + " needs a value";
                // The next word is taken whatever it looks like: in "--now --user" the second word
                // becomes the value of --now and does not set user.
                a.*field = in[++i];
                taken = true;
            } else if (s.rfind(n + "=", 0) == 0) {
                // "--image=" sets the option to an empty string, which differs from not giving it;
                // run_export tests for empty values where they matter.
                a.*field = s.substr(n.size() + 1);
                taken = true;
            }
            if (taken) break;
        }
        if (taken) continue;
        // A single "-" passes this test and is taken as the file name.
        if (s.size() > 1 && s[0] == '-') return "unknown option " + s;
        if (!a.file.empty()) return "export takes one FILE";
        a.file = s;
    }
    return {};
}

// Collects what the loader did with every record.
class ExportLoad : public LoadObserver {
public:
    // Keyed by job number, so that run_export can join these times with the dues of the delay
    // list.
    void loaded(uint32_t, const RecordCheck& rec, uint32_t) override { checks[uint8_t(rec.fields.job)] = rec; }
    void skipped(uint32_t, const RecordCheck& rec) override {
        // A record that is not in use holds no job, so it gets no verdict.
        if (rec.fault == RecordFault::NotInUse) return;
        RefusedJob r;
        r.number = rec.fields.job;
        // A past single run gets a reason of its own: nothing is wrong with the record, its moment
        // has merely gone by at the time of the load.
        if (rec.fault == RecordFault::PastOnce) {
            r.why = "it runs once and its start " + format_instant(rec.start) + " has passed";
        } else {
            r.why = "the loader does not schedule it: " + fault_text(rec);
        }
        refused.push_back(r);
    }
    std::map<uint8_t, RecordCheck> checks;
    std::vector<RefusedJob> refused;
};

uint32_t seconds_of(const LocalTime& t) {
    return WHOLE_SECS(WHOLE_DAYS(t.year, t.month, t.day), t.hour, t.minute, t.second);
}

// The value of the first entry with this name. An unset variable and an empty one both give "", so
// a caller that must tell them apart looks for the entry itself, as machine_zone does for TZ.
std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    const std::string key = name + "=";
    for (const std::string& e : env)
        if (e.compare(0, key.size(), key) == 0) return e.substr(key.size());
    return {};
}

// Why an instance name cannot be part of a unit's name, or "".
std::string unit_name_problem(const std::string& instance) {
    const bool chars = instance.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-:") ==
                       std::string::npos;
    if (!chars) return "cannot be part of a unit name (letters, digits, \".\", \"_\", \"-\" and \":\" can)";
    // With 200 characters the longest name, "kemo-NAME-job-255.service", has 221, within the 255
    // that systemd allows for a unit name.
    if (instance.size() > 200) return "is too long for a unit name";
    return {};
}

// What kemo gives a job that a service's own environment lacks or would
// give otherwise: the command interpreter, the home directory, the search
// path, the zone and the locale. The rest of the exporting shell's
// environment (its session, agents, tokens) is not written into units.
std::vector<std::string> kept_environment(const std::vector<std::string>& env, const std::string& home) {
    std::vector<std::string> out;
    for (const std::string& e : env) {
        const std::string name = e.substr(0, e.find('='));
        // With a home given, the HOME of the exporting user is left out and the line after the
        // loop adds the other one, so that the list does not hold two.
        if (name == "HOME" && !home.empty()) continue;
        if (name == "COMSPEC" || name == "HOME" || name == "PATH" || name == "TZ" || name == "LANG" ||
            name.rfind("LC_", 0) == 0)
            out.push_back(e);
    }
    if (!home.empty()) out.push_back("HOME=" + home);
    return out;
}

const char* verdict_text(Verdict v) {
    switch (v) {
        case Verdict::Exact: return "exported exactly";
        case Verdict::Inexact: return "exported inexactly";
        case Verdict::NotExported: return "not exported";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets a
    // compiler point out a new one that lacks its text.
    return "";
}

}  // namespace

// Returns the exit status: 2 for a usage error, 1 when a file fails or some job is not exported
// exactly, 0 otherwise. The help text is all that goes to out; messages and verdicts go to err.
int run_export(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ExportArgs a;
    const std::string bad = parse(args, a);
    if (!bad.empty()) return usage(err, bad);
    if (a.help) {
        out << HELP_EXPORT;
        return 0;
    }
    if (a.file.empty()) return usage(err, "export needs FILE");
    // Equal means both or neither were given; from here on exactly one of the two is set, and the
    // later branches on a.systemd rely on it.
    if (bool(a.systemd) == bool(a.kubernetes)) return usage(err, "export needs one of --systemd DIR and --kubernetes FILE");
    if (a.systemd && (a.image || a.name_space || a.allow_inexact))
        return usage(err, "--image, --namespace and --allow-inexact belong to --kubernetes");
    if (a.kubernetes && a.user) return usage(err, "--user belongs to --systemd");
    if (a.user && a.run_as) return usage(err, "--run-as does not go with --user: the user's own manager runs the jobs");
    if (a.systemd && a.systemd->empty()) return usage(err, "--systemd needs a directory");
    if (a.kubernetes && a.kubernetes->empty()) return usage(err, "--kubernetes needs a file");
    if (a.kubernetes && (!a.image || a.image->empty())) return usage(err, "--kubernetes needs --image IMAGE");
    if (a.name_space) {
        const std::string why = k8s_label_problem(*a.name_space);
        if (!why.empty()) return usage(err, "--namespace \"" + *a.name_space + "\" is refused by the API server: " + why);
    }

    std::optional<LocalTime> now;
    if (a.now) {
        now = parse_now(*a.now);
        if (!now) {
            return usage(err, std::string("--now wants ") + NOW_FORMS + " with a date from 1980 to 2099, not \"" + *a.now + "\"");
        }
    } else {
        // Taken once and used for both the workbench and schedule.now, so the load and the export
        // work from the same instant.
        now = current_local_time();
        if (!now) {
            err << "kemo-sched: the current local time lies outside 1980 to 2099; give --now\n";
            return 1;
        }
    }

    const std::vector<std::string> process = process_environment();
    ExportSchedule schedule;
    // An empty --instance= counts as given: it overrides KEMO_INSTANCE and yields names without an
    // instance part.
    schedule.instance = a.instance ? *a.instance : env_value(process, "KEMO_INSTANCE");
    if (a.systemd) {
        const std::string why = unit_name_problem(schedule.instance);
        if (!why.empty()) return usage(err, "the instance \"" + schedule.instance + "\" " + why);
    }
    std::optional<UserIdentity> identity;
    if (a.run_as) {
        identity = find_user(*a.run_as);
        if (!identity) return usage(err, "--run-as: no user \"" + *a.run_as + "\" on this machine");
    } else {
        // If the current user cannot be determined, identity stays empty and the export goes on
        // without run_as; an unknown --run-as user, by contrast, ends it.
        identity = current_user();
    }
    // With --user the jobs run under the user's own service manager, so no user is passed on.
    if (!a.user && identity) schedule.run_as = RunAs{identity->uid, identity->gid, identity->name, identity->group};

    std::vector<std::string> job_env;
    if (a.environment) {
        const auto ibe = read_file(*a.environment);
        if (!ibe) {
            err << "kemo-sched: cannot read " << *a.environment << "\n";
            return 1;
        }
        job_env = boot_environment(*ibe);
        // A boot environment file is passed on whole, since it was written for the jobs; the
        // process environment below is filtered first.
        schedule.environment = job_env;
    } else {
        job_env = executive_environment(process);
        // Only the exported copy is filtered. job_env keeps every variable, because map_command
        // below works with the full environment. HOME is replaced only under --run-as, where the
        // jobs belong to another user.
        schedule.environment = kept_environment(job_env, a.run_as ? identity->home : std::string());
    }
    schedule.zone = machine_zone(process);

    const auto data = read_file(a.file);
    if (!data) {
        err << "kemo-sched: cannot read " << a.file << "\n";
        return 1;
    }
    Workbench bench(*now);
    // The file name alone decides whether the bytes are staged as a source to compile or as a
    // compiled schedule.
    const bool source = ends_with_ius(a.file);
    if (!bench.put(source ? INP_FILE : SCH_FILE, *data)) {
        err << "kemo-sched: cannot stage " << a.file << " for the export\n";
        return 1;
    }
    // CheckLog keeps a reference to the text instead of a copy, so data has to outlive it.
    CheckLog compile(a.file, *data);
    ExportLoad load;
    // Compiles a staged source and loads the schedule. The observers, the delay list and the
    // compiled file read below are filled by this call, so nothing that uses them may move above
    // it.
    SCHEDULE_MAKER({&compile, &load});
    compile.report(err);
    compile.report_warnings(err);
    const auto compiled = bench.get(SCH_FILE);
    if (!schedule_usable() || !compiled) {
        err << "kemo-sched: " << a.file << " gives no schedule\n";
        return 1;
    }
    schedule.now = seconds_of(*now);
    schedule.refused = load.refused;

    // The first due instant of each job, as plan computes it: the charge
    // instant plus the DELAY fields from the head of the delay list.
    std::map<uint8_t, uint32_t> first_due;
    // Dues are held to the largest 32-bit value; a plain narrowing would wrap a far instant round
    // to an early one.
    for (const auto& [job, due] : delay_list_dues()) first_due[job] = uint32_t(std::min<uint64_t>(due, 0xFFFFFFFFull));

    // The command of job n is read from record n of the compiled schedule,
    // as the executive reads it at every start.
    std::error_code ec;
    // The directory of the schedule file serves as the home, not the directory the export is
    // started in. It is made absolute and its links resolved because the drive map is built on it.
    fs::path home = fs::absolute(fs::path(a.file), ec).parent_path();
    home = fs::weakly_canonical(home, ec);
    const DriveMap drives = drive_map(home.string(), process);
    for (const auto& [number, due_at] : first_due) {
        const auto check = load.checks.find(number);
        // A job on the delay list without a loaded record has no start or period to export and is
        // passed over.
        if (check == load.checks.end()) continue;
        ExportJob job;
        job.number = number;
        job.start = check->second.start;
        job.period = check->second.period;
        job.duration = check->second.duration;
        job.first_due = due_at;
        // Records are numbered from 1: job 3 begins at 2 x RECORD_SIZE, and its command TIME_PART
        // bytes further on.
        const size_t at = size_t(number - 1) * RECORD_SIZE + TIME_PART;
        std::string part(COMMAND_PART, ' ');
        // A compiled file may end inside the command. The bytes present overwrite the start of the
        // blanks and the rest stay spaces, so part keeps its full COMMAND_PART length, which
        // map_command is given without a size.
        if (at < compiled->size()) part.replace(0, std::min<size_t>(COMMAND_PART, compiled->size() - at), compiled->substr(at, COMMAND_PART));
        job.command = map_command(reinterpret_cast<const uint8_t*>(part.data()), drives, job_env);
        schedule.jobs.push_back(job);
    }

    std::vector<JobVerdict> verdicts;
    // A job line the compiler skipped gives kemo no job: nothing of it runs.
    for (const auto& line : compile.skipped_job_lines()) {
        verdicts.push_back({line.number, Verdict::NotExported,
                            "its line " + std::to_string(line.line) + " is skipped (" + line.why + ")"});
    }
    // Jobs refused by the loader are recorded here, before the exporters receive the same list to
    // add their own verdicts.
    for (const RefusedJob& r : schedule.refused) verdicts.push_back({r.number, Verdict::NotExported, r.why});
    bool written = true;
    if (a.systemd) {
        SystemdOptions o;
        o.directory = *a.systemd;
        o.user = a.user;
        written = export_systemd(schedule, o, verdicts, err);
    } else {
        KubernetesOptions o;
        o.file = *a.kubernetes;
        o.image = *a.image;
        o.name_space = a.name_space.value_or("");
        o.allow_inexact = a.allow_inexact;
        written = export_kubernetes(schedule, o, verdicts, err);
    }
    // When writing failed, no job may be reported as exported, so those verdicts are overturned;
    // jobs already marked as not exported keep their own reason.
    if (!written) {
        for (JobVerdict& v : verdicts) {
            if (v.verdict == Verdict::NotExported) continue;
            v.verdict = Verdict::NotExported;
            v.why = "its units could not be written";
        }
    }
    // One number can occur more than once, for example with a skipped line and a later valid one.
    // The stable sort keeps such verdicts in the order they were added, skipped lines first.
    std::stable_sort(verdicts.begin(), verdicts.end(),
                     [](const JobVerdict& x, const JobVerdict& y) { return x.number < y.number; });
    size_t count[3] = {0, 0, 0};
    for (const JobVerdict& v : verdicts) {
        // The verdict's value is the index, so the enumerators have to stay 0 to 2 in the order
        // Exact, Inexact, NotExported that the summary below reads.
        ++count[int(v.verdict)];
        err << "kemo-sched: job " << v.number << ": " << verdict_text(v.verdict);
        if (!v.why.empty()) err << ": " << v.why;
        err << "\n";
    }
    err << "kemo-sched: " << count[0] << " job(s) exported exactly, " << count[1] << " inexactly, " << count[2]
        << " not exported\n";
    if (!written) return 1;
    return count[1] + count[2] == 0 ? 0 : 1;
}

// Job 7 becomes "kemo-job-7", and with the instance "lab" "kemo-lab-job-7".
std::string job_name(const std::string& instance, unsigned number) {
    return (instance.empty() ? std::string("kemo-") : "kemo-" + instance + "-") + "job-" + std::to_string(number);
}

// Asks TZ, then /etc/timezone, then /etc/localtime. The first that has something to say decides,
// even when its name turns out to be unusable: a bad TZ does not fall back to the machine's files.
// The result holds either a name or, in why, the reason there is none.
ZoneName machine_zone(const std::vector<std::string>& environment) {
    ZoneName z;
    auto from_path = [](const std::string& path) -> std::string {
        const size_t at = path.find("zoneinfo/");
        // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives
        // "Europe/Berlin". Because the text is searched for anywhere, a relative link target works
        // too.
        return at == std::string::npos ? std::string() : path.substr(at + 9);
    };
    auto named = [&](const std::string& name, const std::string& source) {
        z.name = name;
        z.why = zone_name_problem(name);
        if (!z.why.empty()) {
            z.why = source + " " + z.why;
            z.name.clear();
        }
        return z;
    };
    bool has_tz = false;
    for (const std::string& e : environment) has_tz = has_tz || e.rfind("TZ=", 0) == 0;
    if (has_tz) {
        std::string tz = env_value(environment, "TZ");
        // Built before the colon is removed, so a message quotes TZ as it was set.
        const std::string source = "TZ=\"" + tz + "\"";
        if (tz.empty()) return named("UTC", source);  // the C library reads an empty TZ as UTC
        if (tz[0] == ':') tz.erase(0, 1);
        if (!tz.empty() && tz[0] == '/') {
            const std::string name = from_path(tz);
            if (name.empty()) {
                z.why = source + " is a file outside the zoneinfo database";
                return z;
            }
            return named(name, source);
        }
        return named(tz, source);
    }
    if (const auto text = read_file("/etc/timezone")) {
        const std::string name = text->substr(0, text->find('\n'));
        // An empty first line says nothing about the zone, and the search goes on to
        // /etc/localtime.
        if (!name.empty()) return named(name, "/etc/timezone's \"" + name + "\"");
    }
    std::error_code ec;
    const fs::path link = fs::read_symlink("/etc/localtime", ec);
    // This is also the case when /etc/localtime is a plain copy of a zone file: its contents do
    // not tell the zone's name.
    if (ec) {
        z.why = "this machine's zone has no name (no TZ, no /etc/timezone, /etc/localtime no link into zoneinfo)";
        return z;
    }
    const std::string name = from_path(link.string());
    if (name.empty()) {
        z.why = "/etc/localtime links outside the zoneinfo database";
        return z;
    }
    return named(name, "/etc/localtime's \"" + name + "\"");
}

std::string zone_name_problem(const std::string& name) {
    // The API server's test (and systemd's): parts of letters, digits and
    // ".-_+", no "." or ".." and no leading "-", not "Local", and a file of
    // the zoneinfo database.
    std::string part;
    // Runs one step past the end so that the last part is tested like those before a "/". An empty
    // name, a leading or trailing "/" and a "//" each produce an empty part and are refused.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/') {
            part += name[i];
            continue;
        }
        const bool chars = part.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_+") ==
                           std::string::npos;
        if (part.empty() || part.size() > 14 || part == "." || part == ".." || part[0] == '-' || !chars)
            return "is no zone name (a POSIX rule or a path is not one)";
        part.clear();
    }
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "local") return "names no zone of its own";
    const char* dir = std::getenv("TZDIR");
    // Joining a path that begins with "/" would discard the base directory, and ".." would lead
    // out of it; the test of the parts has already refused both.
    const fs::path file = fs::path(dir && *dir ? dir : "/usr/share/zoneinfo") / name;
    const auto head = read_file(file);
    // Catches names that are well formed but belong to no zone: "CET-1CEST" passes the character
    // test, yet no zone file bears that name. The four letters open every compiled zone file, so
    // other files in the directory are refused as well.
    if (!head || head->compare(0, 4, "TZif") != 0) return "names no zone of the zoneinfo database";
    return {};
}

Civil civil(uint32_t seconds) {
    const LocalTime t = civil_of(seconds);
    Civil c;
    c.year = t.year;
    c.month = t.month;
    c.day = t.day;
    c.hour = t.hour;
    c.minute = t.minute;
    c.second = t.second;
    // Sunday is 0: day 0 gives 2, a Tuesday, and 6 January 1980, day 5, gives 7 % 7 = 0.
    c.weekday = int((seconds / 86400 + 2) % 7);  // 1 January 1980 was a Tuesday
    return c;
}

int month_days(int year, int month) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Dividing by four is enough from 1980 to 2099, as 2000 was a leap year and 2100 lies outside.
    // The month must be 1 to 12, since it indexes the table unchecked.
    return month == 2 && year % 4 == 0 ? 29 : days[month - 1];
}

// Takes out the largest unit first and leaves out those that are zero: 93784 gives "1 day 2 h 3
// min 4 s" and 172860 gives "2 days 1 min".
std::string describe_seconds(uint32_t seconds) {
    struct Unit {
        uint32_t size;
        const char* name;
    };
    static constexpr Unit units[] = {{86400, "day"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    if (seconds == 0) return "0 s";
    std::string text;
    for (const Unit& u : units) {
        const uint32_t n = seconds / u.size;
        seconds %= u.size;
        if (n == 0) continue;
        if (!text.empty()) text += " ";
        text += std::to_string(n) + " " + u.name;
        if (u.size == 86400 && n != 1) text += "s";
    }
    return text;
}

std::vector<std::string> boot_environment(const std::string& bytes) {
    // The block as the executive builds it: CR becomes NUL, the byte after
    // it is dropped, Ctrl-Z ends the data, two NULs close it.
    std::string block;
    // Only the first 1024 bytes count; what a longer file holds beyond them does not reach the
    // jobs.
    const std::string data = bytes.substr(0, 1024);
    for (size_t i = 0; i < data.size() && data[i] != 0x1A; ++i) {
        if (data[i] == '\r') {
            block.push_back('\0');
            // Together with the loop's own step this passes over the "\n" of a "\r\n", so the next
            // string starts clean.
            ++i;
        } else {
            block.push_back(data[i]);
        }
    }
    // Also closes a last line that has no line end, so the find below meets a NUL for each string
    // it starts.
    block.append(2, '\0');
    std::vector<std::string> env;
    // An empty string ends the environment, as in a DOS environment block: after a blank line in
    // the file, the lines that follow are not taken.
    for (size_t at = 0; at < block.size() && block[at] != '\0';) {
        const size_t end = block.find('\0', at);
        env.push_back(block.substr(at, end - at));
        at = end + 1;
    }
    return env;
}

}  // namespace kemo::sched_tool
