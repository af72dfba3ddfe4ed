// The paged file viewer on the sim: pages of 24 screen rows with a key wait
// after each, lines cut into blocks of 79 bytes, the byte after a CR
// dropped, the keys that page and leave, and what a missing or unreadable
// file does.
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
        return show_with(content, start, std::string(size_t(keys), ' '));
    }
    size_t show_with(const std::string& content, uint16_t start, const std::string& keys, bool last = false) {
        sim.write_file(FILE_NAME, content);
        sim.type(keys);
        SHOW_FILE(FILE_NAME, start, last);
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

TEST_F(ShowFileTest, TwentyFourLinesAreOnePageWithOneWait) {
    EXPECT_EQ(show(numbered(1, 24), 0, 2), 1u);
    EXPECT_EQ(waits, (std::vector<std::string>{"line 24"}));
    EXPECT_EQ(row(0), "line 1");
}

// Pages count screen rows: a line of 80 to 159 characters takes two, so no
// line scrolls away unseen.
TEST_F(ShowFileTest, LongLinesTakeTheRowsTheyWrapOver) {
    std::string text;
    for (int n = 1; n <= 30; ++n)
        text += "line " + std::to_string(n) + " " + std::string(90, 'w') + " end " + std::to_string(n) + "\n";
    EXPECT_EQ(show(text, 0, 3), 0u);
    ASSERT_EQ(waits.size(), 3u);
    // The row above the cursor at each wait: the second row of the page's
    // last line.
    EXPECT_EQ(waits[0].substr(waits[0].size() - 7), " end 12");  // rows 22 and 23
    EXPECT_EQ(waits[1].substr(waits[1].size() - 7), " end 24");
    EXPECT_EQ(waits[2].substr(waits[2].size() - 7), " end 30");
    EXPECT_EQ(row(0).substr(0, 8), "line 25 ");
    // A line of exactly 80: the teletype wraps, then the line end: two rows.
    waits.clear();
    show(std::string(80, 'e') + "\n" + numbered(1, 30), 0, 2);
    EXPECT_EQ(waits, (std::vector<std::string>{"line 22", "line 30"}));
}

// The log opens at its last page; B (or PgUp) goes back, Home and End to
// either end, Q or Esc leave at once.
TEST_F(ShowFileTest, PagingKeysAndLeaving) {
    EXPECT_EQ(show_with(numbered(1, 60), 0, "bq", true), 0u);  // page 3, back to 2, out
    EXPECT_EQ(waits, (std::vector<std::string>{"line 60", "line 48"}));
    EXPECT_EQ(row(0), "line 25");
    const struct {
        const char* name;
        std::string keys;
        bool last;
        std::vector<std::string> waits;
    } cases[] = {
        {"q leaves", "qx", false, {"line 24"}},
        {"Q leaves", "Qx", false, {"line 24"}},
        {"Esc leaves", "\x1bx", false, {"line 24"}},
        {"on to the end and out", "   x", false, {"line 24", "line 48", "line 60"}},
        {"back from the first page stays", "b qx", false, {"line 24", "line 24", "line 48"}},
        {"from the last page, back twice", "bbqx", true, {"line 60", "line 48", "line 24"}},
        {"past the last page: out", " x", true, {"line 60"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        EXPECT_EQ(show_with(numbered(1, 60), 0, c.keys, c.last), 1u);  // the x is left
        EXPECT_EQ(waits, c.waits);
        while (sim.keyboard().pending()) sim.api().read_key();
    }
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
    EXPECT_EQ(row(0), "line 25");  // the second page, each line from column 0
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

TEST_F(ShowFileTest, ReadErrorEndsTheShowingWithoutAWait) {
    int reads = 0;
    sim.faults().on_read = [&](uint16_t, uint16_t) { return uint16_t(++reads == 2 ? DOS_READ_FAULT : DOS_OK); };
    EXPECT_EQ(show(std::string(79, 'r') + "tail\r\n", 0, 1), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(row(0), "");  // found while the pages are counted: nothing shown
}

}  // namespace
}  // namespace kemo
