// kemo-sched export end to end: the built program writes systemd units and
// Kubernetes CronJobs; systemd-analyze and a YAML parser read them back, and
// their next instants are compared with what plan lists for the same now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/sched_tool_fixture.h"

#ifdef KEMO_SCHED_BIN

namespace kemo::test {
namespace {

namespace fs = std::filesystem;

using Outcome = ToolRun;

// Splits at line feeds. A final line feed adds no empty last line, empty text gives an empty list,
// and a carriage return would stay on its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The name goes into the shell command unquoted, so it must be a plain program name. Only the exit
// status counts; the output is thrown away.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// NOW and NOW_ISO are the same moment in the two spellings the tools take, so they must change
// together. The job tables depend on it too: starts "ahead", starts less than a period away and
// the date arithmetic of the random jobs are all chosen around it. Its 30 seconds keep it off
// every whole minute.
constexpr char NOW[] = "06/15/2027 10:00:30";
constexpr char NOW_ISO[] = "2027-06-15 10:00:30";

class ExportTest : public SchedToolTest {
protected:
    // UTC is the default zone so that local times from the tool can be compared with times
    // computed by timegm and gmtime_r. Tests about zones pass their own TZ.
    ToolRun tool(const std::vector<std::string>& args, const std::string& env = "TZ=UTC") const {
        return run(args, env);
    }

