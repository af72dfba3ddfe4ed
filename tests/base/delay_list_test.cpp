/*
 * Checks how jobs are put into the delay list, charged with elapsed seconds and moved to the job
 * queue. A list entry holds its distance from the entry before it, and a job is released only when
 * the time passed exceeds its due instant, not when it equals it. Most tests insert jobs, advance
 * the clock with run_delay_mgr and read both lists back. They work on the global STATE, which the
 * fixture resets before a test, and a run continues from the DOSTIME the previous one left, so the
 * order of steps within a test matters.
 */
#include "base/delay_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/calendar.h"
#include "base/state.h"
#include "delay_driver.h"
#include "platform/machine.h"

namespace kemo {
namespace {

using test::delay_list;
using test::insert_delay;
using test::job_queue;
using test::run_delay_mgr;
using List = std::vector<std::pair<uint8_t, uint32_t>>;

class DelayListTest : public ::testing::Test {
protected:
    void SetUp() override { test::fresh_state(); }
};

// ---------------------------------------------------------------- insertion

struct InsertCase {
    const char* name;
    std::vector<std::pair<uint8_t, uint32_t>> inserts;  // (job, seconds from the charge instant)
    // The numbers are distances from the entry before, not from the charge instant: jobs due at
    // 10, 10 and 25 read back as 10, 0 and 15.
    List expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name in place of
// a dump of the struct.
void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

class InsertDelayTest : public DelayListTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertDelayTest, ListIsDeltaCodedInDueOrder) {
    for (auto [job, delay] : GetParam().inserts) insert_delay(job, delay);
    EXPECT_EQ(delay_list(), GetParam().expected);
}

// A new entry takes its distance out of the one behind it: putting 4 before a head of 10 leaves
// that head 6. An entry due at the same instant goes behind its equals with 0, which leaves the
// distance of the next entry unchanged. The lambda turns the names into test names, so they must
// be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertDelayTest,
    ::testing::Values(
        InsertCase{"IntoEmptyList", {{7, 30}}, {{7, 30}}},
        InsertCase{"WorkedExample", {{1, 10}, {2, 10}, {3, 25}}, {{1, 10}, {2, 0}, {3, 15}}},
        InsertCase{"BeforeHeadLowersOldHead", {{1, 10}, {2, 4}}, {{2, 4}, {1, 6}}},
        InsertCase{"IntoTheMiddle", {{1, 10}, {3, 25}, {2, 20}}, {{1, 10}, {2, 10}, {3, 5}}},
        InsertCase{"AtTheEnd", {{1, 10}, {2, 25}}, {{1, 10}, {2, 15}}},
        InsertCase{"EqualInstantsKeepInsertionOrder", {{5, 8}, {3, 8}, {9, 8}}, {{5, 8}, {3, 0}, {9, 0}}},
        InsertCase{"ZeroBehindZeroHead", {{1, 0}, {2, 0}}, {{1, 0}, {2, 0}}},
        InsertCase{"ZeroBeforeLaterHead", {{1, 5}, {2, 0}}, {{2, 0}, {1, 5}}},
        InsertCase{"BehindEqualGroupBeforeLater", {{1, 5}, {2, 9}, {3, 5}}, {{1, 5}, {3, 0}, {2, 4}}},
        InsertCase{"RecordsAtBothEndsOfTheTable", {{255, 3}, {1, 3}}, {{255, 3}, {1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The link must be cleared on appending, since a walk of the queue ends only at a 0 link and would
// otherwise run on from job 4 to job 9.
TEST_F(DelayListTest, InsertJobAppendsAndMarksQueued) {
    STATE.JOB[4].ELINK = 9;  // stale link from an earlier queue
    INSERT_JOB(4);
    EXPECT_EQ(STATE.JOBHEAD, 4);
    EXPECT_EQ(STATE.JOBTAIL, 4);
    EXPECT_EQ(STATE.JOB[4].ELINK, 0);
    INSERT_JOB(2);
    INSERT_JOB(200);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{4, 2, 200}));
    EXPECT_EQ(STATE.JOBTAIL, 200);
    EXPECT_EQ(STATE.JOB[200].ELINK, 0);
    for (uint8_t j : {4, 2, 200}) EXPECT_EQ(STATE.JOB[j].FLAGS.load(), JF_QUEUED) << int(j);
}

// ------------------------------------------------------------- conversion

struct ConversionCase {
    uint64_t realtime;
    uint16_t frac_in;
    uint32_t seconds;
    uint16_t frac_out;
};

// The seconds are ticks * 2048 / 37287 and the remainder goes to frac. For 19 ticks, 38912 / 37287
// gives 1 and leaves 1625. In the last row the full quotient 7548877000 is cut to 32 bits, giving
// 3253909704.
TEST(TicksToSeconds, ConvertsIn48BitsAndKeepsTheRemainderApart) {
    const ConversionCase cases[] = {
        {0, 0, 0, 0},
        {18, 0, 0, 36864},
        {19, 0, 1, 1625},
        {19, 36000, 1, 1625},                     // the remainder before does not carry
        {6027904046, 0, 331084492, 33004},
        {6027904046, 37286, 331084492, 33004},
        {(uint64_t(1) << 37) | 19, 0, 1, 1625},   // bits above 36 fall away
        {(uint64_t(1) << 37) - 1, 37286, 3253909704u, 9608},  // the quotient keeps 32 bits
    };
    for (const auto& c : cases) {
        uint16_t frac = c.frac_in;
        EXPECT_EQ(TICKS_TO_SECONDS(c.realtime, frac), c.seconds) << c.realtime << "+" << c.frac_in;
        EXPECT_EQ(frac, c.frac_out) << c.realtime << "+" << c.frac_in;
    }
}

TEST_F(DelayListTest, RunTakesTheWholeSecondsOfTheAbsoluteTickCount) {
    // The tick count below starts near 0, so the second count must start there too, or the first
    // difference would not be the length of one step.
    STATE.DOSTIME = 0;
    // Steps of 19 ticks, 1.0436 s each: the second count is always the whole
    // part of the ticks' seconds, so a step counts 1 second, or 2 once in
    // about 23 steps, never 0 and never backwards.
    uint32_t total = 0, twos = 0;
    for (int step = 1; step <= 500; ++step) {
        STATE.REALTIME = uint64_t(step) * 19;
        const uint32_t before = STATE.DOSTIME;
        tb_set(TB_DLYBUSY);
        DELAY_MGR();
        const uint32_t e = STATE.DOSTIME - before;
        ASSERT_TRUE(e == 1 || e == 2) << "step " << step << ": " << e;
        twos += e == 2;
        total += e;
        EXPECT_EQ(STATE.DOSTIME, uint32_t(uint64_t(step) * 19 * 2048 / 37287)) << step;
        EXPECT_LT(STATE.FRAC_SEC, 37287);
    }
    // The whole part after 500 steps is 521. With every step worth 1 or 2, that makes 21 steps of
    // 2.
    EXPECT_EQ(total, STATE.DOSTIME);
    EXPECT_EQ(twos, 21u);  // 500 steps are 521.9 s
}

TEST_F(DelayListTest, AOneSecondJobIsQueuedAtFiftyFiveOfSixtyDueSeconds) {
    // Period 1, each start ending at once: a due second is lost only when a
    // step counts 2 seconds and the second release finds the first queued.
    STATE.JOB[1].PERIOD = 1;
    insert_delay(1, 0);
    int queued = 0;
    // Puts the tick count on the first tick of the current second, so that the first step measures
    // only its own 19 ticks.
    const uint64_t first = STATE.REALTIME = SECONDS_TO_TICKS(STATE.DOSTIME);
    for (uint64_t t = first + 19; STATE.DOSTIME < 331'000'060; t += 19) {
        STATE.REALTIME = t;
        tb_set(TB_DLYBUSY);
        DELAY_MGR();
        // Finishing the job clears JF_QUEUED. Without that, the next release would find it still
        // marked and queue nothing. About 58 steps cover the 60 seconds, at one start a step.
        while (uint8_t j = test::take_job()) {
            ++queued;
            test::finish_job(j);
        }
    }
    EXPECT_GE(queued, 55);
    EXPECT_LE(queued, 60);
}

// ----------------------------------------------------------------- releases

TEST_F(DelayListTest, ZeroDelayWaitsForOneElapsedSecond) {
    insert_delay(3, 0);
    run_delay_mgr(0);
    EXPECT_TRUE(job_queue().empty());
    EXPECT_EQ(delay_list(), (List{{3, 0}}));
    run_delay_mgr(1);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{3}));
    EXPECT_TRUE(delay_list().empty());
    // A released job that does not repeat must not keep a link into the list.
    EXPECT_EQ(STATE.JOB[3].DLINK, 0);
}

// Only the head is charged: 5 - 5 leaves 0, and job 2 keeps its distance of 8 - 5 = 3. The next
// second goes past job 1, costs it nothing, and is then taken from job 2, leaving 2.
TEST_F(DelayListTest, HeadEqualToElapsedStaysWithZeroDelay) {
    insert_delay(1, 5);
    insert_delay(2, 8);
    run_delay_mgr(5);
    EXPECT_TRUE(job_queue().empty());
    EXPECT_EQ(delay_list(), (List{{1, 0}, {2, 3}}));
    EXPECT_EQ(STATE.REMAIN, 0);
    run_delay_mgr(1);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{1}));
    EXPECT_EQ(delay_list(), (List{{2, 2}}));
}

