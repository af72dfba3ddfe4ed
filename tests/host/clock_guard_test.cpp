// Clock-setting calls of programs fail with EPERM: through the clock filter
// and the executive's guard where a program could succeed, by the kernel
// where it could not. The clock is only ever asked to be set to the time it
// already shows, and never without a guard in the way.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_support.h"
#include "platform/host/clock_filter.h"
#include "platform/host/child_reaper.h"

namespace kemo::test {
namespace {

// Gives up CAP_SYS_TIME for good: this process and everything it runs.
bool drop_clock_right() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0 && errno != EINVAL) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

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
        if (!drop_clock_right()) return 1;
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 2;
        ClockFilter filter;
        const pid_t caller = ::fork();
        if (caller == 0) {
            const int listener = filter.install_in_child(true);
            if (listener < 0) ::_exit(3);
            if (::write(sockets[1], &listener, sizeof listener) != sizeof listener) ::_exit(4);
            ::_exit(make_clock_calls());
        }
        int listener_in_caller = -1;
        if (::read(sockets[0], &listener_in_caller, sizeof listener_in_caller) != sizeof listener_in_caller) return 6;
        const int listener =
            int(::syscall(SYS_pidfd_getfd, int(::syscall(SYS_pidfd_open, caller, 0)), listener_in_caller, 0));
        if (listener < 0) return 7;
        const Kind expected[] = {Kind::SetsClock, Kind::SetsClock, Kind::Harmless, Kind::SetsClock, Kind::SetsClock};
        for (const Kind kind : expected) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 3000) != 1) return 8;  // the call never came
            const std::optional<ClockCall> call = receive_clock_call(listener);
            if (!call || call->tid != caller) return 9;
            if (call->kind != kind) return 20 + int(&kind - expected);
            if (kind == Kind::Harmless) let_clock_call_through(listener, call->id);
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
    const int result = in_child_process([] {
        if (!drop_clock_right()) return 1;
        WithoutTheRight t;
        return t.scenario();
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kemo::test