    // The instants plan lists for job `job`, the first `count` of them.
    std::vector<std::string> plan(const std::string& schedule, int job, size_t count) const {
        const Outcome r = tool({"plan", schedule, "--now", NOW, "--count", std::to_string(count)});
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> out;
        const std::string tail = " job " + std::to_string(job);
        for (const std::string& l : lines_of(r.out)) {
            // The match is made at the end of the line and starts with a blank, so " job 1" does
            // not accept a line for job 11 or job 21. The first 19 characters are the instant, as
            // in "06/15/2027 11:00:00".
            if (out.size() < count && l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(l.substr(0, 19));
        }
        return out;
    }
};

// Gives the values of every line that starts with the key and "=", in file order, since settings
// such as OnCalendar and Environment may be repeated. A missing key gives an empty list, which the
// tests use to check that a setting is absent.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(unit))
        if (l.rfind(key + "=", 0) == 0) out.push_back(l.substr(key.size() + 1));
    return out;
}

// A case with a grid is one whose timer fires more often than the job is due, with the service's
// condition choosing among the firings. For 100 minutes on a 20 minute grid, 6000 / 1200 = 5, so
// one firing in five starts the job.
struct TimerCase {
    const char* what;
    const char* line;  // the job line of the source, job 1
    unsigned period;   // seconds; 0 once
    unsigned grid;     // seconds between the timer's instants when finer than the period; 0 none
};

// Each line holds the job number, the start, the run time limit and the period; a job that runs
// once has no period. The 7 h case needs no grid because 168 h / 7 h = 24, a fixed set of instants
// each week, whereas 100 minutes divides neither a day nor a week.
const TimerCase TIMER_CASES[] = {
    {"10 s, blank date", "1 ,0:0:3 0,0:0:5 0,0:0:10 >+/bin/true", 10, 0},
    {"1 s", "1 ,0:0:0 0,0:0:1 0,0:0:1 >+/bin/true", 1, 0},
    {"15 min, start ahead", "1 1/1/2030,8:5:0 0,0:30:0 0,0:15:0 >+/bin/true", 900, 0},
    {"1 h, start in the past", "1 1/2/90,8:5:7 0,0:30:0 0,1:0:0 >+/bin/true", 3600, 0},
    {"1 day, start ahead at a month's last second", "1 1/31/2028,23:59:59 0,0:1:0 1,0:0:0 >+/bin/true", 86400, 0},
    {"7 days, start ahead", "1 12/30/2027,6:30:0 0,0:5:0 7,0:0:0 >+/bin/true", 604800, 0},
    {"90 min, start in the past", "1 1/2/90,8:0:0 0,0:10:0 0,1:30:0 >+/bin/true", 5400, 0},
    {"45 s, start ahead within the day", "1 6/15/2027,13:7:20 0,0:0:5 0,0:0:45 >+/bin/true", 45, 0},
    {"7 h, start ahead", "1 6/16/2027,8:0:0 0,0:5:0 0,7:0:0 >+/bin/true", 25200, 0},
    {"once, ahead", "1 7/4/2027,12:0:0 0,0:10:0 >+/bin/true", 0, 0},
    {"7 s, blank date", "1 ,0:0:3 0,0:0:5 0,0:0:7 >+/bin/true", 7, 1},
    {"7 s, start ahead", "1 6/15/2027,10:0:50 0,0:0:5 0,0:0:7 >+/bin/true", 7, 1},
    {"2 days, start in the past", "1 1/1/2020,6:0:0 0,0:5:0 2,0:0:0 >+/bin/true", 172800, 86400},
    {"100 min, start in the past", "1 1/1/2020,6:0:0 0,0:5:0 0,1:40:0 >+/bin/true", 6000, 1200},
};

// The ExecCondition= script of a service, as the shell gets it.
std::string condition_script(const std::string& service) {
    // No ExecCondition= gives an empty script, which the caller reads as "no grid".
    const std::vector<std::string> v = unit_values(service, "ExecCondition");
    if (v.empty()) return {};
    // Keeps what stands between the first quote and the last character, so the value has to end
    // with its closing quote.
    std::string quoted = v[0].substr(v[0].find('"') + 1);
    quoted.pop_back();
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        // Undoes the quoting of the unit file in one pass: a backslash gives the next character as
        // it is, and a doubled "$" or "%" becomes one. So "t=$$(/bin/date +%%s)" comes back as
        // "t=$(/bin/date +%s)". A single "$" or "%" falls through to the last branch unchanged.
        if (c == '\\' && i + 1 < quoted.size()) {
            out += quoted[++i];
        } else if ((c == '$' || c == '%') && i + 1 < quoted.size() && quoted[i + 1] == c) {
            out += c;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// "Tue 2030-01-01 00:15:00 UTC" as seconds since 1970.
long long epoch_of_systemd(const std::string& text) {
    // Skips the weekday and any blanks in front; the fields then lie at fixed distances from the
    // first digit of the year. The zone name at the end is not read, so the text must already be
    // in UTC.
    const size_t at = text.find_first_of("0123456789");
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, hence the two subtractions.
    tm.tm_year = std::stoi(text.substr(at, 4)) - 1900;
    tm.tm_mon = std::stoi(text.substr(at + 5, 2)) - 1;
    tm.tm_mday = std::stoi(text.substr(at + 8, 2));
    tm.tm_hour = std::stoi(text.substr(at + 11, 2));
    tm.tm_min = std::stoi(text.substr(at + 14, 2));
    tm.tm_sec = std::stoi(text.substr(at + 17, 2));
    return ::timegm(&tm);
}

// Writes the same form as plan's lines, so that the two lists can be compared as strings.
std::string format_utc(long long t) {
    const std::time_t tt = std::time_t(t);
    std::tm c{};
    ::gmtime_r(&tt, &c);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &c);
    return text;
}

// For each case the job is exported, systemd-analyze expands the timer's calendar lines, the
// service's condition thins them where there is one, and the first twenty instants left must equal
// plan's. Starting from the files that were written tests the exporter's calendar text and its
// quoting together.
TEST_F(ExportTest, TimersFireAtTheInstantsPlanLists) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    for (const TimerCase& c : TIMER_CASES) {
        SCOPED_TRACE(c.what);
        put("s.ius", std::string(c.line) + "\r\n");
        // Units of the case before must not be left to be read in place of this one's, as every
        // case exports job 1 under the same names.
        fs::remove_all(file("units"));
        const Outcome r = tool({"export", file("s.ius").string(), "--systemd", file("units").string(), "--now", NOW});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("job 1: exported exactly\n"), std::string::npos) << r.err;
        const std::string timer = read(file("units/kemo-job-1.timer"));
        const std::string service = read(file("units/kemo-job-1.service"));
        const std::vector<std::string> calendar = unit_values(timer, "OnCalendar");
        ASSERT_FALSE(calendar.empty()) << timer;
        // plan lists an instant due at the moment itself; a timer fires only
        // at instants after it.
        std::vector<std::string> planned = plan(file("s.ius").string(), 1, 21);
        // Twenty-one instants were asked for so that twenty remain if the first is dropped. This
        // happens for the 1 s job, which is due at 10:00:30 itself. A job that runs once has a
        // single instant, which is why the list is cut with a minimum and not to a fixed size.
        if (!planned.empty() && planned.front() == NOW) planned.erase(planned.begin());
        planned.resize(std::min<size_t>(planned.size(), 20));
        ASSERT_FALSE(planned.empty());
        // Enough of the grid's instants to hold plan's twenty.
        const unsigned per_instant = c.grid == 0 ? 1 : c.period / c.grid;
        // With a 7 s period on a 1 s grid this asks for 22 * 7 = 154 firings, which hold at least
        // twenty due ones. Each calendar line gets that many iterations, so the earliest twenty of
        // all lines together are complete.
        std::string cmd = "systemd-analyze calendar --iterations=" + std::to_string(22 * per_instant) +
                          " --base-time=" + quote(NOW_ISO);
        for (const std::string& e : calendar) {
            EXPECT_EQ(e.substr(e.size() - 4), " UTC") << "the zone is pinned: " << e;
            cmd += " " + quote(e);
        }
        const Outcome a = shell(cmd, "TZ=UTC");
        ASSERT_EQ(a.code, 0) << a.err << timer;
        // The set puts the instants of several calendar lines in time order and merges those that
        // two lines share.
        std::set<long long> seen;
        for (const std::string& l : lines_of(a.out)) {
            // The first instant is labelled "Next elapse:" and the later ones "Iter. #". The label
            // ends at the line's first colon, so the text after it is the date.
            if (l.find("Next elapse:") != std::string::npos || l.find("Iter. #") != std::string::npos)
                seen.insert(epoch_of_systemd(l.substr(l.find(':') + 1)));
        }
        std::vector<long long> fired(seen.begin(), seen.end());
        const std::string script = condition_script(service);
        // A condition must be there exactly when the case has a grid: one too many would hide a
        // wrong calendar line, and one too few would run the job at every firing.
        EXPECT_EQ(script.empty(), c.grid == 0) << service;
        if (!script.empty()) {
            // The service's own condition, run at each of the timer's
            // instants: the second it reads from the clock is that instant.
            const std::string clock = "t=$(/bin/date +%s)";
            // The test can only set the time if the script begins by reading the clock in just
            // this way; that beginning is replaced by t=$FIRED and the rest runs as written.
            ASSERT_EQ(script.rfind(clock, 0), 0u) << script;
            put("cond.sh", "t=$FIRED" + script.substr(clock.size()));
            std::string times;
            for (const long long t : fired) times += " " + std::to_string(t);
            // Exit status 0 from the condition means the service would start, so only those
            // instants are echoed back and replace the timer's own.
            const Outcome k = shell("for t in" + times + "; do TZ=UTC FIRED=$t sh " +
                                    quote(file("cond.sh").string()) + " && echo $t; done");
            fired.clear();
            for (const std::string& l : lines_of(k.out)) {
                // An unexpected message in the output would make stoll throw, so each line is
                // checked to be digits first and the whole output is shown if it is not.
                ASSERT_FALSE(l.empty() || l.find_first_not_of("0123456789") != std::string::npos) << k.out << k.err;
                fired.push_back(std::stoll(l));
            }
        }
        std::vector<std::string> shown;
        for (const long long t : fired) shown.push_back(format_utc(t));
        shown.resize(std::min<size_t>(shown.size(), 20));
        EXPECT_EQ(shown, planned) << timer << service;
        // OnUnitActiveSec= counts from the last start and would drift away from the schedule.
        // AccuracySec= defaults to a minute, far too loose for a 1 s job. The start limit is
        // turned off because its default refuses a unit started many times within a few seconds.
        EXPECT_TRUE(unit_values(timer, "OnUnitActiveSec").empty()) << timer;
        EXPECT_EQ(unit_values(timer, "AccuracySec"), std::vector<std::string>{"1ms"});
        EXPECT_EQ(unit_values(timer, "RandomizedDelaySec"), std::vector<std::string>{"0"});
        EXPECT_EQ(unit_values(service, "StartLimitIntervalSec"), std::vector<std::string>{"0"});
    }
}

// One schedule with all the timer cases and two awkward commands is exported as system units and
// as user units, each file is passed to systemd-analyze verify, and the settings that differ
// between the two kinds are compared.
TEST_F(ExportTest, EveryUnitPassesSystemdVerify) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    std::string source;
    int n = 1;
    // substr(1) drops the "1" each case starts with so that the job can take its own number. n
    // always stands one past the last number used: after the fourteen cases and the two jobs below
    // it is 17, so the last job is n - 1 = 16 and the odd one is n - 2 = 15.
    for (const TimerCase& c : TIMER_CASES) source += std::to_string(n++) + std::string(c.line).substr(1) + "\r\n";
    // A program whose name systemd refuses as an executable's.
    put("bin/odd$x'y%z", "#!/bin/sh\n");
    // The file needs its execute bit, since verify complains about a command that is not
    // executable.
    fs::permissions(file("bin/odd$x'y%z"), fs::perms::owner_all);
    source += std::to_string(n++) + " ,0:0:0 0,0:0:5 0,0:1:0 >bin+odd$x'y%z $HOME\r\n";
    source += std::to_string(n++) + " ,0:0:0 0,0:0:5 0,0:1:0 >+/bin/sh /C echo \"50% of $HOME\"; sleep 1\r\n";
    put("KEMO.IUS", source);
    // The boot file ends with the DOS end-of-file character 1Ah, which must not show up in a
    // value. The quotes and the percent sign test the escaping: the expected unit text has \" for
    // each quote and %% for the percent sign.
    put("boot.ibe", "PATH=/usr/bin:/bin\r\nGREETING=a \"b\" 100%\r\n\x1a");
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "--user" : "system");
        const fs::path units = file(user ? "user" : "system");
        std::vector<std::string> args = {"export", file("KEMO.IUS").string(), "--systemd", units.string(), "--now",
                                         NOW, "--environment", file("boot.ibe").string()};
        if (user) args.push_back("--user");
        const Outcome r = tool(args);
        EXPECT_EQ(r.code, 0) << r.err;
        int files = 0;
        for (const auto& e : fs::directory_iterator(units)) {
            if (e.path().filename() == "README") continue;
            ++files;
            // systemd-analyze --user needs a runtime directory, and one of the test's own makes it
            // independent of a login session. Creating it again for the next file is harmless.
            fs::create_directories(file("rt"));
            fs::permissions(file("rt"), fs::perms::owner_all);
            const Outcome v = shell(std::string("systemd-analyze ") + (user ? "--user " : "") + "verify --man=no " +
                                    quote(e.path().string()),
                                "XDG_RUNTIME_DIR=" + quote(file("rt").string()));
            // Both checks are needed, as verify can print a warning, for instance about an unknown
            // setting, and still exit with 0.
            EXPECT_EQ(v.code, 0) << e.path() << "\n" << v.err;
            EXPECT_EQ(v.err, "") << e.path() << "\n" << read(e.path());
        }
        // Every job gives a service and a timer, so 16 jobs make 32 files.
        EXPECT_EQ(files, 2 * (n - 1));
        const std::string last = read(units / ("kemo-job-" + std::to_string(n - 1) + ".service"));
        EXPECT_EQ(unit_values(last, "Environment"),
                  (std::vector<std::string>{"\"PATH=/usr/bin:/bin\"", "\"GREETING=a \\\"b\\\" 100%%\""}));
        EXPECT_EQ(unit_values(last, "RuntimeMaxSec"), std::vector<std::string>{"5"});
        EXPECT_EQ(unit_values(last, "Type"), std::vector<std::string>{"exec"});
        EXPECT_EQ(unit_values(last, "KillMode"), std::vector<std::string>{"control-group"});
        // An empty expected list means the setting must be absent: ProtectClock=, User= and Group=
        // belong to system units here, while a user unit already runs as its owner.
        EXPECT_EQ(unit_values(last, "ProtectClock"), user ? std::vector<std::string>{} : std::vector<std::string>{"yes"});
        // Who runs it: the exporting user, named in system units only.
        const Outcome id = shell("{ id -un; id -gn; }");
        const std::vector<std::string> names = lines_of(id.out);
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(unit_values(last, "User"), user ? std::vector<std::string>{} : std::vector<std::string>{names[0]});
        EXPECT_EQ(unit_values(last, "Group"), user ? std::vector<std::string>{} : std::vector<std::string>{names[1]});
        const std::string odd = read(units / ("kemo-job-" + std::to_string(n - 2) + ".service"));
        // The odd name is not given as the executable itself but as an argument of a shell, which
        // receives it as $0 and the job's arguments as "$@", then replaces itself by exec. The
        // doubled "$" and "%" keep systemd from expanding them, so $HOME reaches the program as
        // plain text.
        EXPECT_EQ(unit_values(odd, "ExecStart"),
                  std::vector<std::string>{"/bin/sh -c \"exec \\\"$$0\\\" \\\"$$@\\\"\" \"" + fs::canonical(dir).string() +
                                           "/bin/odd$$x'y%%z\" \"$$HOME\""});
        const std::string readme = read(units / "README");
        const std::string ctl = user ? "systemctl --user " : "systemctl ";
        for (const std::string& command : {ctl + "link " + units.string() + "/*.service " + units.string() + "/*.timer",
                                           ctl + "enable --now kemo-job-1.timer kemo-job-2.timer",
                                           ctl + "disable --now kemo-job-1.timer"})
            EXPECT_NE(readme.find(command), std::string::npos) << command << "\n" << readme;
    }
}

// Without a boot file the services take their environment from the exporting process, but only
// part of it: the expected list keeps COMSPEC, LANG, PATH and TZ and leaves out SSH_AUTH_SOCK and
// SECRET_TOKEN. HOME is not copied but becomes the home of the --run-as user.
TEST_F(ExportTest, ServicesGetKemosEnvironmentAndUser) {
    put("KEMO.IUS", "1 ,0:0:0 0,0:0:5 0,0:1:0 >+/bin/true\r\n");
    const Outcome r = tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--now", NOW,
                            "--run-as", "nobody"},
                           "TZ=UTC HOME=/home/op PATH=/opt/x:/usr/bin:/bin COMSPEC=/bin/bash LANG=de_DE.UTF-8 "
                           "SSH_AUTH_SOCK=/tmp/agent SECRET_TOKEN=x");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string unit = read(file("u/kemo-job-1.service"));
    // The sixth field of the passwd entry is the home directory, looked up here because it differs
    // between systems.
    const Outcome home = shell("getent passwd nobody | cut -d: -f6");
    std::vector<std::string> env = unit_values(unit, "Environment");
    // Sorted because the order of the Environment= lines is not part of what is checked.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"\"COMSPEC=/bin/bash\"", "\"HOME=" + lines_of(home.out).at(0) + "\"",
                                             "\"LANG=de_DE.UTF-8\"", "\"PATH=/opt/x:/usr/bin:/bin\"", "\"TZ=UTC\""}));
    EXPECT_EQ(unit_values(unit, "User"), std::vector<std::string>{"nobody"});
    EXPECT_EQ(tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--run-as",
                    "no-such-user-here"})
                  .code,
              2);
}

// Two instances are exported into one directory and then only the unnamed one is exported again,
// without job 3. Its two files for job 3 must go, while everything of the "night" instance stays,
// including its job 3.
TEST_F(ExportTest, ReexportRemovesStaleUnitsOfItsInstanceOnly) {
    put("KEMO.IUS", "1 ,0:0:0 0,0:0:5 0,0:1:0 >+/bin/true\r\n3 ,0:0:0 0,0:0:5 0,0:1:0 >+/bin/true\r\n");
    ASSERT_EQ(tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--now", NOW}).code, 0);
    ASSERT_EQ(tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--now", NOW,
                    "--instance", "night"})
                  .code,
              0);
    // These two were not written by the tool: one resembles a unit of this instance but has no job
    // number, the other has a foreign name. Both must survive the cleaning up.
    put("u/kemo-job-x.service", "");
    put("u/other.timer", "");
    // Job 3 goes: its line is skipped now, which is named and makes the export fail.
    put("KEMO.IUS", "1 ,0:0:0 0,0:0:5 0,0:1:0 >+/bin/true\r\n3 ,0:0:0 0,0:0:5 0,x:1:0 >+/bin/true\r\n");
    const Outcome r = tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--now", NOW});
    // The skipped job makes the exit code 1 although job 1 is still exported, so a script that
    // calls the tool notices that something is missing.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("kemo-sched: removed kemo-job-3.service, kemo-job-3.timer of job 3, no longer exported; "
                         "where installed, run: systemctl disable --now kemo-job-3.timer\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("job 3: not exported: its line 2 is skipped (job 3: time part rejected at column"),
              std::string::npos)
        << r.err;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(file("u"))) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"README", "kemo-job-1.service", "kemo-job-1.timer", "kemo-job-x.service",
                                           "kemo-night-job-1.service", "kemo-night-job-1.timer",
                                           "kemo-night-job-3.service", "kemo-night-job-3.timer", "other.timer"}));
    EXPECT_NE(read(file("u/kemo-night-job-1.timer")).find("Unit=kemo-night-job-1.service\n"), std::string::npos);
    // A blank cannot be part of an instance name; this is a usage error with code 2, unlike the
    // failed job above with code 1.
    EXPECT_EQ(tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--instance", "a b"}).code,
              2);
}

// A null directory marks a command that must not be exported, and exec then holds the expected
// reason instead of an ExecStart= value. An empty exec marks the one case whose expected value is
// written out in the loop.
struct CommandCase {
    const char* command;  // after ">"; {H} stands for the home directory
    const char* exec;     // the ExecStart= value, or the reason it is not exported
    const char* directory;
};

