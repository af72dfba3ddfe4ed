// The paged file viewer on the sim: pages of 24 lines with a key wait after
// each and at the end, lines cut into blocks of 79 bytes, the byte after a
// CR dropped, and what a missing or unreadable file does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/main_menu.h"
#include "console/screen_save.h"
#include "platform/bios/keyboard.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/launcher.h"
#include "console/console_reset.h"
#include "tests/schedule/schedule_records.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

constexpr char FILE_NAME[] = "C:\\SHOWN.TXT";

std::string numbered(int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) text += "line " + std::to_string(n) + "\r\n";
    return text;
}

class ShowFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_console();
        sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
        CSV_TAB[0].VID_SEG = 0xB800;
        CSV_TAB[0].VID_MODE = 3;
        sim.set_halt_limit(20);  // a key wait beyond the keys typed ends the test
        // At every key wait: the last line written, just above the cursor.
        const FarPtr keyboard = sim.machine.vector(0x16);
        sim.machine.set_vector(0x16, sim.machine.add_code(0x9000, "key waits", [this, keyboard](Regs& r) {
            if (r.ah() == 0x00) waits.push_back(row(uint8_t(sim.cursor().row - 1)));
            sim.machine.far_jump(keyboard, r);
        }));
    }

    // Shows the file from start with `keys` keys typed; the keys left over.
    size_t show(const std::string& content, uint16_t start, int keys) {
        sim.write_file(FILE_NAME, content);
        sim.type(std::string(size_t(keys), ' '));
        SHOW_FILE(FILE_NAME, start);
        return sim.keyboard().pending();
    }

    std::string row(uint8_t r) {
        std::string text = sim.row_text(r);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
        return text;
    }

    SimPc sim;
    std::vector<std::string> waits;
};

TEST_F(ShowFileTest, FiftyLinesPauseAfterLines24And48AndAtTheEnd) {
    EXPECT_EQ(show(std::string(test::SCREEN_IMAGE_BYTES, 'm') + numbered(1, 50), test::SCREEN_IMAGE_BYTES, 3), 0u);
    EXPECT_EQ(waits, (std::vector<std::string>{"line 24", "line 48", "line 50"}));
}

TEST_F(ShowFileTest, TwentyFourLinesPauseOnceForThePageAndOnceAtTheEnd) {
    EXPECT_EQ(show(numbered(1, 24), 0, 2), 0u);
    EXPECT_EQ(waits, (std::vector<std::string>{"line 24", "line 24"}));
    EXPECT_EQ(row(0), "line 1");
}

TEST_F(ShowFileTest, CrAsThe79thByteOfABlockIsFollowedByExactlyOneLineFeed) {
    const std::string first(78, 'a');
    show(first + "\r\nnext\r\n", 0, 1);
    EXPECT_EQ(row(0), first);
    EXPECT_EQ(row(1), "next");
    EXPECT_EQ(sim.cursor(), (CursorPos{2, 0}));
}

TEST_F(ShowFileTest, ByteAfterTheCrIsDroppedWhateverItIs) {
    show("one\rXtwo\r\n", 0, 1);
    EXPECT_EQ(row(0), "one");
    EXPECT_EQ(row(1), "two");
}

TEST_F(ShowFileTest, LinesOfALinuxTextFileEndAtALoneLf) {
    std::string text;
    for (int n = 1; n <= 30; ++n) text += "line " + std::to_string(n) + "\n";
    EXPECT_EQ(show(text, 0, 2), 0u);
    EXPECT_EQ(waits, (std::vector<std::string>{"line 24", "line 30"}));
    EXPECT_EQ(row(0), "line 7");  // six lines scrolled away, each from column 0
}

TEST_F(ShowFileTest, LongLineIsWrittenInPiecesWithoutExtraBreaks) {
    show(std::string(100, 'x') + "\r\nafter\r\n", 0, 1);
    EXPECT_EQ(row(0), std::string(80, 'x'));  // the block boundary at 79 adds nothing
    EXPECT_EQ(row(1), std::string(20, 'x'));
    EXPECT_EQ(row(2), "after");
}

TEST_F(ShowFileTest, HelpFileOfExactly4000BytesShowsNothingButWaitsForAKey) {
    sim.machine.mem.write8(FarPtr(0xB800, 0), 'Z');
    EXPECT_EQ(show(std::string(test::SCREEN_IMAGE_BYTES, 'm'), test::SCREEN_IMAGE_BYTES, 1), 0u);
    EXPECT_EQ(waits.size(), 1u);
    for (uint8_t r = 0; r < 25; ++r) EXPECT_EQ(row(r), "") << int(r);
}

TEST_F(ShowFileTest, MissingFileLeavesABlankScreenAndWaitsForNothing) {
    sim.machine.mem.write8(FarPtr(0xB800, 0), 'Z');
    sim.type(" ");
    SHOW_FILE("C:\\NONE.TXT", 0);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(sim.keyboard().pending(), 1u);
    EXPECT_EQ(row(0), "");
}

TEST_F(ShowFileTest, ReadErrorEndsTheShowingWithoutTheFinalWait) {
    int reads = 0;
    sim.faults().on_read = [&](uint16_t, uint16_t) { return uint16_t(++reads == 2 ? DOS_READ_FAULT : DOS_OK); };
    EXPECT_EQ(show(std::string(79, 'r') + "tail\r\n", 0, 1), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(row(0), std::string(79, 'r'));
}

}  // namespace
}  // namespace kemo
