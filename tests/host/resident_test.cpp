// A program that ends while processes it started stay alive has gone
// resident; its processes end when its prefix is released.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "host_support.h"
#include "platform/host/process_tree.h"

namespace kemo::test {
namespace {

class Residents : public HostPcTest {
protected:
    void SetUp() override {
        HostPcTest::SetUp();
        interceptor = std::make_unique<StandInInterceptor>(*pc);
    }
    // The prefix of the program that went resident: the one its 31h came
    // from.
    uint16_t resident_psp() const {
        for (const auto& s : interceptor->seen())
            if (s.function == 0x31) return s.psp;
        return 0;
    }
    std::unique_ptr<StandInInterceptor> interceptor;
};

struct DaemonCase {
    std::string name;
    std::string script;  // leaves one sleep behind, not detached
};

class DaemonJobs : public Residents, public ::testing::WithParamInterface<DaemonCase> {};

// The shell is its terminal's session leader: its end hangs up its process
// group, where "sleep &" stays without job control. It lives on all the same.
TEST_P(DaemonJobs, AreRecordedAndTheirProcessesEndedAtRelease) {
    ASSERT_TRUE(run("/bin/sh", " /C " + GetParam().script));
    const uint16_t psp = resident_psp();
    ASSERT_NE(psp, 0);
    EXPECT_NE(psp, root_psp);
    for (const auto& s : interceptor->seen()) {
        if (s.function == 0x31) {
            EXPECT_EQ(s.dx, 0);  // it keeps the least a resident keeps
        }
    }
    const std::vector<pid_t> left = backend.resident_processes(psp);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(process_running(left[0]));

    EXPECT_TRUE(backend.release_program_block(psp));
    EXPECT_FALSE(process_running(left[0]));
    EXPECT_TRUE(backend.resident_processes(psp).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonJobs,
                         ::testing::Values(DaemonCase{"Plain", "sleep 100 & exit 0"},
                                           DaemonCase{"IgnoresTerm", "trap '' TERM; sleep 100 & exit 0"},
                                           DaemonCase{"StaysInTheForeground", "sleep 100 & sleep 0.2; exit 3"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Residents, NeverReceiveALaterJobsAbort) {
    ASSERT_TRUE(run("/bin/sh", " /C trap '' HUP; sleep 100 & exit 0"));
    const uint16_t psp = resident_psp();
    const std::vector<pid_t> left = backend.resident_processes(psp);
    ASSERT_EQ(left.size(), 1u);

    WhenReady abort(
        [&] {
            for (pid_t p : descendants_named("sleep"))
                if (p != left[0] && blocked_in_sleep(p)) return true;
            return false;
        },
        [this] {
            interceptor->abort_next_request(0xF0);
            pc->machine.request_attention();
        });
    ASSERT_TRUE(run("/bin/sleep", " 100"));
    EXPECT_EQ(return_code(), 0xF0);
    EXPECT_TRUE(process_running(left[0]));
    EXPECT_TRUE(backend.release_program_block(psp));
}

TEST_F(Residents, OneThatEndedByItselfIsDroppedSilently) {
    ASSERT_TRUE(run("/bin/sh", " /C trap '' HUP; sleep 100 & exit 0"));
    const uint16_t psp = resident_psp();
    const std::vector<pid_t> left = backend.resident_processes(psp);
    ASSERT_EQ(left.size(), 1u);
    ::kill(left[0], SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (process_running(left[0]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(backend.release_program_block(psp));
}

TEST_F(Residents, AProgramWithNothingLeftEndsNormally) {
    ASSERT_TRUE(run("/bin/sh", " /C sleep 0 & wait"));
    EXPECT_EQ(interceptor->count(0x31), 0u);
    EXPECT_EQ(interceptor->count(0x4C), 1u);
    EXPECT_TRUE(backend.release_program_block(0x1234));  // nothing recorded there
}

}  // namespace
}  // namespace kemo::test
