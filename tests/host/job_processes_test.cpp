// Jobs as Linux processes under the whole executive: what a job leaves
// behind lives until the end and then ends, a stopped job is still ended,
// the executive's end ends a job's whole tree, and KEMO_OVERRUN=job makes
// the run-time limit do the same.
#include "tests/host/executive_run.h"

namespace kemo {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char RUN_ONCE[] = "00000,00:00:00";
constexpr char LONG_RUN[] = "00000,00:10:00";

// The pids a job wrote, one per line.
std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(read_text(file));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

size_t lines_in(const fs::path& file) {
    const std::string text = read_text(file);
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

// Every process still running in the sessions of the given leaders.
std::vector<pid_t> session_members(const std::vector<pid_t>& leaders) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (!process_alive(pid)) continue;
        const pid_t sid = ::getsid(pid);
        if (std::find(leaders.begin(), leaders.end(), sid) != leaders.end()) out.push_back(pid);
    }
    return out;
}

class JobProcesses : public ExecutiveOnHost {
protected:
    // Kills what a failed run left (only processes of this test's sessions).
    void TearDown() override {
        for (pid_t p : session_members(pids_in(home_ / "sessions"))) ::kill(p, SIGKILL);
        for (pid_t p : pids_in(home_ / "left"))
            if (process_alive(p) && read_text("/proc/" + std::to_string(p) + "/comm") == "sleep\n") ::kill(p, SIGKILL);
        ExecutiveOnHost::TearDown();
    }
};

// "sleep &" in a job script, not detached, and the script ends at once: the
// sleep is the job's resident until the end, and ends with it.
TEST_F(JobProcesses, BackgroundProcessOfAScriptLivesUntilTheEndAndNoLonger) {
    write_text(home_ / "KEMO.IUS",
               job_line(1, dos_start(::time(nullptr) + 1), LONG_RUN, RUN_ONCE,
                        "H:\\+/bin/sh -c \"echo $$ >> sessions; sleep 1000 & echo $! > left; exit 0\""));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            // The job has ended once its screen is saved; its hangup, had it
            // reached the sleep, came before that.
            wait_for([&] { return fs::exists(home / "KEMO.VTS") && !read_text(home / "left").empty(); }, 20s);
            const std::vector<pid_t> left = pids_in(home / "left");
            write_text(home / "alive", !left.empty() && process_alive(left[0]) ? "yes" : "no");
            host_hooks::request_end(pc);
        },
        30s);
    ASSERT_EQ(code, std::optional<int>(0));
    EXPECT_EQ(read_text(home_ / "alive"), "yes");
    const std::vector<pid_t> left = pids_in(home_ / "left");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(wait_for([&] { return !process_alive(left[0]); }, 5s));
}

// Thirty live residents cost DOS memory as little as a resident can, so
// later jobs still start; the end ends all of them.
TEST_F(JobProcesses, ThirtyLiveResidentsLeaveRoomForLaterJobs) {
    constexpr int RESIDENTS = 30;
    const time_t now = ::time(nullptr);
    std::string source;
    for (int n = 1; n <= RESIDENTS; ++n)
        source += job_line(n, dos_start(now + 1), LONG_RUN, RUN_ONCE,
                           "H:\\+/bin/sh -c \"echo $$ >> sessions; sleep 1000 & echo $! >> left\"");
    // Periodic, every 2 s: it keeps starting while the residents live.
    source += job_line(RESIDENTS + 1, "__/__/____,00:00:00", LONG_RUN, "00000,00:00:02",
                       "H:\\+/bin/sh -c \"echo x >> later\"");
    write_text(home_ / "KEMO.IUS", source);
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return lines_in(home / "left") >= RESIDENTS; }, 40s);
            const size_t before = lines_in(home / "later");
            wait_for([&] { return lines_in(home / "later") >= before + 2; }, 20s);
            size_t alive = 0;
            for (pid_t p : pids_in(home / "left")) alive += process_alive(p);
            write_text(home / "alive", std::to_string(alive));
            host_hooks::request_end(pc);
        },
        90s);
    ASSERT_EQ(code, std::optional<int>(0));
    EXPECT_EQ(read_text(home_ / "alive"), std::to_string(RESIDENTS));
    EXPECT_GE(lines_in(home_ / "later"), 2u);
    EXPECT_TRUE(wait_for([&] { return session_members(pids_in(home_ / "sessions")).empty(); }, 5s));
    for (pid_t p : pids_in(home_ / "left")) EXPECT_FALSE(process_alive(p)) << p;
}

struct StopCase {
    std::string name;
    std::string stop;  // how the job stops itself
    bool goes_on;      // the script's next line runs after the end
};

class StoppedJobs : public JobProcesses, public ::testing::WithParamInterface<StopCase> {};

// A job that stops itself is continued for its next call, so its run time
// still ends it and the next job runs. A stopped program the script waits
// for is the innermost program: it ends, and the script goes on. (A job's
// process group has no parent in its session, so the kernel discards the
// terminal stop signals TSTP, TTIN and TTOU sent to it: only STOP stops.)
TEST_P(StoppedJobs, AreEndedByTheirRunTime) {
    const time_t now = ::time(nullptr);
    place_program(home_ / "stop.sh", "#!/bin/sh\necho $$ >> sessions\n" + GetParam().stop + "\necho on > resumed\n");
    write_text(home_ / "KEMO.IUS",
               job_line(1, dos_start(now + 1), "00000,00:00:02", RUN_ONCE, "H:\\+stop.sh") +
                   job_line(2, dos_start(now + 2), LONG_RUN, RUN_ONCE, "H:\\+/bin/sh -c \"echo x > next\""));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return fs::exists(home / "next"); }, 30s);
            host_hooks::request_end(pc);
        },
        45s);
    ASSERT_EQ(code, std::optional<int>(0));
    EXPECT_TRUE(fs::exists(home_ / "next"));
    EXPECT_EQ(fs::exists(home_ / "resumed"), GetParam().goes_on);
}

INSTANTIATE_TEST_SUITE_P(Ways, StoppedJobs,
                         ::testing::Values(StopCase{"Itself", "kill -STOP $$", false},
                                           StopCase{"ItsChild", "sh -c 'kill -STOP $$'", true}),
                         [](const auto& info) { return info.param.name; });

// The break prompt opens over a stopped job, and its A ends it.
TEST_F(JobProcesses, StoppedJobIsAbortedAtTheBreakPrompt) {
    write_text(home_ / "KEMO.IUS",
               job_line(1, dos_start(::time(nullptr) + 1), LONG_RUN, RUN_ONCE,
                        "H:\\+/bin/sh -c \"echo $$ >> sessions; echo s > stopping; kill -STOP $$; echo on > resumed\""));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return fs::exists(home / "stopping"); }, 20s);
            pc.keyboard_break();
            // "A" until the job is over (its screen saved); later ones reach
            // the idle screen, which ignores them.
            wait_for(
                [&] {
                    if (!pc.keyboard().has_key()) pc.type_keys("A");
                    return fs::exists(home / "KEMO.VTS");
                },
                20s);
            host_hooks::request_end(pc);
        },
        40s);
    ASSERT_EQ(code, std::optional<int>(0));
    EXPECT_TRUE(fs::exists(home_ / "KEMO.RTS"));
    EXPECT_FALSE(fs::exists(home_ / "resumed"));
}

// A script that loops and ignores SIGTERM and SIGHUP: the end request ends
// its whole tree (SIGKILL after the grace), and kemo ends.
TEST_F(JobProcesses, EndRequestEndsALoopingScriptThatIgnoresTermAndHup) {
    place_program(home_ / "loop.sh",
                  "#!/bin/sh\necho $$ >> sessions\ntrap '' TERM HUP\nwhile :; do sleep 0.2; echo x >> loops; done\n");
    write_text(home_ / "KEMO.IUS", job_line(1, dos_start(::time(nullptr) + 1), LONG_RUN, RUN_ONCE, "H:\\+loop.sh"));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return lines_in(home / "loops") >= 2; }, 20s);
            host_hooks::request_end(pc);
        },
        30s);
    ASSERT_EQ(code, std::optional<int>(0));
    const std::vector<pid_t> sessions = pids_in(home_ / "sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(session_members(sessions).empty());
    EXPECT_NE(lines().find("Thank you for using KEMO."), std::string::npos);
}

struct OverrunCase {
    std::string name;
    bool whole_job;
    bool loop_goes_on;  // after the run time, by the time the next job ran
};

class Overrun : public JobProcesses, public ::testing::WithParamInterface<OverrunCase> {};

// The run time used up ends the innermost program (the sleep) by default,
// and the loop goes on; with KEMO_OVERRUN=job the whole script ends.
TEST_P(Overrun, OfALoopingScript) {
    overrun_ends_job_ = GetParam().whole_job;
    const time_t now = ::time(nullptr);
    place_program(home_ / "loop.sh",
                  "#!/bin/sh\necho $$ >> sessions\necho $$ > shell\ntrap '' TERM\nwhile :; do sleep 0.3; done\n");
    write_text(home_ / "KEMO.IUS", job_line(1, dos_start(now + 1), "00000,00:00:02", RUN_ONCE, "H:\\+loop.sh"));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return !read_text(home / "shell").empty(); }, 20s);
            const std::vector<pid_t> shell = pids_in(home / "shell");
            // Whole job: the shell ends. Innermost program: it lives on
            // well past its two seconds.
            const bool ended = !shell.empty() && wait_for([&] { return !process_alive(shell[0]); }, 8s);
            write_text(home / "ended", ended ? "yes" : "no");
            host_hooks::request_end(pc);
        },
        40s);
    ASSERT_EQ(code, std::optional<int>(0));
    EXPECT_EQ(read_text(home_ / "ended"), GetParam().loop_goes_on ? "no" : "yes");
    EXPECT_TRUE(session_members(pids_in(home_ / "sessions")).empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, Overrun,
                         ::testing::Values(OverrunCase{"Program", false, true}, OverrunCase{"Job", true, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kemo