// All commands go into one schedule as jobs 1 and up, in table order, and the loop finds each
// one's service file or refusal by that number. Names are written in another case than the files
// on disk to show that existing files are found regardless of case: "sub+RUN.SH" must give
// sub/run.sh.
TEST_F(ExportTest, CommandsAreSplitAsKemoSplitsThem) {
    put("sub/run.sh", "#!/bin/sh\n");
    put("JOB.BAT", "echo\n");
    put("d/data/x", "");
    const CommandCase cases[] = {
        {"+/bin/sh /C echo a  b", "\"/bin/sh\" \"-c\" \"echo a  b\"", "{H}"},
        {"C:\\usr\\BIN+ECHO x \"y z\" a\\\"b", "\"/usr/bin/echo\" \"x\" \"y z\" \"a\\\"b\"", "/usr/bin"},
        {"sub+RUN.SH 1", "\"{H}/sub/run.sh\" \"1\"", "{H}/sub"},
        {"\\SUB\\..\\sub+run.sh", "\"{H}/sub/run.sh\"", "{H}/sub"},
        {"D:\\DATA+prog.exe 1", "\"{H}/d/data/prog.exe\" \"1\"", "{H}/d/data"},
        {"+/bin/sh /C job.bat 1", "\"/bin/sh\" \"{H}/JOB.BAT\" \"1\"", "{H}"},
        {"+/bin/echo 50% $HOME", "\"/bin/echo\" \"50%%\" \"$$HOME\"", "{H}"},
        {"E:\\x+y.exe", "drive E: of \"E:\\x\" has no Linux meaning (set KEMO_DRIVE_E=/directory)", nullptr},
        {"C:\\+D:\\TOOLS\\Y.EXE", "", "/"},
        {"1:\\x+y.exe", "\"1:\\x\" names no drive", nullptr},
        {"+/bin/sh /C", "its command interpreter gets \"/C\" alone and runs nothing", nullptr},
        {"C:\\bin\\true", "its command \"C:\\bin\\true\" has no \"+\" between directory and program: kemo cannot start it",
         nullptr},
        {"C:\\bin+", "its command names no program after the \"+\"", nullptr},
    };
    std::string source;
    int n = 1;
    for (const CommandCase& c : cases) source += std::to_string(n++) + " ,0:0:0 0,0:1:0 0,1:0:0 >" + c.command + "\r\n";
    put("KEMO.IUS", source);
    const std::string home = fs::canonical(dir).string();
    // Only drive D: is given a directory, so the case on drive E: has to be refused with the hint
    // about its variable.
    const Outcome r = tool({"export", file("KEMO.IUS").string(), "--systemd", file("u").string(), "--now", NOW},
                       "TZ=UTC KEMO_DRIVE_D=" + quote(home + "/d"));
    EXPECT_EQ(r.code, 1) << r.err;
    auto fill = [&](std::string s) {
        // The search starts again from the beginning after each replacement, which ends only
        // because the home path does not itself contain "{H}".
        for (size_t at; (at = s.find("{H}")) != std::string::npos;) s.replace(at, 3, home);
        return s;
    };
    n = 0;
    for (const CommandCase& c : cases) {
        ++n;
        SCOPED_TRACE(c.command);
        const fs::path service = file("u/kemo-job-" + std::to_string(n) + ".service");
        if (!c.directory) {
            EXPECT_FALSE(fs::exists(service));
            EXPECT_NE(r.err.find("job " + std::to_string(n) + ": not exported: " + c.exec + "\n"), std::string::npos)
                << r.err;
            continue;
        }
        const std::string unit = read(service);
        // In the case with an empty exec the program carries its own drive, D:, which wins over
        // the directory before the "+": the path is built from D:'s directory while the working
        // directory remains "/". TOOLS does not exist there, so the name keeps its spelling.
        if (*c.exec) EXPECT_EQ(unit_values(unit, "ExecStart"), std::vector<std::string>{fill(c.exec)});
        else EXPECT_EQ(unit_values(unit, "ExecStart"), std::vector<std::string>{"\"" + home + "/d/TOOLS/Y.EXE\""});
        EXPECT_EQ(unit_values(unit, "WorkingDirectory"), std::vector<std::string>{fill(c.directory)});
    }
}

// The instants of a five-field cron schedule of lists and "*", strictly
// after `from` ("MM/DD/YYYY HH:MM:SS"), computed minute by minute.
std::vector<std::string> cron_instants(const std::string& schedule, const std::string& from, size_t count) {
    std::istringstream in(schedule);
    std::vector<std::set<int>> fields;
    for (std::string f; in >> f;) {
        std::set<int> values;
        if (f != "*") {
            std::istringstream l(f);
            for (std::string v; std::getline(l, v, ',');) values.insert(std::stoi(v));
        }
        fields.push_back(values);
    }
    EXPECT_EQ(fields.size(), 5u) << schedule;
    if (fields.size() != 5) return {};
    std::tm tm{};
    tm.tm_mon = std::stoi(from.substr(0, 2)) - 1;
    tm.tm_mday = std::stoi(from.substr(3, 2));
    tm.tm_year = std::stoi(from.substr(6, 4)) - 1900;
    tm.tm_hour = std::stoi(from.substr(11, 2));
    tm.tm_min = std::stoi(from.substr(14, 2));
    // The seconds of the starting time are left out, so 10:00:30 becomes 10:00:00 and the first
    // minute tried is 10:01:00. A start on a whole minute is skipped as well, which keeps the
    // result strictly after it.
    std::time_t t = ::timegm(&tm) + 60;  // the next whole minute
    auto ok = [](const std::set<int>& s, int v) { return s.empty() || s.count(v) != 0; };
    std::vector<std::string> out;
    // The search stops after 366 days, so a schedule that rarely or never matches gives a short
    // list and not an endless loop. Twenty weekly instants need about 140 days.
    for (int i = 0; i < 60 * 24 * 366 && out.size() < count; ++i, t += 60) {
        std::tm c{};
        ::gmtime_r(&t, &c);
        // All five fields must match. Real cron accepts either day field when both are restricted,
        // so this holds only for schedules that leave at least one of the two as "*", as the ones
        // expected in the test do.
        if (ok(fields[0], c.tm_min) && ok(fields[1], c.tm_hour) && ok(fields[2], c.tm_mday) &&
            ok(fields[3], c.tm_mon + 1) && ok(fields[4], c.tm_wday)) {
            char text[32];
            std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &c);
            out.push_back(text);
        }
    }
    return out;
}

TEST_F(ExportTest, CronJobsParseAsYamlAndRunWhenPlanSays) {
    if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with PyYAML is not installed (Debian package python3-yaml)";
    // Jobs 1 to 6 can be said in cron and jobs 7 to 11 each fail for a reason of their own. Job 6
    // starts ahead, at 10:04, but less than its 5 minute period away, so cron has no earlier
    // instant to run wrongly; job 11 starts years ahead with a 15 minute period and would run far
    // too early.
    const std::vector<std::string> jobs = {
        "1 1/2/90,8:5:0 0,0:30:0 0,0:15:0 >+/bin/sh /C backup \"nightly\"",
        "2 1/2/90,8:5:0 0,0:0:0 0,1:0:0 >C:\\usr\\bin+env",
        "3 ,6:0:0 0,2:0:0 0,6:0:0 >+/bin/true",
        "4 ,23:59:0 1,0:0:0 1,0:0:0 >+/bin/true",
        "5 6/18/2027,6:30:0 0,0:5:0 7,0:0:0 >+/bin/true",
        "6 6/15/2027,10:4:0 0,0:1:0 0,0:5:0 >+/bin/true",
        "7 1/2/90,8:0:0 0,0:10:0 0,1:30:0 >+/bin/true",
        "8 ,0:0:0 0,0:0:5 0,0:0:10 >+/bin/true",
        "9 1/2/90,8:5:30 0,0:1:0 0,1:0:0 >+/bin/true",
        "10 7/4/2027,12:0:0 0,0:10:0 >+/bin/true",
        "11 1/1/2030,8:0:0 0,0:1:0 0,0:15:0 >+/bin/true",
    };
    std::string source;
    for (const std::string& j : jobs) source += j + "\r\n";
    put("KEMO.IUS", source);
    put("boot.ibe", "LANG=C\r\n");
    const std::string out = file("jobs.yaml").string();
    const Outcome r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", out, "--image", "debian:12", "--namespace",
                        "batch", "--now", NOW, "--environment", file("boot.ibe").string(), "--run-as", "nobody"},
                       "TZ=Europe/Berlin");
    // Five jobs are refused, so the code is 1 even though the other six are written.
    EXPECT_EQ(r.code, 1) << r.err;
    for (const char* verdict : {
             "job 1: exported exactly\n", "job 2: exported exactly\n", "job 3: exported exactly\n",
             "job 4: exported exactly\n", "job 5: exported exactly\n", "job 6: exported exactly\n",
             "job 7: not exported: a cron schedule cannot say a period of 1 h 30 min",
             "job 8: not exported: its period of 10 s is no whole number of minutes\n",
             "job 9: not exported: its start 01/02/1990 08:05:30 has seconds",
             "job 10: not exported: it runs once, and a cron schedule says no year\n",
             "job 11: not exported: its first start 01/01/2030 08:00:00 lies more than a period ahead",
             "6 job(s) exported exactly, 0 inexactly, 5 not exported\n"})
        EXPECT_NE(r.err.find(verdict), std::string::npos) << verdict << "\n" << r.err;

    const Outcome y = shell("python3 -c " + quote(R"(
import sys, yaml
for d in yaml.safe_load_all(open(sys.argv[1])):
    if d is None: continue
    s = d['spec']; j = s['jobTemplate']['spec']; p = j['template']['spec']; c = p['containers'][0]
    env = ','.join(e['name'] + '=' + e['value'] for e in c.get('env', []))
    print('|'.join(str(x) for x in [d['apiVersion'], d['kind'], d['metadata']['name'], d['metadata']['namespace'],
        s['schedule'], s['timeZone'], s['concurrencyPolicy'], s['startingDeadlineSeconds'],
        j['activeDeadlineSeconds'], p['restartPolicy'], c['image'], c['workingDir'], ' '.join(c['command']), env]))
)") + " " + quote(out));
    ASSERT_EQ(y.code, 0) << y.err << read(out);
    const std::string home = fs::canonical(dir).string();
    const std::string head = "batch/v1|CronJob|kemo-job-";
    // The two numbers after "Forbid" are the starting deadline, equal to the period, and the
    // active deadline, equal to the run time limit: 900 and 1800 for job 1. Job 2 has a limit of
    // zero and gets 1. Job 5 starts on 06/18/2027, a Friday, hence the weekday 5.
    const std::vector<std::string> expected = {
        head + "1|batch|5,20,35,50 * * * *|Europe/Berlin|Forbid|900|1800|Never|debian:12|" + home +
            "|/bin/sh -c backup \"nightly\"|LANG=C",
        head + "2|batch|5 * * * *|Europe/Berlin|Forbid|3600|1|Never|debian:12|/usr/bin|/usr/bin/env|LANG=C",
        head + "3|batch|0 0,6,12,18 * * *|Europe/Berlin|Forbid|21600|7200|Never|debian:12|" + home +
            "|/bin/true|LANG=C",
        head + "4|batch|59 23 * * *|Europe/Berlin|Forbid|86400|86400|Never|debian:12|" + home + "|/bin/true|LANG=C",
        head + "5|batch|30 6 * * 5|Europe/Berlin|Forbid|604800|300|Never|debian:12|" + home + "|/bin/true|LANG=C",
        head + "6|batch|4,9,14,19,24,29,34,39,44,49,54,59 * * * *|Europe/Berlin|Forbid|300|60|Never|debian:12|" + home +
            "|/bin/true|LANG=C",
    };
    EXPECT_EQ(lines_of(y.out), expected);

    // Each schedule that was read back is expanded and compared with plan's list for the same job.
    // The export ran in the Berlin zone and this comparison in UTC; that works because a cron
    // schedule states wall clock times and UTC has no clock changes.
    for (const std::string& line : lines_of(y.out)) {
        const size_t a = line.find("kemo-job-") + 9;
        const int job = std::stoi(line.substr(a));
        const size_t s = line.find("|batch|") + 7;
        const std::string schedule = line.substr(s, line.find('|', s) - s);
        SCOPED_TRACE(schedule);
        // The job is planned from a file of its own, so that none of the twenty instants asked for
        // go to other jobs.
        put("one.ius", jobs.at(size_t(job - 1)) + "\r\n");
        EXPECT_EQ(cron_instants(schedule, NOW, 20), plan(file("one.ius").string(), job, 20));
    }
}

// The Debian python3 with its kubernetes and yaml modules (not a python3 of
// another installation earlier on PATH).
constexpr char SYSTEM_PYTHON[] = "/usr/bin/python3";

// The text goes straight into a Python import statement, so several modules can be given with
// commas, as in "yaml, kubernetes". One missing module makes the whole check fail.
bool have_python_modules(const char* modules) {
    return std::system((std::string(SYSTEM_PYTHON) + " -c 'import " + modules + "' >/dev/null 2>&1").c_str()) == 0;
}

// Reads every CronJob of the YAML file through the Kubernetes API types
// (each object turned into the client's model and back must come out as it
// went in: a field the API does not know, a wrong type or a missing
// required field shows) and checks the API server's rules for the names,
// the namespace, the environment names and the time zone. Prints one line
// per CronJob: name|namespace|schedule|timeZone|command|env.
constexpr char SCHEMA_CHECK[] = R"(
import json, os, re, sys, yaml
from kubernetes.client import ApiClient
api = ApiClient()
class Response:
    def __init__(self, doc): self.data = json.dumps(doc)
label = re.compile(r'^[a-z0-9]([-a-z0-9]*[a-z0-9])?$')
env_name = re.compile(r'^[-._a-zA-Z][-._a-zA-Z0-9]*$')
zone_part = re.compile(r'^[A-Za-z\.\-_0-9+]{1,14}$')
bad = []
for doc in yaml.safe_load_all(open(sys.argv[1])):
    if doc is None: continue
    spec = doc['spec']
    # timeZone is newer than these models (Kubernetes 1.25): checked below.
    zone = spec.pop('timeZone', None)
    back = api.sanitize_for_serialization(api.deserialize(Response(doc), 'V1CronJob'))
    if back != doc: bad.append('not as the API types read it: %s\n  read back: %s' % (doc, back))
    name, ns = doc['metadata']['name'], doc['metadata'].get('namespace', '')
    if len(name) > 52 or not all(label.match(p) for p in name.split('.')): bad.append('name ' + name)
    if ns and (len(ns) > 63 or not label.match(ns)): bad.append('namespace ' + ns)
    c = spec['jobTemplate']['spec']['template']['spec']['containers'][0]
    for e in c.get('env', []):
        if not env_name.match(e['name']): bad.append('env name ' + e['name'])
    if zone is not None:
        if (zone.lower() == 'local' or any(p in ('.', '..') or p.startswith('-') or not zone_part.match(p)
                                           for p in zone.split('/'))
                or not open(os.path.join('/usr/share/zoneinfo', zone), 'rb').read(4) == b'TZif'):
            bad.append('timeZone ' + zone)
    pod = spec['jobTemplate']['spec']['template']['spec']
    if not pod['securityContext']['runAsNonRoot'] or pod['securityContext']['runAsUser'] == 0:
        bad.append('runs as root')
    print('|'.join([name, ns, spec['schedule'], str(zone), ' '.join(c['command']),
                    ','.join(e['name'] + '=' + e['value'] for e in c.get('env', []))]))
