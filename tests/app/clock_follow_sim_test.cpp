// The whole executive on the sim while the DOS clock is moved under it, as
// the host's clock moves at the change to or from daylight saving time: the
// idle loop notices at its next whole second and rebuilds the schedule
// once, so jobs due by the wall clock start at their local time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock_follow.h"
#include "platform/dos/clock.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"

namespace kemo {
namespace {

using test::command_part;
using test::put_record;
using test::record;
using test::time_part;

constexpr uint32_t TICKS_PER_15_SECONDS = 274;
constexpr int64_t SECOND = 1'000'000;

// Local seconds since midnight of a local time in microseconds.
int64_t local_second_of_day(LocalMicros t) { return (t / SECOND) % 86'400; }

class ClockFollowTest : public test::SimExecutiveTest {
protected:
    struct Outcome {
        int rebuilds = 0;               // clock starts after the first schedule build
        std::vector<int64_t> once;      // local seconds of day at which ONCE.EXE started
        std::vector<int64_t> skipped;   // the same for SKIPPED.EXE
        std::vector<uint64_t> periodic_ticks;  // ticks at which EVERY.EXE started
        std::vector<int64_t> periodic_local;
        int32_t last_move = 0;
    };

    // The sim starts at 09:00:00. Fifteen seconds in, the clock moves by
    // move_seconds; ONCE.EXE is due at `once_due`, SKIPPED.EXE at
    // `skipped_due`, EVERY.EXE every 10 s from the epoch. The run ends once
    // EVERY.EXE has started four times after the move.
    Outcome run_with_move(int64_t move_seconds, const std::string& once_due, const std::string& skipped_due) {
        Outcome out;
        int date_requests = 0;
        const FarPtr dos = sim.machine.vector(0x21);
        sim.machine.set_vector(0x21, sim.machine.add_code(0x9000, "date requests", [&, dos](Regs& r) {
            if (r.ah() == 0x2A) ++date_requests;
            sim.machine.far_jump(dos, r);
        }));
        sim.install_guest("C:\\TOOLS\\ONCE.EXE", [&](Guest&) { out.once.push_back(local_second_of_day(sim.now())); });
        sim.install_guest("C:\\TOOLS\\SKIPPED.EXE",
                          [&](Guest&) { out.skipped.push_back(local_second_of_day(sim.now())); });
        sim.install_guest("C:\\TOOLS\\EVERY.EXE", [&](Guest&) {
            out.periodic_ticks.push_back(sim.ticks());
            out.periodic_local.push_back(local_second_of_day(sim.now()));
        });
        put_record(schedule, 1, record(1, "C:\\TOOLS+ONCE.EXE", once_due));
        put_record(schedule, 2, record(2, "C:\\TOOLS+SKIPPED.EXE", skipped_due));
        put_record(schedule, 3,
                   time_part(3, "00/00/0000,00:00:00", "00000,00:00:05", "00000,00:00:10") +
                       command_part("C:\\TOOLS+EVERY.EXE"));

        const uint64_t start = sim.ticks();
        int starts_before_move = -1;
        int dates_before_move = 0;
        script = [&] {
            if (starts_before_move < 0 && sim.ticks() - start >= TICKS_PER_15_SECONDS) {
                starts_before_move = int(out.periodic_ticks.size());
                dates_before_move = date_requests;
                sim.advance_seconds(move_seconds);
            }
            if (!typed && starts_before_move >= 0 && int(out.periodic_ticks.size()) >= starts_before_move + 4 &&
                tb_test(TB_DRAWN)) {
                typed = true;
                sim.type("!");
            }
        };
        const ExecutiveEnd end = run();
        EXPECT_EQ(end.exit_code, 0);
        EXPECT_EQ(dates_before_move, 1);  // the first schedule build
        out.rebuilds = date_requests - dates_before_move;
        out.last_move = LAST_CLOCK_MOVE();
        return out;
    }

    // Consecutive starts of the periodic job are one period apart by the
    // ticks (within the release rule's second) and fall on its multiples
    // of 10 s by the local clock.
    static void expect_periodic(const Outcome& out) {
        ASSERT_GE(out.periodic_ticks.size(), 5u);  // one before the move
        for (size_t i = 1; i < out.periodic_ticks.size(); ++i) {
            const uint64_t gap = out.periodic_ticks[i] - out.periodic_ticks[i - 1];
            EXPECT_GE(gap, 9 * 18u) << "start " << i;
            EXPECT_LE(gap, 11 * 19u) << "start " << i;
        }
        for (int64_t local : out.periodic_local) EXPECT_LE(local % 10, 2) << local;
    }
};

TEST_F(ClockFollowTest, ForwardByAnHourJobDueByTheNewLocalTimeStartsThenSkippedHourIsNotRun) {
    const Outcome out = run_with_move(3600, "01/20/1990,10:00:35", "01/20/1990,09:30:00");
    EXPECT_EQ(out.rebuilds, 1);
    EXPECT_EQ(out.last_move, 3600);
    ASSERT_EQ(out.once.size(), 1u);
    EXPECT_GE(out.once[0], 10 * 3600 + 35);
    EXPECT_LE(out.once[0], 10 * 3600 + 37);
    EXPECT_TRUE(out.skipped.empty());  // its start lay in the hour that was skipped
    expect_periodic(out);
    EXPECT_EQ(CLOCK_MOVE_TEXT(out.last_move), "clock changed by +3600 s (local time), schedule rebuilt");
}

TEST_F(ClockFollowTest, BackByAnHourJobOfTheRepeatedHourStartsAtItsLocalTime) {
    // Both jobs' starts lay in the past when the schedule was built; the
    // repeated hour brings them back, and each starts at its local time.
    const Outcome out = run_with_move(-3600, "01/20/1990,08:00:35", "01/20/1990,08:00:25");
    EXPECT_EQ(out.rebuilds, 1);
    EXPECT_EQ(out.last_move, -3600);
    ASSERT_EQ(out.once.size(), 1u);
    EXPECT_GE(out.once[0], 8 * 3600 + 35);
    EXPECT_LE(out.once[0], 8 * 3600 + 37);
    ASSERT_EQ(out.skipped.size(), 1u);
    EXPECT_GE(out.skipped[0], 8 * 3600 + 25);
    EXPECT_LE(out.skipped[0], 8 * 3600 + 27);
    expect_periodic(out);
    EXPECT_EQ(CLOCK_MOVE_TEXT(out.last_move), "clock changed by -3600 s (local time), schedule rebuilt");
}

TEST_F(ClockFollowTest, MoveOfOneSecondIsNotFollowed) {
    // The time base keeps counting from the ticks: the job starts by them,
    // a second late by the moved clock, and nothing is rebuilt.
    const Outcome out = run_with_move(1, "01/20/1990,09:00:35", "01/20/1990,09:00:25");
    EXPECT_EQ(out.rebuilds, 0);
    EXPECT_EQ(out.last_move, 0);
    ASSERT_EQ(out.once.size(), 1u);
    EXPECT_GE(out.once[0], 9 * 3600 + 36);
    EXPECT_LE(out.once[0], 9 * 3600 + 38);
    EXPECT_EQ(out.skipped.size(), 1u);
}

TEST_F(ClockFollowTest, JobReleasedBeforeTheMoveIsNoticedStartsBeforeTheRebuild) {
    // The clock moves forward right after the job's release, before the
    // idle pass that starts it. After a rebuild its start would lie in the
    // past; it starts first, and the rebuild follows.
    int runs = 0;
    bool rebuilt_before_run = false;
    sim.install_guest("C:\\TOOLS\\ONCE.EXE", [&](Guest&) {
        ++runs;
        rebuilt_before_run = LAST_CLOCK_MOVE() != 0;
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+ONCE.EXE", "01/20/1990,09:00:03"));
    bool moved = false;
    script = [&] {
        if (!moved && STATE.JOBHEAD == 1) {
            moved = true;
            sim.advance_seconds(3600);
        }
        if (!typed && runs == 1 && LAST_CLOCK_MOVE() != 0 && tb_test(TB_DRAWN)) {
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(moved);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(rebuilt_before_run);
    EXPECT_EQ(LAST_CLOCK_MOVE(), 3600);
}

TEST_F(ClockFollowTest, MoveWhileAJobRunsAJobThatFellDueMeanwhileStartsAndTheSkippedHourStaysSkipped) {
    // LONG.EXE runs from 09:00:01 for 20 s; 4 s in, the clock moves an
    // hour forward. ONCE.EXE is due 3 s after the move by the new local
    // time, long before LONG.EXE ends; SKIPPED.EXE lies in the skipped hour.
    std::vector<int64_t> once, skipped;
    bool moved = false;
    sim.install_guest("C:\\TOOLS\\LONG.EXE", [&](Guest& g) {
        g.compute(4 * 19);
        sim.advance_seconds(3600);
        moved = true;
        g.compute(16 * 19);
    });
    sim.install_guest("C:\\TOOLS\\ONCE.EXE", [&](Guest&) { once.push_back(local_second_of_day(sim.now())); });
    sim.install_guest("C:\\TOOLS\\SKIPPED.EXE", [&](Guest&) { skipped.push_back(local_second_of_day(sim.now())); });
    put_record(schedule, 1, record(1, "C:\\TOOLS+LONG.EXE", "01/20/1990,09:00:01"));
    put_record(schedule, 2, record(2, "C:\\TOOLS+ONCE.EXE", "01/20/1990,10:00:08"));
    put_record(schedule, 3, record(3, "C:\\TOOLS+SKIPPED.EXE", "01/20/1990,09:30:00"));
    terminate_when([&] { return !once.empty(); });
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(moved);
    ASSERT_EQ(once.size(), 1u);
    // At the first idle pass after LONG.EXE, about 10:00:22.
    EXPECT_GE(once[0], 10 * 3600 + 20);
    EXPECT_LE(once[0], 10 * 3600 + 25);
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(LAST_CLOCK_MOVE(), 3600);
}

}  // namespace
}  // namespace kemo
