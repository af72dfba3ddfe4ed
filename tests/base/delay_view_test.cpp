// The reads of the delay list and queues that the status report and
// kemo-sched use, and the plan's take of the job queue.
#include "base/delay_view.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/delay_list.h"
#include "base/state.h"
#include "delay_driver.h"

namespace kemo {
namespace {

using Releases = std::vector<std::pair<uint8_t, uint32_t>>;

class DelayViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::fresh_state();
        // Has to follow fresh_state, which sets DOSTIME itself. The round value makes the due
        // instants below easy to read.
        STATE.DOSTIME = 1000;
    }
};

// The charge instant is DOSTIME - REMAIN = 1000 - 3 = 997, and the delays count from there: 997 +
// 10 = 1007 and 997 + 30 = 1027.
TEST_F(DelayViewTest, DuesCountFromTheChargeInstantLessTheUnchargedSeconds) {
    EXPECT_FALSE(head_due().has_value());
    EXPECT_TRUE(delay_list_dues().empty());
    test::insert_delay(4, 30);
    test::insert_delay(9, 10);
    test::insert_delay(2, 10);
    STATE.REMAIN = 3;
    EXPECT_EQ(charge_instant(), 997);
    EXPECT_EQ(head_due(), 1007);
    const std::vector<std::pair<uint8_t, int64_t>> expected = {{9, 1007}, {2, 1007}, {4, 1027}};
    EXPECT_EQ(delay_list_dues(), expected);
}

// The argument limits the releases, not the jobs, so job 3 fills four of the six places, while job
// 7, with period 0, appears once. The reads leave the list as it is, so the later calls start from
// the same entries.
TEST_F(DelayViewTest, NextReleasesRepeatPeriodicJobsSoonestFirst) {
    STATE.JOB[3].PERIOD = 20;
    STATE.JOB[7].PERIOD = 0;  // once
    STATE.JOB[5].PERIOD = 45;
    test::insert_delay(3, 5);
    test::insert_delay(7, 30);
    test::insert_delay(5, 45);
    EXPECT_EQ(next_releases(6), (Releases{{3, 1005}, {3, 1025}, {7, 1030}, {3, 1045}, {5, 1045}, {3, 1065}}));
    EXPECT_EQ(next_releases(2), (Releases{{3, 1005}, {3, 1025}}));
    EXPECT_TRUE(next_releases(0).empty());
}

// The second release falls exactly on the last 32-bit second. A third would lie beyond it, so two
// come back although five were asked for.
TEST_F(DelayViewTest, NextReleasesStopAtTheEndOfTheSecondCount) {
    STATE.DOSTIME = 0xFFFFFFF0u;
    STATE.JOB[1].PERIOD = 10;
    test::insert_delay(1, 5);
    EXPECT_EQ(next_releases(5), (Releases{{1, 0xFFFFFFF5u}, {1, 0xFFFFFFFFu}}));
}

TEST_F(DelayViewTest, QueuesAndTheTakeOfTheJobQueue) {
    INSERT_JOB(6);
    INSERT_JOB(2);
    // One entry that is both head and tail makes a complete queue, as long as its own link is 0.
    STATE.CYCHEAD = STATE.CYCTAIL = 8;
    const Queues q = queues();
    EXPECT_EQ(q.job_queue, (std::vector<uint8_t>{6, 2}));
    EXPECT_EQ(q.cycle_queue, (std::vector<uint8_t>{8}));
    // Unlike the driver's take_job, this empties the whole queue and clears JF_QUEUED as well, so
    // no finish_job is needed before the next release.
    EXPECT_EQ(take_job_queue(), (std::vector<uint8_t>{6, 2}));
    EXPECT_TRUE(queues().job_queue.empty());
    EXPECT_EQ(STATE.JOBTAIL, 0);
    for (uint8_t j : {6, 2}) {
        EXPECT_EQ(STATE.JOB[j].ELINK, 0);
        EXPECT_FALSE(STATE.JOB[j].FLAGS.load() & JF_QUEUED);
    }
    // A job released again after the take is queued again.
    INSERT_JOB(2);
    EXPECT_EQ(queues().job_queue, (std::vector<uint8_t>{2}));
}

TEST_F(DelayViewTest, TheRunningJobAndItsLimit) {
    EXPECT_EQ(job_running(), 0);
    EXPECT_EQ(running_job().limit_s, 0u);
    STATE.JOB[4].DURATION = 60;
    STATE.RUNNING.store(4);
    // The timer starts at the job's DURATION and counts down, so 60 means that nothing is used up
    // yet.
    STATE.RUNNING_TIMER = 60;
    EXPECT_EQ(job_running(), 4);
    EXPECT_EQ(running_job().limit_s, 60u);
    EXPECT_FALSE(running_job().over_limit);
    STATE.RUNNING_TIMER = 0xFFFFFFFFu;  // the charge borrowed past the limit
    EXPECT_TRUE(running_job().over_limit);
}

// The second jump is 2999999990 s, more than a signed 32-bit count of 2147483647 can hold. Both
// targets lie one second past a due instant, 1010 and 3000001000, because a job level with the
// present is not released.
TEST_F(DelayViewTest, RunToReleasesEveryDueJobEvenPastTheSignedRange) {
    STATE.JOB[1].PERIOD = 0;
    STATE.JOB[2].PERIOD = 0;
    test::insert_delay(1, 10);
    test::insert_delay(2, 3'000'000'000u);  // beyond 2^31 seconds away
    run_delay_list_to(1011);
    EXPECT_EQ(STATE.DOSTIME, 1011u);
    EXPECT_EQ(take_job_queue(), (std::vector<uint8_t>{1}));
    EXPECT_EQ(head_due(), 3'000'001'000);
    run_delay_list_to(3'000'001'001u);
    EXPECT_EQ(STATE.DOSTIME, 3'000'001'001u);
    EXPECT_EQ(take_job_queue(), (std::vector<uint8_t>{2}));
    EXPECT_FALSE(head_due().has_value());
}

}  // namespace
}  // namespace kemo
