// The clock start on the simulated PC: the DOS date and time become the time
// base, and a change of the DOS clock reaches the delay list.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "base/base_reset.h"
#include "base/calendar.h"
#include "base/state.h"
#include "delay_driver.h"
#include "platform/dos/clock.h"
#include "platform/layout.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// Leaving out the hundredths gives the exact start of the second.
CivilTime at(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
             uint8_t hundredths = 0) {
    CivilTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.hundredths = hundredths;
    return t;
}

class ClockStartTest : public ::testing::Test {
protected:
    void SetUp() override { test::fresh_state(); }
    SimPc pc;
};

TEST_F(ClockStartTest, DosDateAndTimeBecomeTheTimeBase) {
    const struct {
        CivilTime start;
        uint32_t seconds;
    } cases[] = {
        {at(1980, 1, 1, 0, 0, 0), 0},
        {at(1990, 1, 20, 9, 0, 0), 317293200},
        {at(1990, 1, 20, 9, 0, 0, 99), 317293200},  // the second's ticks stay in REALTIME
        {at(2099, 12, 31, 23, 59, 59), 3786911999u},
    };
    // Runs parallel to cases. The third entry is 18 ticks above the second because of the 99
    // hundredths, while both starts give the same DOSTIME.
    const uint64_t ticks[] = {0, 5776812280, 5776812298, 68946576029};
    for (size_t i = 0; i < std::size(cases); ++i) {
        reset_base();
        pc.set_start_time(cases[i].start);
        NEW_CLK();
        EXPECT_EQ(STATE.DOSTIME, cases[i].seconds) << cases[i].seconds;
        EXPECT_EQ(STATE.REALTIME, ticks[i]) << cases[i].seconds;
    }
}

TEST_F(ClockStartTest, ReadsTheDateThenTheTime) {
    std::vector<uint8_t> functions;
    // The old vector has to be read before it is replaced, or the recorder would jump to itself.
    // It notes AH first and then passes the call on, so NEW_CLK still gets its answers.
    const FarPtr dos = pc.machine.vector(0x21);
    pc.machine.set_vector(0x21, pc.machine.add_code(0x0900, "recorder", [&](Regs& r) {
        functions.push_back(r.ah());
        pc.machine.far_jump(dos, r);
    }));
    NEW_CLK();
    EXPECT_EQ(functions, (std::vector<uint8_t>{0x2A, 0x2C}));
}

// Setting the clock back 30 s leaves REMAIN at -30. Thirty one-second runs bring it to 0 and two
// more use up the job's delay. Being level is not enough for a release, so the job comes out on
// run 33.
TEST_F(ClockStartTest, ClockSetBackHoldsTheList) {
    NEW_CLK();
    STATE.REMAIN = 0;  // the schedule build starts from a clean charge instant
    test::insert_delay(1, 2);
    pc.advance_seconds(-30);
    NEW_CLK();
    EXPECT_EQ(STATE.REMAIN, -30);
    for (int second = 1; second <= 32; ++second) {
        test::run_delay_mgr(1);
        ASSERT_TRUE(test::job_queue().empty()) << second;
    }
    test::run_delay_mgr(1);
    EXPECT_EQ(test::job_queue(), (std::vector<uint8_t>{1}));
}

// A run with no elapsed time still charges the 3600 s pending in REMAIN. Job 1, due at 100, is
// released, and job 2 keeps 7200 - 3600 = 3600.
TEST_F(ClockStartTest, ClockSetForwardReleasesAtTheNextRun) {
    NEW_CLK();
    STATE.REMAIN = 0;
    test::insert_delay(1, 100);
    test::insert_delay(2, 7200);
    pc.advance_seconds(3600);
    NEW_CLK();
    EXPECT_EQ(STATE.REMAIN, 3600);
    test::run_delay_mgr(0);
    EXPECT_EQ(test::job_queue(), (std::vector<uint8_t>{1}));
    EXPECT_EQ(test::delay_list(), (std::vector<std::pair<uint8_t, uint32_t>>{{2, 3600}}));
}

// The nonzero values are there so that a reset of either field would show.
TEST_F(ClockStartTest, LeavesTheCurrentStepAlone) {
    STATE.TICK = 5;
    STATE.FRAC_SEC = 999;
    NEW_CLK();
    EXPECT_EQ(STATE.TICK, 5);
    EXPECT_EQ(STATE.FRAC_SEC, 999);
}

}  // namespace
}  // namespace kemo