// Of the 5 seconds, 4 go to job 9 and none to the two behind it. The last one lowers job 1's
// distance from 16 to 15.
TEST_F(DelayListTest, EqualInstantsReleasedTogetherInInsertionOrder) {
    insert_delay(9, 4);
    insert_delay(2, 4);
    insert_delay(6, 4);
    insert_delay(1, 20);
    run_delay_mgr(5);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{9, 2, 6}));
    EXPECT_EQ(delay_list(), (List{{1, 15}}));
}

// The next start counts from the due instant, not from the late run: 3 + 10 = 13, which is 3 s
// after the present at 10.
TEST_F(DelayListTest, LateReleaseKeepsThePeriodGrid) {
    // Period 10, due 3 s after the charge instant, first run 7 s late.
    STATE.JOB[5].PERIOD = 10;
    insert_delay(5, 3);
    run_delay_mgr(10);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{5}));
    EXPECT_EQ(delay_list(), (List{{5, 10 - 7}}));
    EXPECT_EQ(STATE.REMAIN, 0);
}

// JF_QUEUED stays set from INSERT_JOB until finish_job, so taking the job off the queue does not
// permit a second start. The skipped release still moves the due instant on from 4 to 8, 3 s after
// the present at 5.
TEST_F(DelayListTest, PeriodicJobStillQueuedIsNotQueuedAgain) {
    STATE.JOB[5].PERIOD = 4;
    insert_delay(5, 0);
    run_delay_mgr(1);
    ASSERT_EQ(job_queue(), (std::vector<uint8_t>{5}));
    // Taken and running: the next release starts nothing.
    ASSERT_EQ(test::take_job(), 5);
    run_delay_mgr(4);
    EXPECT_TRUE(job_queue().empty());
    EXPECT_EQ(delay_list(), (List{{5, 3}}));
    test::finish_job(5);
    run_delay_mgr(4);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{5}));
}

TEST_F(DelayListTest, ShortPeriodDueSeveralTimesInOneRunIsQueuedOnce) {
    STATE.JOB[1].PERIOD = 1;
    STATE.JOB[2].PERIOD = 0;
    insert_delay(1, 0);
    insert_delay(2, 2);
    run_delay_mgr(6);  // job 1 due at 0..5, job 2 at 2
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(delay_list(), (List{{1, 0}}));  // next due at 6, the present
}

// Had the 30 seconds been kept, they would count against the job inserted afterwards and release
// it at once.
TEST_F(DelayListTest, EmptyListDropsThePendingTime) {
    run_delay_mgr(30);
    EXPECT_EQ(STATE.REMAIN, 0);
    insert_delay(1, 2);
    run_delay_mgr(2);
    EXPECT_TRUE(job_queue().empty());
}

// REMAIN goes from -10 to -6 to 0, and the list is left untouched meanwhile. At 0 the job is only
// level with the present, so it takes one more second.
TEST_F(DelayListTest, NegativePendingTimeHoldsTheList) {
    insert_delay(1, 0);
    STATE.REMAIN = -10;
    run_delay_mgr(4);
    EXPECT_EQ(STATE.REMAIN, -6);
    EXPECT_EQ(delay_list(), (List{{1, 0}}));
    run_delay_mgr(6);
    EXPECT_EQ(STATE.REMAIN, 0);
    EXPECT_TRUE(job_queue().empty());
    run_delay_mgr(1);
    EXPECT_EQ(job_queue(), (std::vector<uint8_t>{1}));
}

