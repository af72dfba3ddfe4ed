// Setting the time base from a second count, as the clock start does, and
// what a clock change does to the delay list.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/base_reset.h"
#include "base/calendar.h"
#include "base/delay_list.h"
#include "base/state.h"
#include "delay_driver.h"

namespace kemo {
namespace {

using test::delay_list;
using test::insert_delay;
using test::job_queue;
using test::run_delay_mgr;

// Sets the clock with SET_TIME_BASE and checks the seconds, the ticks and the correction kept in
// STATE.REMAIN. A jump forward adds to REMAIN and a jump back takes from it. The last two tests
// follow that correction into the delay list and the job queue, where it makes releases come
// sooner or later.
class TimeBaseTest : public ::testing::Test {
protected:
    void SetUp() override { test::fresh_state(); }
};

TEST_F(TimeBaseTest, EpochGivesZeroEverywhere) {
    reset_base();
    SET_TIME_BASE(WHOLE_SECS(WHOLE_DAYS(1980, 1, 1), 0, 0, 0));
    EXPECT_EQ(STATE.DOSTIME, 0u);
    EXPECT_EQ(STATE.REALTIME, 0u);
    EXPECT_EQ(STATE.REMAIN, 0);
}

TEST_F(TimeBaseTest, ChargesTheJumpAndLeavesTheStepAlone) {
    const struct {
        uint32_t dostime;
        int32_t remain;
        uint32_t now;
        int32_t remain_after;
    } cases[] = {
        {331000000, 0, 331000000, 0},
        {331000000, 0, 330999990, -10},  // set back
        {331000000, -3, 331000020, 17},  // set forward
        {0, 0, 3786911999u, int32_t(3786911999u)},  // the first clock start wraps the signed count
    };
    for (const auto& c : cases) {
        STATE.DOSTIME = c.dostime;
        STATE.REMAIN = c.remain;
        // TICK and FRAC_SEC start from non-zero values so that a reset of either would show.
        STATE.TICK = 7;
        STATE.FRAC_SEC = 1234;
        SET_TIME_BASE(c.now);
        // REMAIN must grow by new minus old seconds: from -3, a jump of 20 gives 17.
        EXPECT_EQ(STATE.REMAIN, c.remain_after) << c.now;
        EXPECT_EQ(STATE.DOSTIME, c.now);
        EXPECT_EQ(STATE.REALTIME, SECONDS_TO_TICKS(c.now));
        EXPECT_EQ(STATE.TICK, 7);
        EXPECT_EQ(STATE.FRAC_SEC, 1234);
    }
}

TEST_F(TimeBaseTest, NextConversionGivesTheSecondBack) {
    for (uint32_t now : {0u, 1u, 59u, 331000000u, 331000001u, 3786911999u}) {
        for (uint8_t hundredths : {uint8_t(0), uint8_t(1), uint8_t(50), uint8_t(93)}) {
            SET_TIME_BASE(now, hundredths);
            uint16_t f = 0;
            EXPECT_EQ(TICKS_TO_SECONDS(STATE.REALTIME, f), now) << now << "." << int(hundredths);
            // It is the first tick at or after the instant.
            const uint64_t ticks = STATE.REALTIME, instant = (uint64_t(now) * 100 + hundredths) * 37287;
            EXPECT_GE(ticks * 204800, instant) << now << "." << int(hundredths);
            EXPECT_LT(ticks * 204800, instant + 204800) << now << "." << int(hundredths);
        }
    }
    // The ticks of the hundredths are kept: .50 of a second is 9 ticks on.
    SET_TIME_BASE(331000000u, 50);
    EXPECT_EQ(STATE.REALTIME, SECONDS_TO_TICKS(331000000u) + 9);
}

TEST_F(TimeBaseTest, ClockSetBackHoldsReleasesForThoseSeconds) {
    const uint32_t k = 7, d = 3;
    insert_delay(1, d);
    SET_TIME_BASE(STATE.DOSTIME - k);
    ASSERT_EQ(STATE.REMAIN, -int32_t(k));
    // Without the change the job would go after d + 1 seconds; now k later.
    for (uint32_t second = 1; second <= d + k; ++second) {
        run_delay_mgr(1);
        ASSERT_TRUE(job_queue().empty()) << "released after " << second << " s";
    }
    // With d = 3 and k = 7 the queue stayed empty for 10 seconds; the job goes in the eleventh.
    run_delay_mgr(1);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{1}));
}

TEST_F(TimeBaseTest, ClockSetForwardReleasesAtOnce) {
    insert_delay(1, 5);
    insert_delay(2, 12);
    insert_delay(3, 40);
    SET_TIME_BASE(STATE.DOSTIME + 20);
    run_delay_mgr(0);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{1, 2}));
    // The jump of 20 covers the delays of 5 and 12, while job 3 keeps 40 - 20 = 20.
    EXPECT_EQ(delay_list(), (std::vector<std::pair<uint8_t, uint32_t>>{{3, 20}}));
}

}  // namespace
}  // namespace kemo
