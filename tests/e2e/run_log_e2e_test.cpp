// The run log, "kemo status" and "kemo reload" with the real binary in tmux:
// a schedule with a job that succeeds, one that exits 3, one that overruns,
// one whose program is missing and one that leaves a daemon.

// GCC 12 with the sanitizers takes std::regex's own state objects for
// uninitialized (-Wmaybe-uninitialized, a false positive in <regex>).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tmux_harness.h"

#include <algorithm>
#include <regex>
#include <vector>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

// Drives a running kemo through a scratch home directory and judges it by three outputs: its log
// file, the answers of a second kemo process started beside it, and the tmux screen. The fixture's
// helpers fetch the log and the command answers afresh on every call, so they can be polled with
// wait_for. In the tests a schedule is written first, then kemo starts, and the checks follow a
// log line or screen that shows the awaited state. Termination comes last and needs the idle
// screen.
class RunLogInTmux : public KemoInTmux {
protected:
    // The answer holds standard output and standard error together and ends with "exit N", which
    // is why expected texts below include the exit code.
    std::string kemo_command(const std::string& args) {
        return kemo_in(home_, args);
    }
    // A log that does not exist yet reads as an empty string, so polling may begin before kemo has
    // written its first line.
    std::string log() { return read_text(home_ / "KEMO.LOG"); }
    // The pattern may match anywhere in the log. One that spans "\n" also proves that two lines
    // follow each other directly.
    bool logged(const std::string& pattern) { return std::regex_search(log(), std::regex(pattern)); }
};

// Ends with the blank before the message, so a message can be appended directly, as in "2030-01-02
// 03:04:05 job 1 started".
constexpr char STAMP[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";

TEST_F(RunLogInTmux, RecordsEveryKindOfEndAndTellsTheStatus) {
    {
        // The script exits after a second command while its background sleep lives on. The
        // temporary stream closes at the end of this statement, so the script is complete before
        // it is made executable.
        std::ofstream(home_ / "daemon.sh") << "#!/bin/sh\nsleep 1000 &\necho $! > daemon\n";
        fs::permissions(home_ / "daemon.sh", fs::perms::owner_all);
    }
    // One shared start time makes the five jobs due together, two seconds ahead to leave kemo time
    // to start.
    const std::string at = start_in(2);
    std::string overrun = job_line(3, at, "H:\\+/bin/sleep 60");
    // Cuts the run time from five minutes to two seconds, far below the job's 60-second sleep.
    // Both texts have 14 characters, so the later columns keep their places.
    overrun.replace(overrun.find("00000,00:05:00"), 14, "00000,00:00:02");
    write_schedule(job_line(1, at, "H:\\+/bin/true") + job_line(2, at, "H:\\+/bin/sh -c \"exit 3\"") + overrun +
                   job_line(4, at, "H:\\+/nonexistent/rsync -a x y") + job_line(5, at, "H:\\+daemon.sh"));
    start_kemo();
    // A std::string copy, because two character arrays cannot be joined with +.
    const std::string s = STAMP;
    ASSERT_TRUE(wait_for([&] { return logged(s + "job 5 ended, exit 0 after"); }, 30s)) << log();
    EXPECT_TRUE(logged("^" + s + "kemo started, schedule KEMO.RTS \\(compiled from KEMO.IUS\\), 5 jobs\n")) << log();
    // After C++ unescaping the regex has H:\\\+, which matches the literal H:\+ of the command.
    EXPECT_TRUE(logged(s + "job 1 started, pid \\d+: H:\\\\\\+/bin/true\n" + s +
                       "job 1 ended, exit 0 after \\d+\\.\\d s\n")) << log();
    EXPECT_TRUE(logged(s + "job 2 ended, exit 3 after ")) << log();
    EXPECT_TRUE(logged(s + "job 3 ended, exit 240, run time used up after ")) << log();
    EXPECT_TRUE(logged(s + "job 4 not started: path not found \\(3\\), /nonexistent/rsync: No such file or directory: "
                           "H:\\\\\\+/nonexistent/rsync -a x y\n")) << log();
    EXPECT_TRUE(logged(s + "job 5 left process \\d+ running \\(resident\\)\n")) << log();
    const std::string failures = log();
    // First and last hit coincide only if there is a single one. With no hit both would be npos
    // and equal too, so the check for job 4 above has to stay.
    EXPECT_EQ(failures.find("job 4 not started"), failures.rfind("job 4 not started")) << "one line for a series";

    const std::string json = kemo_command("status --json");
    // Job 4 could not start and is still in the cycle queue, while the daemon of job 5 is listed
    // under the job that left it.
    EXPECT_TRUE(std::regex_search(json, std::regex("^\\{\"running\":null,\"job_queue\":\\[\\],\"cycle_queue\":\\[4\\],"
                                                   "\"next\":\\[.*\\],\"residents\":\\[\\{\"pid\":\\d+,\"job\":5\\}\\],"
                                                   "\"last\":\\[\\{\"job\":1,\"status\":\"exit 0\",\"at\":\""))) << json;
    EXPECT_NE(json.find("{\"job\":3,\"status\":\"exit 240, run time used up\""), std::string::npos) << json;
    EXPECT_NE(json.find("\nexit 0\n"), std::string::npos) << json;

    // The viewer shows the log.
    keys("M");
    ASSERT_TRUE(wait_for([&] { return shows("Terminate KEMO"); })) << screen();
    keys("V");
    ASSERT_TRUE(wait_for([&] { return shows("job 2 ended, exit 3"); })) << screen();
    keys("q");
    ASSERT_TRUE(wait_for([&] { return shows("Terminate KEMO"); })) << screen();
    // Sent with type, which quotes it: keys passes its text to the shell unquoted, where * could
    // expand to file names.
    type("*");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();

    // A new source, and the running copy builds it on request.
    std::ofstream(home_ / "KEMO.IUS", std::ios::binary) << job_line(7, start_in(600), "H:\\+/bin/true");
    EXPECT_EQ(kemo_command("reload"), "schedule reloaded, 1 job\nexit 0\n");
    EXPECT_TRUE(fs::exists(home_ / "KEMO.BAK"));
    EXPECT_TRUE(wait_for([&] { return logged(s + "schedule reloaded, 1 job\n"); })) << log();

    ASSERT_TRUE(terminate_at_idle()) << screen();
    // The $ pins these two lines to the end of the log. They are complete by now, since the exit
    // code that terminate_at_idle waits for is written after kemo has ended.
    EXPECT_TRUE(logged(s + "resident \\d+ ended\n" + s + "kemo ended \\(\"!\"\\)\n$")) << log();
    EXPECT_NE(kemo_command("status").find("kemo: no copy of kemo runs for this user and instance"), std::string::npos);
}

TEST_F(RunLogInTmux, SignalsRunTimeNotesAndResidentEndsAreLoggedAsTheyHappen) {
    const std::string at = start_in(2);
    // Two commands keep the shell alive as the parent of sleep, so it can still reach "exit 1"
    // once the sleep has been ended.
    std::string inner = job_line(2, at, "H:\\+/bin/sh -c \"sleep 30; exit 1\"");
    inner.replace(inner.find("00000,00:05:00"), 14, "00000,00:00:02");
    // Job 1's shell kills itself through $$. Job 3 leaves a sleep of three seconds, short enough
    // to end by itself during the test.
    write_schedule(job_line(1, at, "H:\\+/bin/sh -c \"kill -9 $$\"") + inner +
                   job_line(3, at, "H:\\+/bin/sh -c \"sleep 3 &\""));
    start_kemo();
    const std::string s = STAMP;
    ASSERT_TRUE(wait_for([&] { return logged(s + "job 3 left process \\d+ running \\(resident\\)\n"); }, 40s)) << log();
    EXPECT_TRUE(logged(s + "job 1 ended, signal 9 after \\d+\\.\\d s\n")) << log();
    // The run time ended the sleep; the shell then ended on its own.
    EXPECT_TRUE(logged(s + "job 2 ended, exit 1 after \\d+\\.\\d s, run time used up at \\d+\\.\\d s\n")) << log();
    // The resident's end is logged while kemo idles, and the status no
    // longer lists it.
    ASSERT_TRUE(wait_for([&] { return logged(s + "resident \\d+ ended\n"); }, 20s)) << log();
    EXPECT_NE(kemo_command("status").find("residents: none\n"), std::string::npos);
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

TEST_F(RunLogInTmux, ReloadRefusesASkippedJobLineForceBuildsItAndNothingWaitingChangesNothing) {
    // Due in ten minutes, so no job runs while the reloads are tested.
    const std::string good = job_line(1, start_in(600), "H:\\+/bin/true");
    write_schedule(good);
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_EQ(read_text(home_ / "KEMO.SRC"), good);  // the last good source
    EXPECT_EQ(kemo_command("reload"),
              "nothing to reload: no KEMO.IUS waits in the home directory; the schedule stays as it is (kemo "
              "reload --force builds it again from KEMO.RTS)\nexit 0\n");

    const std::string bad = "; two jobs\n" + job_line(2, start_in(600), "H:\\+/bin/true") +
                            "3 01/x1/2030,00:00:00 >H:\\+/bin/true\n";
    write_schedule(bad);
    const std::string refused = kemo_command("reload");
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(refused.rfind("reload refused: KEMO.IUS has 1 job line(s) that would be skipped", 0), 0u) << refused;
    EXPECT_NE(refused.find("\nKEMO.IUS:3: skipped: job 3: time part rejected at column 6 on character 'x'\nexit 1\n"),
              std::string::npos) << refused;
    EXPECT_EQ(read_text(home_ / "KEMO.IUS"), bad);  // the source stays

    const std::string forced = kemo_command("reload --force");
    // The forced build succeeds with the one valid job, yet the command still exits 1 because a
    // line was skipped.
    EXPECT_EQ(forced, "schedule reloaded, 1 job\nKEMO.IUS:3: skipped: job 3: time part rejected at column 6 on "
                      "character 'x'\nexit 1\n");
    const std::string s = STAMP;
    EXPECT_TRUE(logged(s + "schedule reloaded, 1 job\n" + s + "KEMO.IUS:3: skipped: job 3: ")) << log();
    EXPECT_EQ(read_text(home_ / "KEMO.SRC"), good);  // not replaced by the bad one
    EXPECT_EQ(read_text(home_ / "KEMO.BAK"), bad);
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

// "kemo status" lists START + k x PERIOD exactly, the same instants on
// every call, and the same as kemo-sched plan at that moment.
TEST_F(RunLogInTmux, StatusListsTheInstantsThatPlanPrints) {
    // job_line has a fixed period of zero, so this builds its own line: run time 5 s, period 7 s.
    auto periodic = [](int n, const std::string& start) {
        char text[160];
        std::snprintf(text, sizeof text, "%-3d %s 00000,00:00:05 00000,00:00:07      >H:\\+/bin/true\r\n", n,
                      start.c_str());
        return std::string(text);
    };
    // Equal periods with starts 2 s apart keep the two jobs from ever falling due at the same
    // instant, so the order of the list is unambiguous.
    write_schedule(periodic(1, "01/01/2020,00:00:03") + periodic(2, "01/01/2020,00:00:05"));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    // "next": ... {"job":N,"due":"YYYY-MM-DD HH:MM:SS"} as "MM/DD/YYYY HH:MM:SS job N".
    auto next_of = [](const std::string& json) {
        std::vector<std::string> out;
        const std::regex item("\\{\"job\":(\\d+),\"due\":\"(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d:\\d\\d:\\d\\d)\"\\}");
        // Only the part between these keys is searched, which keeps entries of other lists out. If
        // a key is missing the result is empty, and the size checks below fail.
        const size_t from = json.find("\"next\":"), to = json.find("\"residents\":");
        if (from == std::string::npos || to == std::string::npos) return out;
        const std::string part = json.substr(from, to - from);
        for (std::sregex_iterator it(part.begin(), part.end(), item), end; it != end; ++it) {
            const std::smatch& m = *it;
            // Turns the date round: job 1 due "2030-01-02 03:04:05" becomes "01/02/2030 03:04:05
            // job 1".
            out.push_back(m[3].str() + "/" + m[4].str() + "/" + m[2].str() + " " + m[5].str() + " job " + m[1].str());
        }
        return out;
    };
    const std::vector<std::string> first = next_of(kemo_command("status --json"));
    ASSERT_EQ(first.size(), 10u);
    // The planned instants from the first one listed on.
    const std::string sched = (fs::path(KEMO_BIN).parent_path() / "kemo-sched").string();
    // Date, blank and time take 10 + 1 + 8 = 19 characters, which leaves out " job N".
    const std::string when = first[0].substr(0, 19);
    // Planning from the first listed instant itself makes the comparison independent of the time
    // that passed since the status call; plan is expected to include an instant equal to --now.
    const std::string plan = output_of(quote(sched) + " plan " + quote((home_ / "KEMO.RTS").string()) + " --now " +
                                       quote(when) + " --count 10 2>/dev/null");
    std::string listed;
    for (const std::string& l : first) listed += l + "\n";
    EXPECT_EQ(listed, plan);
    // A later call lists the same instants (those not passed meanwhile).
    const std::vector<std::string> again = next_of(kemo_command("status --json"));
    ASSERT_FALSE(again.empty());
    // Instants may have passed between the calls. If two have, again[0] equals first[2] and the
    // loop compares the eight that overlap.
    const auto at = std::find(first.begin(), first.end(), again[0]);
    // Must stop the test here, as the loop would otherwise start from the end iterator and compare
    // nothing.
    ASSERT_NE(at, first.end()) << again[0] << "\n" << listed;
    for (size_t i = 0; at + i != first.end() && i < again.size(); ++i) EXPECT_EQ(again[i], *(at + i));
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace
