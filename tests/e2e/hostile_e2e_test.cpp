// End-to-end tests of what a hostile job tries against the executive and
// the user's terminal: the real kemo in tmux, real jobs.
#include "tmux_harness.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kemo::e2e;

// The kemo process below the pane (the pane's shell runs it as its child).
pid_t kemo_below(pid_t pane) {
    for (pid_t child : children_of(pane))
        if (read_text("/proc/" + std::to_string(child) + "/comm") == "kemo\n") return child;
    return 0;
}

// tmux gives the pane TMUX and TMUX_PANE; screen's STY is added. A job sees
// none of them. kemo runs as an ordinary user (65534): a process of that
// user cannot reach kemo's descriptors (the user's terminal) through /proc,
// while it can reach the job's.
TEST_F(KemoInTmux, AJobGetsNeitherTheMultiplexerNorTheUsersTerminal) {
    constexpr int NOBODY = 65534;
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"env > env.txt; echo job runs; sleep 60\""));
    ASSERT_EQ(::chown(home_.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown((home_ / "KEMO.IUS").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(runtime_.c_str(), NOBODY, NOBODY), 0);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string script = "env XDG_RUNTIME_DIR=" + quote(runtime_.string()) + " KEMO_INSTANCE=" + quote(instance_) +
                               " STY=4242.pts-0.host " + as_nobody + quote(KEMO_BIN) + "; echo $? > " +
                               quote((home_ / "exit-code").string()) + "; exec sleep 600";
    wait_for([&] {
        pane_pid_ = std::atoi(tmux("new-session -d -P -F '#{pane_pid}' -x 80 -y 25 -c " + quote(home_.string()) + " " +
                                   quote(script))
                                  .c_str());
        return pane_pid_ > 0;
    });
    ASSERT_GT(pane_pid_, 0);
    ASSERT_TRUE(wait_for([&] { return shows("job runs"); })) << screen();
    const std::string env = read_text(home_ / "env.txt");
    ASSERT_NE(env.find("COMSPEC="), std::string::npos) << env;
    for (const char* name : {"TMUX=", "TMUX_PANE=", "STY="})
        EXPECT_EQ(("\n" + env).find(std::string("\n") + name), std::string::npos) << name << " reached the job";

    const pid_t kemo = kemo_below(pane_pid_);
    ASSERT_GT(kemo, 0);
    pid_t job = 0;
    for (pid_t child : children_of(kemo))
        if (read_text("/proc/" + std::to_string(child) + "/comm") == "sh\n") job = child;
    ASSERT_GT(job, 0);
    auto reachable = [&](pid_t pid) {
        return output_of(as_nobody + "readlink /proc/" + std::to_string(pid) + "/fd/0 >/dev/null 2>&1; echo $?") == "0\n";
    };
    EXPECT_TRUE(reachable(job)) << "the probe cannot reach even the job";
    EXPECT_FALSE(reachable(kemo)) << "a process of the user can open kemo's terminal";
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("a");
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace
