// The run-time charge of the delay manager: the running job's RUNNING_TIMER
// loses the elapsed seconds while it holds the console, and the abort request
// comes when the timer runs out.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/delay_list.h"
#include "base/state.h"
#include "platform/machine.h"
#include "delay_driver.h"

namespace kemo {
namespace {

using test::run_delay_mgr;

class RunTimeTest : public ::testing::Test {
protected:
    void SetUp() override { test::fresh_state(); }

    // The active list manager took job 7 and the launcher started it.
    static void start_job(uint32_t duration) {
        STATE.JOB[7].DURATION = duration;
        STATE.RUNNING.store(7);
        STATE.RUNNING_TIMER = duration;
        tb_clear(TB_EXEC);
        tb_set(TB_CHILD);
    }
};

struct ChargeCase {
    const char* name;
    uint32_t duration;
    std::vector<uint32_t> elapsed;  // seconds of consecutive runs
    int abort_at;                   // index of the run that raises the request, -1 none
};

void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

class RunTimeCharge : public RunTimeTest, public ::testing::WithParamInterface<ChargeCase> {};

TEST_P(RunTimeCharge, AbortWhenMoreThanTheDurationIsCharged) {
    const ChargeCase& c = GetParam();
    start_job(c.duration);
    int raised_at = -1;
    for (size_t i = 0; i < c.elapsed.size(); ++i) {
        run_delay_mgr(c.elapsed[i]);
        if (raised_at < 0 && tb_test(TB_ABORT)) raised_at = int(i);
    }
    EXPECT_EQ(raised_at, c.abort_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTimeCharge,
    ::testing::Values(ChargeCase{"ZeroDurationAtFirstElapsedSecond", 0, {0, 0, 1}, 2},
                      ChargeCase{"ZeroDurationLargeStep", 0, {3}, 0},
                      ChargeCase{"ExactlyUsedUpIsNotOver", 5, {1, 2, 1, 1, 0}, -1},
                      ChargeCase{"OneSecondOver", 5, {1, 2, 1, 1, 1}, 4},
                      ChargeCase{"OverInOneStep", 5, {2, 7}, 1},
                      ChargeCase{"UnlimitedAtLoad", 0xFFFFFFFFu, {3, 3, 3}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTimeTest, TimerLosesTheElapsedSeconds) {
    start_job(100);
    run_delay_mgr(2);
    run_delay_mgr(3);
    EXPECT_EQ(STATE.RUNNING_TIMER, 95u);
}

TEST_F(RunTimeTest, HeldAtTheBreakPromptTheTimerStands) {
    start_job(4);
    run_delay_mgr(2);
    tb_clear(TB_CHILD);  // Shift-Ctrl-Break: the prompt holds the job
    for (int i = 0; i < 5; ++i) run_delay_mgr(3);
    EXPECT_EQ(STATE.RUNNING_TIMER, 2u);
    EXPECT_FALSE(tb_test(TB_ABORT));
    tb_set(TB_CHILD);  // resumed
    run_delay_mgr(3);
    EXPECT_TRUE(tb_test(TB_ABORT));
}

TEST_F(RunTimeTest, NoRunningJobNoCharge) {
    start_job(1);
    STATE.RUNNING.store(0);
    run_delay_mgr(5);
    EXPECT_EQ(STATE.RUNNING_TIMER, 1u);
    EXPECT_FALSE(tb_test(TB_ABORT));
}

TEST_F(RunTimeTest, OneAbortRequestPerStart) {
    start_job(2);
    run_delay_mgr(3);
    ASSERT_TRUE(tb_test(TB_ABORT));
    tb_clear(TB_ABORT);  // the interceptor ends the program; it has not ended yet
    for (int i = 0; i < 50; ++i) {
        run_delay_mgr(1 + i % 3);
        ASSERT_FALSE(tb_test(TB_ABORT)) << "run " << i;
    }
    // The next start of the job loads its DURATION again.
    start_job(2);
    run_delay_mgr(3);
    EXPECT_TRUE(tb_test(TB_ABORT));
}

TEST_F(RunTimeTest, TheAbortRequestAsksTheMachineForAttentionOnce) {
    Machine machine;
    Machine* previous = active_machine();
    set_active_machine(&machine);
    int attention = 0;
    machine.set_attention_hook([&] { ++attention; });
    start_job(1);
    run_delay_mgr(1);
    EXPECT_EQ(attention, 0) << "run time not used up yet";
    run_delay_mgr(1);
    EXPECT_EQ(attention, 1);
    run_delay_mgr(2);
    EXPECT_EQ(attention, 1) << "one request per start";
    set_active_machine(previous);
}

TEST_F(RunTimeTest, ChargeLeavesOtherFlagsAlone) {
    start_job(0);
    tb_set(TB_STRIPE | TB_MENU);
    run_delay_mgr(1);
    EXPECT_EQ(STATE.TB_FLAG.load(), TB_CHILD | TB_STRIPE | TB_MENU | TB_ABORT);
}

}  // namespace
}  // namespace kemo
