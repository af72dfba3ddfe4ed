// Clock-setting calls of programs fail with EPERM: through the clock filter
// and the executive's guard where a program could succeed, by the kernel
// where it could not. The clock is only ever asked to be set to the time it
// already shows, and never without a guard in the way.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "host_support.h"
#include "platform/host/clock_filter.h"
#include "platform/host/child_reaper.h"

namespace kemo::test {
namespace {

// Runs body in a child process of the test and returns its exit status.
int in_child_process(const std::function<int()>& body) {
    ChildWatch watch;  // this test collects the child itself
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Each clock call the filter traps, in order, and what it means.
int make_clock_calls() {
    int wrong = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (::clock_settime(CLOCK_REALTIME, &now) == 0 || errno != EPERM) wrong |= 1;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    if (::settimeofday(&tv, nullptr) == 0 || errno != EPERM) wrong |= 2;
    timex state{};
    if (::adjtimex(&state) < 0) wrong |= 4;
    timex same{};
    same.modes = ADJ_TICK;
    same.tick = state.tick;
    if (::adjtimex(&same) >= 0 || errno != EPERM) wrong |= 8;
    if (::clock_adjtime(CLOCK_REALTIME, &same) >= 0 || errno != EPERM) wrong |= 16;
    return wrong;
}

TEST(ClockFilter, HandsTheClockCallsToTheListener) {
    using Kind = ClockCall::Kind;
    // In a child without the right to set the clock, so that a call the
    // filter missed would be refused by the kernel anyway.
    const int result = in_child_process([] {
        if (!give_up_clock_right()) return 1;
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 2;
        ClockFilter filter;
        const pid_t caller = ::fork();
        if (caller == 0) {
            const int listener = filter.install_on_this_process(true);
            if (listener < 0) ::_exit(3);
            if (::write(sockets[1], &listener, sizeof listener) != sizeof listener) ::_exit(4);
            ::_exit(make_clock_calls());
        }
        int listener_in_caller = -1;
        if (::read(sockets[0], &listener_in_caller, sizeof listener_in_caller) != sizeof listener_in_caller) return 6;
        const int listener =
            int(::syscall(SYS_pidfd_getfd, int(::syscall(SYS_pidfd_open, caller, 0)), listener_in_caller, 0));
        if (listener < 0) return 7;
        const Kind expected[] = {Kind::SetsClock, Kind::SetsClock, Kind::ReadsClock, Kind::SetsClock, Kind::SetsClock};
        for (const Kind kind : expected) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) return 8;  // the call never came
            const std::optional<ClockCall> call = receive_clock_call(listener);
            if (!call || call->tid != caller) return 9;
            if (call->kind != kind) return 20 + int(&kind - expected);
            if (kind == Kind::ReadsClock) carry_out_clock_read(listener, *call);
            else answer_clock_call(listener, call->id, EPERM);
        }
        int status = 0;
        ::waitpid(caller, &status, 0);
        return WIFEXITED(status) ? 40 + WEXITSTATUS(status) : 10;
    });
    EXPECT_EQ(result, 40);
}

using ClockSetting = HostPcTest;

TEST_F(ClockSetting, IsRefusedWhereAProgramCouldSetTheClock) {
    if (!backend.clock_filter_in_use()) GTEST_SKIP() << "the executive cannot set the clock here";
    StandInInterceptor interceptor(*pc);
    ASSERT_TRUE(run(helper_binary(), "", {helper_mode("clock")}));
    EXPECT_EQ(return_code(), 0) << output();
    EXPECT_NE(output().find("filtered:1"), std::string::npos) << output();
    // Each change was asked of DOS as a set-date first, and refused there.
    EXPECT_GE(interceptor.count(0x2B), 4u);
    EXPECT_EQ(interceptor.count(0x2D), 0u);
}

// One thread of a program reads the clock's state in a loop while another
// flips the mode between a reading and a setting one. The setting mode asks
// for a tick the kernel refuses (EINVAL), so a call that reached the kernel
// on a decision made from the caller's memory shows, and nothing changes.
TEST_F(ClockSetting, AModeChangedDuringTheCallNeverReachesTheKernel) {
    if (!backend.clock_filter_in_use()) GTEST_SKIP() << "the executive cannot set the clock here";
    StandInInterceptor interceptor(*pc);
    ASSERT_TRUE(run(helper_binary(), "", {helper_mode("clock-race")}));
    EXPECT_EQ(return_code(), 0) << output();
    EXPECT_NE(output().find("reached:0 "), std::string::npos) << output();
}

// A process its program left running has no program that waits for its
// calls once that program has ended: its change of the clock is refused at
// once, and never reaches DOS. The next program is guarded as the first.
TEST_F(ClockSetting, IsRefusedToAProcessLeftRunningAndTheNextProgramIsGuardedToo) {
    if (!backend.clock_filter_in_use()) GTEST_SKIP() << "the executive cannot set the clock here";
    StandInInterceptor interceptor(*pc);
    const std::string go = home() + "/go", done = home() + "/done";
    // A script file: the command would not fit a command tail.
    write_home_file("leave.sh", "trap '' HUP\n(while [ ! -e " + go + " ]; do sleep 0.05; done\n " + helper_mode("clock") +
                                    " " + helper_binary() + " >/dev/null\n echo $? > " + done + ".tmp\n mv " + done +
                                    ".tmp " + done + ") &\nexit 0\n");
    ASSERT_TRUE(run("/bin/sh", " /C . " + home() + "/leave.sh"));
    uint16_t psp = 0;
    for (const auto& s : interceptor.seen())
        if (s.function == 0x31) psp = s.psp;
    ASSERT_NE(psp, 0) << "the background process was not left running";

    write_home_file("go", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(done);
    std::string status;
    std::getline(in, status);
    EXPECT_EQ(status, "0") << "a call the filter should have refused was not refused";
    EXPECT_EQ(interceptor.count(0x2B), 0u);

    ASSERT_TRUE(run(helper_binary(), "", {helper_mode("clock")}));
    EXPECT_EQ(return_code(), 0) << output();
    EXPECT_GE(interceptor.count(0x2B), 4u);
    EXPECT_TRUE(backend.release_program_block(psp));
}

// The executive without the right: no filter, and the kernel refuses.
struct WithoutTheRight : HostPcTest {
    void TestBody() override {}
    int scenario() {
        SetUp();
        if (backend.clock_filter_in_use()) return 2;
        if (!run(helper_binary(), "", {helper_mode("clock")})) return 3;
        if (output().find("filtered:0") == std::string::npos) return 4;
        const int code = return_code();
        return code == 0 ? 0 : 10 + code;
    }
};

TEST(ClockSettingWithoutTheRight, IsRefusedByTheKernelWithNoFilter) {
    // A filter installed into this process by an earlier test (the tests
    // run in one process) is inherited by the child and cannot be removed.
    std::ifstream in("/proc/self/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (status.find("\nSeccomp:\t0\n") == std::string::npos && status.find("\nSeccomp:") != std::string::npos)
        GTEST_SKIP() << "this process already has a clock filter from an earlier test; the test runs alone under ctest";
    const int result = in_child_process([] {
        if (!give_up_clock_right()) return 1;
        WithoutTheRight t;
        return t.scenario();
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kemo::test
