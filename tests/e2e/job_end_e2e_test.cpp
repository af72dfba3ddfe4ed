// How kemo's end meets a job's processes, with the real binary in tmux:
// "!" from the break prompt's menu and SIGTERM end a looping script that
// ignores TERM and HUP; after SIGKILL or a fatal signal nothing of a job or
// of what jobs left behind lives on; a copy killed together with its warden
// is cleaned up by the next start of the same instance.
#include "tmux_harness.h"

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

constexpr auto END_LIMIT = 15s;  // kemo aims at 5 s; a busy machine gets slack

std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(read_text(file));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

// Running processes whose session is one of the given ones.
std::vector<pid_t> in_sessions(const std::vector<pid_t>& sessions) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        const pid_t sid = ::getsid(pid);
        if (sid > 0 && std::find(sessions.begin(), sessions.end(), sid) != sessions.end() && running(pid))
            out.push_back(pid);
    }
    return out;
}

class JobEnds : public KemoInTmux {
protected:
    void TearDown() override {
        // What a failing test left: only processes of the jobs' sessions.
        for (pid_t p : in_sessions(all_sessions())) ::kill(p, SIGKILL);
        KemoInTmux::TearDown();
    }
    std::vector<pid_t> all_sessions() {
        std::vector<pid_t> s = pids_in(home_ / "sessions");
        for (pid_t p : pids_in(home_ / "left")) s.push_back(p);
        return s;
    }
    bool nothing_left() { return in_sessions(all_sessions()).empty(); }

    void place(const std::string& name, const std::string& script) {
        const fs::path p = home_ / name;
        std::ofstream(p) << script;
        fs::permissions(p, fs::perms::owner_all);
    }
    pid_t kemo_pid() {
        for (pid_t child : children_of(pane_pid_))
            if (read_text("/proc/" + std::to_string(child) + "/comm") == "kemo\n") return child;
        return 0;
    }
    // A looping job that ignores TERM and HUP, and one before it that leaves
    // two processes behind: one in its session, one in a session of its own.
    void start_jobs_and_daemons() {
        place("daemons.sh",
              "#!/bin/sh\necho $$ >> sessions\nsleep 1000 &\necho $! >> left\n"
              "setsid sh -c 'echo $$ >> left; exec sleep 1001' &\n"
              "while [ $(wc -l < left) -lt 2 ]; do sleep 0.05; done\n");
        place("loop.sh",
              "#!/bin/sh\necho $$ >> sessions\ntrap '' TERM HUP\n"
              "while :; do sleep 0.2; echo x >> loops; done\n");
        write_schedule(job_line(1, start_in(1), "H:\\+daemons.sh") + job_line(2, start_in(2), "H:\\+loop.sh"));
        start_kemo();
        ASSERT_TRUE(wait_for([&] { return read_text(home_ / "loops").size() >= 4; })) << screen();
        ASSERT_EQ(pids_in(home_ / "left").size(), 2u);
        for (pid_t p : pids_in(home_ / "left")) ASSERT_TRUE(running(p)) << p;
    }
};

TEST_F(JobEnds, TerminateFromTheBreakPromptsMenuEndsTheWholeJob) {
    start_jobs_and_daemons();
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("M");
    ASSERT_TRUE(wait_for([&] { return shows("Terminate KEMO"); })) << screen();
    keys("!");
    ASSERT_TRUE(wait_for([&] { return exited(); }, END_LIMIT)) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    EXPECT_TRUE(wait_for([&] { return nothing_left(); }, 5s));
}

TEST_F(JobEnds, SigtermEndsTheWholeJobAndTheResidents) {
    start_jobs_and_daemons();
    ASSERT_EQ(::kill(kemo_pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return exited(); }, END_LIMIT)) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    ASSERT_TRUE(wait_for([&] { return shows("Thank you for using KEMO."); })) << screen();
    EXPECT_TRUE(nothing_left());
    // The run log says what ended the job.
    const std::string log = read_text(home_ / "KEMO.LOG");
    EXPECT_NE(log.find("job 2 ended, "), std::string::npos) << log;
    EXPECT_NE(log.find("ended as kemo ended"), std::string::npos) << log;
    EXPECT_EQ(log.find("aborted at the break prompt"), std::string::npos) << log;
}

// Killed without its orderly end, by SIGKILL or a signal a job may send it:
// the job and the residents end with it.
class JobEndsBySignal : public JobEnds, public ::testing::WithParamInterface<int> {};

TEST_P(JobEndsBySignal, LeavesNothingRunning) {
    start_jobs_and_daemons();
    ASSERT_EQ(::kill(kemo_pid(), GetParam()), 0);
    ASSERT_TRUE(wait_for([&] { return exited(); }, END_LIMIT)) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), std::to_string(128 + GetParam()) + "\n");
    EXPECT_TRUE(wait_for([&] { return nothing_left(); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Signals, JobEndsBySignal, ::testing::Values(SIGKILL, SIGUSR1),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Usr1"; });

// With its warden killed too, the next start of the instance ends what the
// dead copy left, before anything else.
TEST_F(JobEnds, NextStartEndsWhatACopyKilledWithItsWardenLeft) {
    start_jobs_and_daemons();
    const pid_t kemo = kemo_pid();
    // The warden: a "kemo" of a session of its own, not below the pane.
    pid_t warden = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (pid != kemo && ::getsid(pid) == pid && read_text(e.path() / "comm") == "kemo\n" &&
            read_text(e.path() / "environ").find("KEMO_INSTANCE=" + instance_) != std::string::npos)
            warden = pid;
    }
    ASSERT_GT(warden, 0);
    ASSERT_EQ(::kill(warden, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !running(warden); }));
    ASSERT_EQ(::kill(kemo, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return exited(); })) << screen();
    // The daemons outlive both for now.
    for (pid_t p : pids_in(home_ / "left")) EXPECT_TRUE(running(p)) << p;

    end_server();
    fs::remove(home_ / "exit-code");
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_TRUE(wait_for([&] { return nothing_left(); }, 5s));
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace
