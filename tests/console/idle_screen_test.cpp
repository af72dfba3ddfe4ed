// The idle stripe and key poll on the sim.
#include "console/idle_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "console/screen_save.h"
#include "base/state.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/video.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/launcher.h"
#include "console/console_reset.h"
#include "tests/schedule/schedule_records.h"
#include "tests/support/golden_screen.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::matches_golden;

// The stripe over a blank screen; column 79 is the activity indicator's.
const char IDLE_GOLDEN[] = "idle_screen.txt";
constexpr test::GoldenOptions BUT_INDICATOR{79};

// Puts GET_IDLE_OPTION on a simulated PC. The flag bits, CSV_TAB and VIDEO_FILE are globals that
// outlive a test, so SetUp sets them anew before each one, while sim and shift_reads start fresh
// with each test object.
class IdleScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_console();
        sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
        CSV_TAB[0].VID_SEG = 0xB800;
        CSV_TAB[0].VID_MODE = 3;
        CSV_TAB[0].VID_PAGE = 0;
        VIDEO_FILE[0] = 'C';
        tb_clear(TB_DLYBUSY);
    }

    // Calls the previous keyboard handler, then acts after the n-th read
    // of the shift state.
    void after_shift_reads(int n, std::function<void()> act) {
        // Read before the vector is replaced, so that the hook has the real handler to pass every
        // call on to.
        const FarPtr previous = sim.machine.vector(0x16);
        // The previous handler runs first, so the n-th read still reports the old shift state and
        // the effect of act shows from read n+1 on. The counter passes n only once, so act runs
        // once. act is captured by value because the hook outlives this call.
        const FarPtr hook = sim.machine.add_code(0x9000, "shift script", [=, this](Regs& r) {
            const bool shift_read = r.ah() == 0x02;
            sim.machine.far_jump(previous, r);
            if (shift_read && ++shift_reads == n) act();
        });
        sim.machine.set_vector(0x16, hook);
    }

    // A text cell is two bytes, character then attribute, so the text goes to the even offsets:
    // "SAVED" fills bytes 0, 2, 4, 6 and 8. All other bytes stay 0.
    void save_screen_file(const std::string& row0) {
        std::string image(test::SCREEN_IMAGE_BYTES, '\0');
        for (size_t i = 0; i < row0.size(); ++i) image[i * 2] = row0[i];
        sim.write_file("C:\\KEMO.VTS", image);
    }

    SimPc sim;
    int shift_reads = 0;
};

TEST_F(IdleScreenTest, ScrollLockDrawsTheStripeOnceAndItStays) {
    sim.set_shift(SCROLL_LOCK);
    // Offset 158 is column 79 of row 0 (79 * 2).
    sim.machine.mem.write8(FarPtr(0xB800, 158), '#');
    EXPECT_FALSE(GET_IDLE_OPTION().key);
    EXPECT_TRUE(matches_golden(sim, IDLE_GOLDEN, BUT_INDICATOR));
    EXPECT_EQ(sim.cell(0, 79).ch, '#');  // the indicator's cell is not written
    EXPECT_TRUE(tb_test(TB_STRIPE));
    EXPECT_TRUE(tb_test(TB_DRAWN));

    // Offset 6 is column 3 of row 0. A second drawing of the stripe would overwrite the Z.
    sim.machine.mem.write8(FarPtr(0xB800, 6), 'Z');
    EXPECT_FALSE(GET_IDLE_OPTION().key);
    EXPECT_EQ(sim.cell(0, 3).ch, 'Z');  // not drawn again
}

TEST_F(IdleScreenTest, QuietModeShowsTheStripeWhileShiftIsHeld) {
    save_screen_file("SAVED");
    VID_CURSOR = CursorPos{7, 3}.word();
    sim.set_shift(SHIFT_LEFT);
    // Reads 1 to 4 find Shift held and the fifth finds it released, which ends the wait inside
    // GET_IDLE_OPTION. Without this script nothing would release Shift during the call.
    after_shift_reads(4, [this] { sim.set_shift(0); });

    EXPECT_FALSE(GET_IDLE_OPTION().key);  // returns only once Shift is released
    EXPECT_EQ(shift_reads, 5);            // the one that found it released
    EXPECT_TRUE(matches_golden(sim, IDLE_GOLDEN, BUT_INDICATOR));

    // With Shift up, the next call takes the stripe away: it loads the saved screen, puts the
    // cursor back from VID_CURSOR and clears both flags.
    EXPECT_FALSE(GET_IDLE_OPTION().key);
    EXPECT_EQ(sim.row_text(0).substr(0, 5), "SAVED");
    EXPECT_EQ(sim.cursor(), (CursorPos{7, 3}));
    EXPECT_FALSE(tb_test(TB_STRIPE));
    EXPECT_FALSE(tb_test(TB_DRAWN));

    int opens = 0;
    // Counts the opens and lets them through, so a reload would show up as a count above 0.
    sim.faults().on_open = [&](const std::string&, uint8_t) { ++opens; return uint16_t(DOS_OK); };
    EXPECT_FALSE(GET_IDLE_OPTION().key);
    EXPECT_EQ(opens, 0);  // a steady state loads nothing
}

TEST_F(IdleScreenTest, KeyTypedWhileShiftIsHeldIsReturnedAsTyped) {
    sim.set_shift(SHIFT_RIGHT);
    // Shift is never released here, so the typed key alone has to end the wait.
    after_shift_reads(3, [this] { sim.type("m"); });
    const IdleOption option = GET_IDLE_OPTION();
    EXPECT_TRUE(option.key);
    EXPECT_EQ(option.ch, 'm');
}

TEST_F(IdleScreenTest, TypeaheadIsDiscardedWhenTheStripeIsDrawn) {
    sim.type("abc");
    sim.set_shift(SCROLL_LOCK);
    EXPECT_FALSE(GET_IDLE_OPTION().key);
    EXPECT_EQ(sim.keyboard().pending(), 0u);

    sim.type("d");
    const IdleOption option = GET_IDLE_OPTION();
    EXPECT_TRUE(option.key);
    EXPECT_EQ(option.ch, 'd');
}

// An extended key takes two calls: the first returns 0 and the second the scan code, here 3Bh.
TEST_F(IdleScreenTest, ExtendedKeyComesAsZeroThenScanCode) {
    sim.set_shift(SCROLL_LOCK);
    GET_IDLE_OPTION();
    sim.press_extended(0x3B);
    EXPECT_EQ(GET_IDLE_OPTION().ch, 0);
    const IdleOption second = GET_IDLE_OPTION();
    EXPECT_TRUE(second.key);
    EXPECT_EQ(second.ch, 0x3B);
}

struct CursorCase {
    CursorPos before, after;
};

class StripeCursorTest : public IdleScreenTest, public ::testing::WithParamInterface<CursorCase> {};

// A cursor in rows 0 to 2 moves to row 2, column 0, even from {2, 79}; from row 3 down it stays
// where it was.
TEST_P(StripeCursorTest, CursorKeepsClearOfTheStripe) {
    sim.bios_api().set_cursor(0, GetParam().before);
    sim.set_shift(SCROLL_LOCK);
    GET_IDLE_OPTION();
    EXPECT_EQ(sim.cursor(0), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Rows, StripeCursorTest,
                         ::testing::Values(CursorCase{{0, 0}, {2, 0}}, CursorCase{{0, 40}, {2, 0}},
                                           CursorCase{{1, 7}, {2, 0}}, CursorCase{{2, 79}, {2, 0}},
                                           CursorCase{{3, 7}, {3, 7}}, CursorCase{{24, 0}, {24, 0}}));

TEST_F(IdleScreenTest, AnotherPageOrModeIsResetBeforeDrawing) {
    sim.api().print("page zero$");
    sim.bios_api().set_page(1);
    sim.set_shift(SCROLL_LOCK);
    GET_IDLE_OPTION();
    EXPECT_EQ(sim.video().active_page(), 0);
    EXPECT_EQ(sim.row_text(1, 0).substr(0, 9), std::string(9, ' '));  // cleared by the mode set

    // With TB_DRAWN still set the stripe would count as drawn, so it is cleared to have this call
    // draw again, now from mode 1.
    tb_clear(TB_DRAWN);
    sim.bios_api().set_mode(1);
    GET_IDLE_OPTION();
    EXPECT_EQ(sim.video().mode(), 3);
    EXPECT_TRUE(matches_golden(sim, IDLE_GOLDEN, BUT_INDICATOR));
}

// The first call draws the stripe and the second has to remove it without a KEMO.VTS. The screen
// is then blank and the cursor goes home, not to the {9, 9} in VID_CURSOR.
TEST_F(IdleScreenTest, MissingScreenFileLeavesABlankScreen) {
    sim.set_shift(SCROLL_LOCK);
    GET_IDLE_OPTION();
    sim.set_shift(0);
    VID_CURSOR = CursorPos{9, 9}.word();
    EXPECT_FALSE(GET_IDLE_OPTION().key);
    EXPECT_EQ(sim.row_text(0), std::string(80, ' '));
    EXPECT_EQ(sim.cursor(), (CursorPos{0, 0}));
}

}  // namespace
}  // namespace kemo