// ------------------------------------------------------- lock and interrupts

TEST_F(DelayListTest, RunReleasesTheLockAndRestoresTheInterruptState) {
    insert_delay(1, 0);
    // The first pass releases the only job, so the second one also covers a run over an empty
    // list.
    for (bool enabled : {false, true}) {
        if (enabled) sti();
        else cli();
        run_delay_mgr(1);
        EXPECT_FALSE(tb_test(TB_DLYBUSY));
        EXPECT_EQ(interrupts_enabled(), enabled);
    }
    sti();
}

// Records whether the lock was held at every change of the interrupt state:
// a tick that arrives while interrupts are enabled must find it held, and it
// is released only after the state has been put back.
class LockWatcher : public InterruptController {
public:
    void on_enable() override {
        ++enables;
        if (!tb_test(TB_DLYBUSY)) ++changes_without_lock;
    }
    void on_disable() override {
        if (!tb_test(TB_DLYBUSY)) ++changes_without_lock;
    }
    int enables = 0;
    int changes_without_lock = 0;
};

TEST_F(DelayListTest, TicksDuringTheRunFindTheLockHeld) {
    auto machine = std::make_unique<Machine>();
    LockWatcher watcher;
    machine->set_controller(&watcher);
    Machine* const previous = active_machine();
    // The delay manager's interrupt changes go to the active machine, so the watcher sees them
    // only once its machine is installed.
    set_active_machine(machine.get());
    for (uint8_t j = 1; j <= 20; ++j) {
        STATE.JOB[j].PERIOD = j;
        // Delays of 0 to 2 are all passed by the 5-second run, so every job comes due, those with
        // short periods more than once.
        insert_delay(j, j % 3);
    }
    machine->cli();  // entered from the tick, as an interrupt
    // Drops what the set-up and the cli() above have counted, as the lock is not held at that
    // point.
    watcher.enables = watcher.changes_without_lock = 0;
    run_delay_mgr(5);
    const bool still_disabled = !machine->interrupts_enabled();
    // Must happen before the end of the test, where the local machine and watcher are destroyed.
    set_active_machine(previous);

    EXPECT_GT(watcher.enables, 20);  // the loop runs with interrupts enabled
    EXPECT_EQ(watcher.changes_without_lock, 0);
    EXPECT_TRUE(still_disabled);
    EXPECT_FALSE(tb_test(TB_DLYBUSY));
    EXPECT_EQ(job_queue().size(), 20u);
}

}  // namespace
}  // namespace kemo