if bad:
    print('\n'.join(bad), file=sys.stderr)
    sys.exit(1)
)";

// Both jobs are exported once per TZ value, and SCHEMA_CHECK reads the file through the Kubernetes
// client types and prints what it found. The second half gives the tool names the API server would
// refuse and expects it to stop them itself.
TEST_F(ExportTest, CronJobsPassTheApiTypesAndTheServersRules) {
    if (!have_python_modules("yaml, kubernetes"))
        GTEST_SKIP() << "/usr/bin/python3 lacks yaml or kubernetes (Debian packages python3-yaml, python3-kubernetes)";
    // Kubernetes expands $(NAME) in commands and environment values and turns "$$" into "$". To
    // reach the shell unchanged, every "$" has to be doubled in the file, so "$$ $(HOME)" is
    // expected as "$$$$ $$(HOME)".
    put("KEMO.IUS",
        "1 ,0:0:0 0,0:1:0 0,0:15:0 >+/bin/sh /C echo $$ $(HOME) ${X} 50%\r\n"
        "2 ,6:0:0 0,0:1:0 1,0:0:0 >+/bin/true\r\n");
    put("boot.ibe", "PATH=/usr/bin:/bin\r\nA.B-c_d=x $(PATH) $$\r\n");
    struct ZoneCase {
        const char* tz;
        const char* zone;  // the timeZone written, "None" for none
        int code;
    };
    // The first four values lead to a name in the zone database, after a leading ":" or the
    // zoneinfo directory is removed. The last three do not: a rule string, the reserved word Local
    // and a zone that does not exist. These are exported without timeZone, which counts as inexact
    // and gives code 1.
    for (const ZoneCase& z : {ZoneCase{"Europe/Berlin", "Europe/Berlin", 0}, ZoneCase{":America/New_York", "America/New_York", 0},
                              ZoneCase{"EST5EDT", "EST5EDT", 0}, ZoneCase{"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", 0},
                              ZoneCase{"CET-1CEST,M3.5.0,M10.5.0/3", "None", 1}, ZoneCase{"Local", "None", 1},
                              ZoneCase{"Mars/Olympus", "None", 1}}) {
        SCOPED_TRACE(z.tz);
        const std::string out = file("jobs.yaml").string();
        const Outcome r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", out, "--image", "debian:12",
                                "--namespace", "night-jobs", "--instance", "box2", "--run-as", "nobody", "--now", NOW,
                                "--environment", file("boot.ibe").string()},
                               "TZ=" + quote(z.tz));
        EXPECT_EQ(r.code, z.code) << r.err;
        if (z.code != 0) {
            EXPECT_NE(r.err.find("job 1: exported inexactly: TZ=\"" + std::string(z.tz) + "\" "), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("the CronJob gets no timeZone and runs in the zone of the cluster's controller"),
                      std::string::npos)
                << r.err;
        }
        const Outcome y = shell(std::string(SYSTEM_PYTHON) + " -c " + quote(SCHEMA_CHECK) + " " + quote(out));
        // The script exits with 1 when any of its rules is broken, so this one assertion covers
        // the names, the types and the security settings.
        ASSERT_EQ(y.code, 0) << y.err << read(out);
        const std::string zone = z.zone;
        EXPECT_EQ(lines_of(y.out),
                  (std::vector<std::string>{
                      "kemo-box2-job-1|night-jobs|0,15,30,45 * * * *|" + zone + "|/bin/sh -c echo $$$$ $$(HOME) $${X} 50%|"
                          "PATH=/usr/bin:/bin,A.B-c_d=x $$(PATH) $$$$",
                      "kemo-box2-job-2|night-jobs|0 6 * * *|" + zone + "|/bin/true|PATH=/usr/bin:/bin,A.B-c_d=x $$(PATH) $$$$"}));
    }
    // The README lies beside the YAML file, and its commands must carry the namespace and the
    // instance label; otherwise the delete command could reach CronJobs of another instance.
    const std::string readme = read(file("jobs.yaml.README"));
    for (const std::string& command : {"kubectl apply -n night-jobs --dry-run=server -f " + file("jobs.yaml").string(),
                                       "kubectl apply -n night-jobs -f " + file("jobs.yaml").string(),
                                       std::string("kubectl delete cronjobs -n night-jobs -l "
                                                   "app.kubernetes.io/managed-by=kemo-sched,kemo-instance=box2")})
        EXPECT_NE(readme.find(command), std::string::npos) << command << "\n" << readme;

    // What the API server would refuse is not exported.
    put("bad.ibe", "PATH=/bin\r\n1BAD=x\r\n");
    Outcome r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", file("b.yaml").string(), "--image", "i",
                      "--now", NOW, "--environment", file("bad.ibe").string(), "--run-as", "nobody"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("job 1: not exported: the API server refuses the environment variable name \"1BAD\""),
              std::string::npos)
        << r.err;
    put("space.ibe", "MY VAR=x\r\n");
    r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", file("b.yaml").string(), "--image", "i", "--now",
              NOW, "--environment", file("space.ibe").string(), "--run-as", "nobody"});
    EXPECT_NE(r.err.find("job 2: not exported: the API server refuses the environment variable name \"MY VAR\""),
              std::string::npos)
        << r.err;
    r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", file("b.yaml").string(), "--image", "i", "--now",
              NOW, "--instance", "Box_2", "--run-as", "nobody"});
    // "Box_2" is accepted as an instance name in itself, and the refusal comes for each job when
    // the CronJob name is formed: capitals and underscores are not allowed there.
    EXPECT_NE(r.err.find("job 1: not exported: the API server refuses the CronJob name \"kemo-Box_2-job-1\""),
              std::string::npos)
        << r.err;
    // 64 letters are one more than the 63 a namespace may have. A bad namespace concerns the whole
    // export, so it is a usage error with code 2 and not a refusal for each job.
    for (const std::string& ns : {std::string("Bad_NS"), std::string("-x"), std::string(64, 'a')}) {
        r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", file("b.yaml").string(), "--image", "i",
                  "--namespace", ns});
        EXPECT_EQ(r.code, 2) << ns;
        EXPECT_NE(r.err.find("is refused by the API server"), std::string::npos) << r.err;
    }
    // kemo's user root: the pods run as an unprivileged user.
    r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", file("root.yaml").string(), "--image", "i", "--now",
              NOW, "--run-as", "root"});
    // The job is still written, with another user than the one asked for, and so it is reported as
    // inexact with code 1.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("job 1: exported inexactly: kemo's user is root, and the CronJob runs as the unprivileged uid "
                         "65534"),
              std::string::npos)
        << r.err;
    EXPECT_NE(read(file("root.yaml")).find("runAsUser: 65534\n"), std::string::npos);
}

