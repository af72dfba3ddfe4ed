// The kemo program ended from outside: SIGKILL in the middle of a job
// leaves no process of the job stopped or running, and the same instance
// starts again at once; SIGTERM and SIGHUP end it as "!" does.
#include "tmux_harness.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

// The state letter of /proc/PID/stat ('?' once the process is gone).
char state_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class KemoEndedFromOutside : public KemoInTmux {
protected:
    // The kemo process below the pane's shell.
    pid_t kemo_pid() {
        for (pid_t child : children_of(pane_pid_))
            if (read_text("/proc/" + std::to_string(child) + "/comm") == "kemo\n") return child;
        return 0;
    }
};

TEST_F(KemoEndedFromOutside, SigkillMidJobLeavesNoJobProcessAndTheInstanceStartsAgain) {
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"echo job is running; sleep 60\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return shows("job is running"); })) << screen();
    const pid_t kemo = kemo_pid();
    ASSERT_GT(kemo, 0);
    std::vector<pid_t> job;
    add_descendants(kemo, job);
    ASSERT_FALSE(job.empty()) << "the job's processes are kemo's descendants";

    ASSERT_EQ(::kill(kemo, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return exited(); })) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "137\n");
    // Every process of the job ends: none stays stopped under a tracer
    // that is gone, none runs on.
    ASSERT_TRUE(wait_for(
        [&] {
            for (pid_t pid : job) {
                const char s = state_of(pid);
                if (s != '?' && s != 'Z') return false;
            }
            return true;
        },
        5s));
    for (pid_t pid : job) EXPECT_NE(state_of(pid), 't') << pid;

    // The same instance starts at once: nothing of the killed copy is taken
    // for a copy still running.
    end_server();
    fs::remove(home_ / "exit-code");
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
}

class KemoSignalled : public KemoEndedFromOutside, public ::testing::WithParamInterface<int> {};

TEST_P(KemoSignalled, EndsCleanlyWithTheClosingMessagesAndExitCodeZero) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const pid_t kemo = kemo_pid();
    ASSERT_GT(kemo, 0);
    ASSERT_EQ(::kill(kemo, GetParam()), 0);
    ASSERT_TRUE(wait_for([&] { return exited(); })) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    ASSERT_TRUE(wait_for([&] { return shows("Thank you for using KEMO."); })) << screen();
    const std::vector<std::string> r = rows();
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], "BEFORE-KEMO") << "the terminal's own screen is back";
}

INSTANTIATE_TEST_SUITE_P(TermAndHup, KemoSignalled, ::testing::Values(SIGTERM, SIGHUP));

}  // namespace
