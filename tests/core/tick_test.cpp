// The user timer tick on the simulated PC, with the executive installed:
// the count, the delay manager on every 19th tick, what is passed on, and
// the activity indicator.
#include "core/tick.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/delay_list.h"
#include "base/state.h"
#include "tests/core/installed_core.h"
#include "supervisor/chains.h"

namespace kemo {
namespace {

using test::InstalledCore;

// What the tests expect, as numbers: 19 ticks to a step; the indicator in
// the last cell of the top row (column 79, two bytes a cell), drawn at the
// step's tick 12 and taken away at tick 4; its four characters in turn.
constexpr int STEP = 19;
constexpr int DRAWN_AT = 12;
constexpr int REMOVED_AT = 4;
constexpr uint16_t TOP_RIGHT_CELL = 79 * 2;
constexpr uint8_t SYMBOLS[4] = {'-', '=', 0xF0, '='};

class TickTest : public InstalledCore {
protected:
    FarPtr indicator_cell() const { return FarPtr(CSV_TAB[0].VID_SEG, TOP_RIGHT_CELL); }
    uint8_t cell_char() { return m.mem.read8(indicator_cell()); }
    uint8_t cell_attr() { return m.mem.read8(indicator_cell() + 1); }
    void put_cell(uint8_t ch, uint8_t attr) {
        m.mem.write8(indicator_cell(), ch);
        m.mem.write8(indicator_cell() + 1, attr);
    }
};

// The vector leads to a buffer that leads to the tick body, and the former vector is kept for
// passing ticks on. The lock must be free, or the delay manager would not run.
TEST_F(TickTest, InstalledOnTheUserTickThroughItsBuffer) {
    EXPECT_EQ(m.vector(0x1C), TIMER_INT);
    EXPECT_EQ(TIMER_BUFFER, TIMER_I1);
    EXPECT_EQ(CHAIN_TIME, vectors_at_start[0x1C]);
    EXPECT_FALSE(tb_test(TB_DLYBUSY));
}

TEST_F(TickTest, CountsDownFrom18To1AndStartsAgainAt19) {
    std::vector<int> seen;
    for (int i = 0; i < 2 * STEP; ++i) {
        sim.tick();
        seen.push_back(STATE.TICK);
    }
    std::vector<int> expected;
    for (int round = 0; round < 2; ++round) {
        for (int t = 18; t >= 1; --t) expected.push_back(t);
        expected.push_back(19);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(TickTest, EveryTickButTheDelayManagersIsPassedOn) {
    for (int step = 0; step < 3; ++step) {
        for (int i = 1; i <= STEP; ++i) {
            const int calls_before = previous_tick_calls;
            const uint64_t realtime_before = STATE.REALTIME;
            sim.tick();
            const bool step_end = i == STEP;
            EXPECT_EQ(previous_tick_calls - calls_before, step_end ? 0 : 1) << "step " << step << " tick " << i;
            EXPECT_EQ(STATE.REALTIME - realtime_before, step_end ? 19u : 0u);
        }
    }
    EXPECT_EQ(previous_tick_calls, 3 * 18);
    EXPECT_FALSE(tb_test(TB_DLYBUSY)) << "the delay manager gives the lock back";
}

TEST_F(TickTest, DelayManagerRunsAtTheStepEnd) {
    // A job due at once, released by the first run with a second elapsed.
    STATE.JOB[1].DELAY = 0;
    cli();
    tb_set(TB_DLYBUSY);
    INSERT_DELAY(1);
    tb_clear(TB_DLYBUSY);
    sti();
    sim.tick(STEP * 2);
    EXPECT_EQ(STATE.JOBHEAD, 1);
    EXPECT_NE(STATE.DOSTIME, 0u);
}

TEST_F(TickTest, WithTheLockHeldTheStepEndOnlyAdvancesRealtime) {
    tb_set(TB_DLYBUSY);
    sim.tick(STEP - 1);
    const uint32_t dostime = STATE.DOSTIME;
    const uint64_t realtime = STATE.REALTIME;
    const int calls = previous_tick_calls;
    sim.tick();
    EXPECT_EQ(STATE.REALTIME, realtime + 19);
    EXPECT_EQ(previous_tick_calls, calls + 1) << "passed on";
    EXPECT_EQ(STATE.DOSTIME, dostime) << "no delay-manager run";
    EXPECT_TRUE(tb_test(TB_DLYBUSY));
    EXPECT_EQ(STATE.TICK, 19);
}

TEST_F(TickTest, RealtimeWrapsAt40Bits) {
    tb_set(TB_DLYBUSY);
    STATE.REALTIME = REALTIME_MASK - 5;
    sim.tick(STEP);
    EXPECT_EQ(STATE.REALTIME, 13u);
}

TEST_F(TickTest, IndicatorShownFromTick12ToTick4) {
    put_cell('X', 0x1E);
    for (int i = 1; i <= STEP; ++i) {
        sim.tick();
        const bool shown = STATE.TICK <= DRAWN_AT && STATE.TICK > REMOVED_AT;
        if (shown) {
            EXPECT_EQ(cell_char(), SYMBOLS[STATE.REALTIME & 3]) << "TICK " << int(STATE.TICK);
        } else {
            EXPECT_EQ(cell_char(), 'X') << "TICK " << int(STATE.TICK);
        }
        EXPECT_EQ(cell_attr(), 0x1E) << "the attribute is never changed";
    }
    EXPECT_EQ(TOP_RIGHT, 0x1E00 | 'X');
}

TEST_F(TickTest, IndicatorShowsTheFourCharactersInTurn) {
    std::vector<uint8_t> shown;
    for (int step = 0; step < 4; ++step) {
        sim.tick(STEP - DRAWN_AT);
        shown.push_back(cell_char());
        sim.tick(DRAWN_AT);
    }
    // REALTIME grows by 19 (3 modulo 4) per step: the index goes down by one.
    const uint8_t first = uint8_t(STATE.REALTIME - 4 * 19) & 3;
    std::vector<uint8_t> expected;
    for (int step = 0; step < 4; ++step) expected.push_back(SYMBOLS[(first + 4 - step) & 3]);
    EXPECT_EQ(shown, expected);
}

TEST_F(TickTest, CellWrittenWhileShownIsNotRestored) {
    put_cell('X', 0x07);
    Status ran = launch("C:\\PAINTER.EXE", [this](Guest& g) {
        g.compute(STEP - DRAWN_AT);
        EXPECT_EQ(cell_char(), LAST_SYM);
        g.machine().mem.write8(indicator_cell(), 'G');
        g.compute(DRAWN_AT);
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(cell_char(), 'G');
}

TEST_F(TickTest, IndicatorIsDrawnInTheForegroundVideoSegment) {
    CSV_TAB[0].VID_SEG = layout::MONO_SEG;
    const FarPtr colour(layout::COLOUR_SEG, TOP_RIGHT_CELL);
    m.mem.write8(colour, 'C');
    sim.tick(STEP - DRAWN_AT);
    EXPECT_EQ(m.mem.read8(FarPtr(layout::MONO_SEG, TOP_RIGHT_CELL)), LAST_SYM);
    EXPECT_EQ(m.mem.read8(colour), 'C');
}

// The ticks an idle host may let wait: up to the next one that draws or
// removes the indicator or ends the step, and only while the executive's
// own body is the whole tick chain.
TEST_F(TickTest, TicksThatOnlyCountMayWaitForTheNextOneThatActs) {
    struct Case {
        uint8_t tick;       // TICK before
        unsigned together;  // ticks up to and including the next that acts
    };
    const Case cases[] = {{19, 7}, {13, 1}, {12, 8}, {5, 1}, {4, 4}, {1, 1}};
    for (const Case& c : cases) {
        STATE.TICK = c.tick;
        EXPECT_EQ(m.ticks_together(), c.together) << "TICK " << int(c.tick);
    }

    // Delivered together, the waiting ticks change nothing on the screen.
    STATE.TICK = 19;
    put_cell('X', 0x07);
    const unsigned n = m.ticks_together();
    sim.tick(n - 1);
    EXPECT_EQ(cell_char(), 'X');
    sim.tick();
    EXPECT_EQ(cell_char(), LAST_SYM) << "the last of them draws the indicator";

    // Another handler on the tick chain: every tick may matter to it.
    m.set_vector(0x1C, m.add_code(0x9000, "a program's tick", [](Regs&) {}));
    STATE.TICK = 19;
    EXPECT_EQ(m.ticks_together(), 1u);
}

}  // namespace
}  // namespace kemo