// The next instants of the CronJob controller's own cron library, from
// tests/app/cron_next (built with Debian's golang-github-robfig-cron-dev).
class ControllerCron {
public:
    explicit ControllerCron(const fs::path& work) : work_(work) {}
    // Returns an empty string on success and otherwise the reason, which the tests use as their
    // skip message. It must succeed before next() is called, since that runs the program built
    // here.
    std::string build() {
        if (std::system("command -v go >/dev/null 2>&1") != 0) return "go is not installed (Debian package golang-go)";
        if (!fs::exists("/usr/share/gocode/src/github.com/robfig/cron/spec.go"))
            return "the cron library is not installed (Debian package golang-github-robfig-cron-dev)";
        // With modules off and GOPATH at Debian's source tree, the build uses the installed
        // library and fetches nothing. The build cache and the program both go into the work
        // directory, so nothing is written to the user's home.
        const std::string cmd = "cd " + quote(work_.string()) +
                                " && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=" + quote((work_ / "gocache").string()) +
                                " GOFLAGS= go build -o cron_next " + quote(std::string(KEMO_TESTS_DIR) + "/app/cron_next/main.go") +
                                " >go.log 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::ifstream log(work_ / "go.log");
            return "cannot build cron_next: " + std::string(std::istreambuf_iterator<char>(log), {});
        }
        return {};
    }
    // Each request "SCHEDULE|ZONE|FROM|COUNT" gives its instants.
    std::vector<std::vector<std::string>> next(const std::vector<std::string>& requests) const {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the program below reads it.
        std::ofstream(work_ / "cron.in") << [&] {
            std::string t;
            for (const std::string& r : requests) t += r + "\n";
            return t;
        }();
        const std::string cmd = quote((work_ / "cron_next").string()) + " <" + quote((work_ / "cron.in").string()) +
                                " >" + quote((work_ / "cron.out").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(work_ / "cron.out");
        std::vector<std::vector<std::string>> out;
        // The program answers one line per request in the same order, with the instants separated
        // by commas, so callers match answers to requests by position.
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> instants;
            std::istringstream l(line);
            for (std::string t; std::getline(l, t, ',');) instants.push_back(t);
            out.push_back(instants);
        }
        return out;
    }

private:
    fs::path work_;
};

// Makes 150 random jobs that cron can state exactly, exports them in two zones and lets the
// library used by the CronJob controller compute each job's next twenty instants, which must equal
// plan's. This tests the exporter against the real reader of its schedules and not against the
// test's own cron_instants.
TEST_F(ExportTest, RandomExactCronJobsMatchPlanInTheControllersLibrary) {
    if (!have_python_modules("yaml"))
        GTEST_SKIP() << "/usr/bin/python3 lacks yaml (Debian package python3-yaml)";
    ControllerCron cron(dir);
    if (const std::string why = cron.build(); !why.empty()) GTEST_SKIP() << why;
    // A new seed for every run widens the coverage over time; the trace names it in each failure
    // so that it can be put here to repeat the jobs.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    // Periods a cron schedule says, in minutes.
    const unsigned periods[] = {1, 2, 3, 4, 5, 6, 10, 12, 15, 20, 30, 60, 120, 180, 240, 360, 480, 720, 1440, 10080};
    struct Job {
        int number;
        std::string line;
    };
    std::vector<Job> jobs;
    std::string source;
    for (int n = 1; n <= 150; ++n) {
        const unsigned minutes = periods[pick(sizeof periods / sizeof periods[0])];
        char line[128];
        if (pick(4) == 0) {
            // A first start within one period from now (06/15/2027 10:00:30).
            const unsigned ahead = 1 + pick(minutes);
            // With ahead = 900 this is 600 + 900 = 1500 minutes, which the next line writes as day
            // 15 + 1 = 16 at 1:00. Even the largest value, a week ahead, gives 6/22 at 10:00:00,
            // still within one period of 10:00:30.
            const unsigned at = 10 * 60 + ahead;  // minutes of the day
            std::snprintf(line, sizeof line, "%d 6/%u/2027,%u:%u:0 0,0:1:0 %u,%u:%u:0 >+/bin/true", n, 15 + at / 1440,
                          at % 1440 / 60, at % 60, minutes / 1440, minutes % 1440 / 60, minutes % 60);
        } else {
            // The years run from 1990 to 2026, so the start lies before NOW, and days stop at 28
            // so that the date is valid in every month.
            std::snprintf(line, sizeof line, "%d %u/%u/%u,%u:%u:0 0,0:1:0 %u,%u:%u:0 >+/bin/true", n, 1 + pick(12),
                          1 + pick(28), 1990 + pick(37), pick(24), pick(60), minutes / 1440, minutes % 1440 / 60,
                          minutes % 60);
        }
        jobs.push_back({n, line});
        source += std::string(line) + "\r\n";
    }
    put("KEMO.IUS", source);
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        const std::string env = std::string("TZ=") + zone;
        const std::string out = file("jobs.yaml").string();
        const Outcome r = run({"export", file("KEMO.IUS").string(), "--kubernetes", out, "--image", "i", "--now", NOW,
                               "--run-as", "nobody"},
                              env);
        ASSERT_EQ(r.code, 0) << r.err;
        const Outcome y = shell(std::string(SYSTEM_PYTHON) + " -c " + quote(R"(
import sys, yaml
for d in yaml.safe_load_all(open(sys.argv[1])):
    if d: print(d['metadata']['labels']['kemo-job'] + '|' + d['spec']['schedule'] + '|' + d['spec']['timeZone'])
)") + " " + quote(out));
        ASSERT_EQ(y.code, 0) << y.err;
        const std::vector<std::string> listed = lines_of(y.out);
        ASSERT_EQ(listed.size(), jobs.size());
        // The program takes its starting point as seconds since 1970, and date converts the local
        // time with the same zone as the export.
        const Outcome from = shell("date -d " + quote(NOW_ISO) + " +%s", env);
        std::vector<std::string> requests;
        // A listed line is "number|schedule|zone"; cutting at the first bar and adding the start
        // and the count gives the request form of next(). The job number is kept apart and read
        // again below, where stoi stops at the bar.
        for (const std::string& l : listed) requests.push_back(l.substr(l.find('|') + 1) + "|" + lines_of(from.out).at(0) + "|20");
        const auto instants = cron.next(requests);
        ASSERT_EQ(instants.size(), listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            const int number = std::stoi(listed[i]);
            SCOPED_TRACE(jobs.at(size_t(number - 1)).line + " as " + requests[i]);
            put("one.ius", jobs.at(size_t(number - 1)).line + "\r\n");
            const Outcome p = run({"plan", file("one.ius").string(), "--now", NOW, "--count", "20"}, env);
            std::vector<std::string> planned;
            for (const std::string& l : lines_of(p.out)) planned.push_back(l.substr(0, 19));
            EXPECT_EQ(instants[i], planned);
        }
    }
}

// The three jobs meet the Berlin clock changes in different ways: 02:30 falls in the hour that is
// missing in March and comes twice in October, while the 20 minute and hourly jobs run through it.
// plan must show for each what the controller's library will do.
TEST_F(ExportTest, ControllersLibraryMeetsLocalClockChangesAsPlanShows) {
    if (!have_python_modules("yaml")) GTEST_SKIP() << "/usr/bin/python3 lacks yaml (Debian package python3-yaml)";
    ControllerCron cron(dir);
    if (const std::string why = cron.build(); !why.empty()) GTEST_SKIP() << why;
    if (!zone_changes("Europe/Berlin", "2027-03-28 01:00:00", "2027-03-28 04:00:00") ||
        !zone_changes("Europe/Berlin", "2027-10-31 01:00:00", "2027-10-31 04:00:00"))
        GTEST_SKIP() << "the zone database here has no clock changes for Europe/Berlin in 2027";
    const std::vector<std::string> jobs = {
        "1 ,02:30:00 0,0:1:0 1,0:0:0 >+/bin/true",
        "2 ,00:00:00 0,0:1:0 0,0:20:0 >+/bin/true",
        "3 ,00:10:00 0,0:1:0 0,1:0:0 >+/bin/true",
    };
    std::string source;
    for (const std::string& j : jobs) source += j + "\r\n";
    put("KEMO.IUS", source);
    const std::string env = "TZ=Europe/Berlin";
    const Outcome r = run({"export", file("KEMO.IUS").string(), "--kubernetes", file("j.yaml").string(), "--image", "i",
                           "--now", "2027-03-27 20:00:00", "--run-as", "nobody"},
                          env);
    ASSERT_EQ(r.code, 0) << r.err;
    const Outcome y = shell(std::string(SYSTEM_PYTHON) + " -c " + quote(R"(
import sys, yaml
for d in yaml.safe_load_all(open(sys.argv[1])):
    if d: print(d['metadata']['labels']['kemo-job'] + '|' + d['spec']['schedule'] + '|' + d['spec']['timeZone'])
)") + " " + quote(file("j.yaml").string()));
    ASSERT_EQ(lines_of(y.out).size(), jobs.size()) << y.err;
    // Both moments lie shortly before a change. Twelve instants take the 20 minute job about four
    // hours on, past the change, and the daily job more than a week.
    for (const char* now : {"2027-03-28 00:30:00", "2027-10-31 00:30:00"}) {
        SCOPED_TRACE(now);
        const Outcome from = shell("date -d " + quote(now) + " +%s", env);
        for (const std::string& l : lines_of(y.out)) {
            const int number = std::stoi(l);
            put("one.ius", jobs.at(size_t(number - 1)) + "\r\n");
            const Outcome p = run({"plan", file("one.ius").string(), "--now", now, "--count", "12"}, env);
            std::vector<std::string> planned;
            for (const std::string& line : lines_of(p.out)) planned.push_back(line.substr(0, 19));
            // A single request is sent, so its answer is the first entry; at(0) throws if the
            // program gave none.
            EXPECT_EQ(cron.next({l.substr(l.find('|') + 1) + "|" + lines_of(from.out).at(0) + "|12"}).at(0), planned)
                << l;
        }
    }
}

// Job 3 is due at 06:00 only and misses the repeated hour, so it alone stays exact in Berlin; the
// other three have instants between 02:00 and 03:00. The export runs from June, so the exporter
// has to look ahead to October to notice.
TEST_F(ExportTest, TimersDueInTheRepeatedHourAreInexact) {
    if (!zone_changes("Europe/Berlin", "2027-10-31 01:00:00", "2027-10-31 04:00:00"))
        GTEST_SKIP() << "the zone database here has no clock changes for Europe/Berlin in 2027";
    put("KEMO.IUS",
        "1 ,02:30:00 0,0:0:5 1,0:0:0 >+/bin/true\r\n"
        "2 ,00:00:00 0,0:0:5 0,0:20:0 >+/bin/true\r\n"
        "3 ,06:00:00 0,0:0:5 1,0:0:0 >+/bin/true\r\n"
        "4 ,00:00:00 0,0:0:5 0,0:0:7 >+/bin/true\r\n");
    const std::vector<std::string> args = {"export", file("KEMO.IUS").string(), "--systemd", file("u").string(),
                                           "--now", "2027-06-01 00:00:00"};
    const Outcome berlin = tool(args, "TZ=Europe/Berlin");
    EXPECT_EQ(berlin.code, 1);
    const std::string why = ": exported inexactly: in the hour the clocks go back (10/31/2027 02:00:00 to 03:00:00 "
                            "comes twice) systemd runs its instants once, kemo a second time\n";
    for (const std::string& line : {"job 1" + why, "job 2" + why, std::string("job 3: exported exactly\n"), "job 4" + why})
        EXPECT_NE(berlin.err.find(line), std::string::npos) << line << berlin.err;
    // Tokyo's clocks do not change in that year, so the same four jobs are all exact and the code
    // is 0.
    const Outcome tokyo = tool(args, "TZ=Asia/Tokyo");
    EXPECT_EQ(tokyo.code, 0) << tokyo.err;
}

TEST_F(ExportTest, UsageErrorsExitWithTwoAndHelpNamesTheOptions) {
    put("KEMO.IUS", "1 ,0:0:0 0,0:1:0 0,1:0:0 >+/bin/true\r\n");
    const std::string s = file("KEMO.IUS").string();
    // The cases cover a missing source or target, two targets at once, options that belong to the
    // other target, a missing image or option value, month 13 in both date forms, an unknown
    // option, a second schedule and --user together with --run-as. Each must print the usage text
    // along with code 2.
    const std::vector<std::vector<std::string>> bad = {
        {"export"},
        {"export", s},
        {"export", s, "--systemd", "a", "--kubernetes", "b", "--image", "i"},
        {"export", s, "--kubernetes", "b"},
        {"export", s, "--systemd", "a", "--image", "i"},
        {"export", s, "--kubernetes", "b", "--image", "i", "--user"},
        {"export", s, "--systemd"},
        {"export", s, "--systemd", "a", "--now", "13/01/2027 00:00:00"},
        {"export", s, "--systemd", "a", "--frob"},
        {"export", s, s, "--systemd", "a"},
        {"export", s, "--systemd", "a", "--user", "--run-as", "nobody"},
        {"export", s, "--systemd", "a", "--now", "2027-13-01 00:00:00"},
    };
    for (const auto& args : bad) {
        const Outcome r = tool(args);
        EXPECT_EQ(r.code, 2) << args.size() << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
    // A schedule that cannot be found is a failure of the run, with code 1, and not a usage error.
    EXPECT_EQ(tool({"export", file("none.ius").string(), "--systemd", file("a").string()}).code, 1);
    // An ordinary file stands where the unit directory should be, so writing must fail, and that
    // failure has to be reported against the job.
    put("plain", "");
    const Outcome blocked = tool({"export", s, "--systemd", file("plain").string(), "--now", NOW});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_NE(blocked.err.find("job 1: not exported: its units could not be written\n"), std::string::npos)
        << blocked.err;
    const Outcome help = tool({"export", "--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* option : {"--systemd", "--user", "--kubernetes", "--image", "--namespace", "--allow-inexact",
                               "--environment", "--now"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // The other commands keep working beside export.
    EXPECT_EQ(tool({"plan", s, "--now", NOW, "--count", "1"}).out, "06/15/2027 11:00:00 job 1\n");
}

TEST_F(ExportTest, AllowInexactTakesAStartToTheNearestMinute) {
    put("KEMO.IUS", "9 1/2/90,8:5:30 0,0:1:0 0,1:0:0 >+/bin/true\r\n");
    const std::string out = file("jobs.yaml").string();
    const Outcome r = tool({"export", file("KEMO.IUS").string(), "--kubernetes", out, "--image", "i", "--allow-inexact",
                        "--now", NOW, "--run-as", "nobody"});
    // A start at 08:05:30 lies halfway between two minutes and goes up to 08:06, hence minute 6 in
    // the schedule. The option lets the job be written but does not make the export count as
    // exact, so the code is still 1.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("job 9: exported inexactly: its start 01/02/1990 08:05:30 is taken to the nearest minute, "
                         "08:06:00\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(read(out).find("schedule: \"6 * * * *\""), std::string::npos) << read(out);
    // Without --namespace the file must name none, which leaves the choice to kubectl when it is
    // applied.
    EXPECT_EQ(read(out).find("namespace:"), std::string::npos);
}

}  // namespace
}  // namespace kemo::test

#endif  // KEMO_SCHED_BIN
