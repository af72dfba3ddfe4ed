// The user's terminal going away (its other side closed, as when a window
// or a tmux session is closed) is an end request to the executive, also
// when no SIGHUP comes with it: a halted executive wakes and ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <string>

#include "platform/host/child_reaper.h"
#include "platform/host/host_pc.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(TerminalLoss, EndsAHaltedExecutiveWithoutAnySignal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_path = ::ptsname(master);
    const std::string pattern = test::make_temp_dir("kemo-terminal-loss");
    ASSERT_FALSE(pattern.empty());
    const fs::path home = pattern;

    // The test waits for its child itself: a SIGCHLD handler an earlier test
    // in this process installed must not reap it first.
    ChildWatch watch;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        ::setenv("TERM", "xterm", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        HostPcOptions options;
        options.home = home.string();
        options.instance = "terminal-loss-" + std::to_string(::getpid());
        options.terminal = slave_path;  // not the controlling terminal: no SIGHUP
        options.line_fd = -1;
        options.exit = [](int code) { ::_exit(code); };
        HostPc* pc = new HostPc(options);  // lives until the process ends
        pc->run_executive({}, "", [pc] {
            // The executive waits as it does for a key, until it is to end.
            while (!pc->machine.end_requested()) pc->machine.halt();
            ::_exit(42);
        });
    }
    ASSERT_GT(pid, 0);

    // Once the screen is drawn (the terminal is in use), the terminal goes.
    std::string written;
    const auto drawn_by = Clock::now() + 20s;
    while (written.size() < 16 && Clock::now() < drawn_by) {
        struct pollfd p {master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) written.append(buf, size_t(n));
        }
    }
    EXPECT_GE(written.size(), 16u) << "the screen was never drawn";
    ::close(master);

    int status = 0;
    bool ended = false;
    const auto end_by = Clock::now() + 5s;
    while (Clock::now() < end_by) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        ::poll(nullptr, 0, 20);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the executive went on without its terminal";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
}  // namespace kemo
