/*
 * Feeds byte streams to a VtermScreen and checks what comes out on a simulated PC: characters and
 * attributes in video memory, the BIOS cursor, bells and the replies to queries. Escape sequences
 * count rows and columns from 1, while CursorPos and cell() count from 0. Cursor, pen and screen
 * carry over from one feed() to the next, so a test can build up a screen in steps, and a case
 * that needs a blank start makes its own SimPc.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/bios/video.h"
#include "platform/host/vterm_screen.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// term is given sim, lock and a callback that appends to replies, so it is declared last: it is
// built after them and destroyed before them.
class VtermScreenTest : public ::testing::Test {
protected:
    void feed(const std::string& bytes) { term.feed(bytes.data(), bytes.size()); }
    std::string row(uint8_t r) { return sim.row_text(r); }
    // The row without its trailing blanks.
    std::string text(uint8_t r) {
        // A blank row gives npos, and npos + 1 wraps to 0, so the result is the empty string.
        std::string s = row(r);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }
    void mark_rows() {
        // Column 0 gets 'a' in row 0 to 'y' in row 24, so a letter found after a scroll tells
        // which row moved there.
        for (uint8_t r = 0; r < 25; ++r) sim.machine.mem.write8(sim.video().cell(0, r, 0), uint8_t('a' + r));
    }

    SimPc sim;
    NoVideoLock lock;
    std::string replies;
    VtermScreen term{sim, lock, [this](const char* b, size_t n) { replies.append(b, n); }};
};

TEST_F(VtermScreenTest, PlainTextCrLfAndTheCursor) {
    feed("Hello\r\nWorld");
    EXPECT_EQ(text(0), "Hello");
    EXPECT_EQ(text(1), "World");
    EXPECT_EQ(sim.cell(0, 0).attr, 0x07);
    EXPECT_EQ(sim.cursor(), (CursorPos{1, 5}));
}

TEST_F(VtermScreenTest, OutputMovesTheVideoChangeCount) {
    const uint64_t before = sim.machine.mem.video_changes();
    feed("Hello");
    EXPECT_GT(sim.machine.mem.video_changes(), before);
}

TEST_F(VtermScreenTest, StartsAtTheBiosCursorAndFollowsTheExecutivesMoves) {
    sim.video().set_cursor(0, CursorPos{10, 4});
    VtermScreen fresh(sim, lock, nullptr);
    fresh.feed("ab", 2);
    EXPECT_EQ(row(10).substr(4, 2), "ab");
    sim.video().set_cursor(0, CursorPos{3, 0});  // the executive moved it meanwhile
    fresh.feed("c", 1);
    EXPECT_EQ(sim.cell(3, 0).ch, 'c');
    EXPECT_EQ(sim.cursor(), (CursorPos{3, 1}));
}

TEST_F(VtermScreenTest, StartingKeepsTheScreenTheExecutiveLeft) {
    sim.machine.mem.write8(sim.video().cell(0, 5, 5), 'K');
    VtermScreen fresh(sim, lock, nullptr);
    EXPECT_EQ(sim.cell(5, 5).ch, 'K');
}

TEST_F(VtermScreenTest, WrapsAtColumn80AndScrollsAtRow25) {
    mark_rows();
    // The 80 x's fill the last row without scrolling; only the y wraps, which pushes the x's up to
    // row 23 and puts the y in row 24, column 0.
    feed("\x1b[25;1H" + std::string(80, 'x') + "y");
    EXPECT_EQ(row(23), std::string(80, 'x'));
    EXPECT_EQ(text(24), "y");
    EXPECT_EQ(sim.cell(0, 0).ch, 'b');  // row "a" went off the top
    EXPECT_EQ(sim.cursor(), (CursorPos{24, 1}));
}

TEST_F(VtermScreenTest, LastColumnHoldsTheCursorUntilTheNextCharacter) {
    feed(std::string(80, 'q'));
    EXPECT_EQ(sim.cursor(), (CursorPos{0, 79}));
    EXPECT_EQ(text(1), "");
}

TEST_F(VtermScreenTest, LineFeedsScrollWithTheEraseColour) {
    mark_rows();
    // Two line feeds from the last row scroll twice, so 'c' comes to the top and 'y', once in row
    // 24, to row 22. The rows that come in are blank in the pen's background: blue 1 in the high
    // nibble over the default 7 gives 0x17.
    feed("\x1b[25;1H\x1b[44m\n\n");
    EXPECT_EQ(sim.cell(0, 0).ch, 'c');
    EXPECT_EQ(sim.cell(22, 0).ch, 'y');
    EXPECT_EQ(sim.cell(24, 0), (VideoCell{' ', 0x17}));
}

TEST_F(VtermScreenTest, ErasesAndCursorMoves) {
    // For the relative moves, down 2, right 3 and up 1 from (0,0) give (1,3), where w is written,
    // leaving the cursor at (1,4). Erasing to the start of the line includes the cursor's own
    // cell: with the cursor on the d of abcdef, four cells go and ef stays in column 4.
    const struct {
        const char* name;
        std::string bytes;
        CursorPos cursor;
        std::string row0, row1;
    } table[] = {
        {"clear screen keeps the cursor", "abc\r\ndef\x1b[2J", {1, 3}, "", ""},
        {"home and overwrite", "abc\r\ndef\x1b[HX", {0, 1}, "Xbc", "def"},
        {"absolute position", "\x1b[2;5Hz", {1, 5}, "", "    z"},
        {"relative moves", "\x1b[2B\x1b[3C\x1b[1Aw", {1, 4}, "", "   w"},
        {"erase to end of line", "abcdef\x1b[3D\x1b[K", {0, 3}, "abc", ""},
        {"erase to start of line", "abcdef\x1b[3D\x1b[1K", {0, 3}, "    ef", ""},
        {"erase characters", "abcdef\x1b[1G\x1b[2X", {0, 0}, "  cdef", ""},
        {"delete characters", "abcdef\x1b[1G\x1b[2P", {0, 0}, "cdef", ""},
        {"insert characters", "abcdef\x1b[1G\x1b[2@", {0, 0}, "  abcdef", ""},
        {"insert line", "abc\x1b[1L", {0, 3}, "", "abc"},
        {"backspace", "ab\bX", {0, 2}, "aX", ""},
        {"tab", "a\tb", {0, 9}, "a       b", ""},
        {"save and restore", "ab\x1b" "7\r\ncd\x1b" "8e", {0, 3}, "abe", "cd"},
        {"DEC line drawing", "\x1b(0lqk\x1b(B", {0, 3}, "\xDA\xC4\xBF", ""},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        SimPc s;
        VtermScreen v(s, lock, nullptr);
        v.feed(t.bytes.data(), t.bytes.size());
        auto trimmed = [&](uint8_t r) {
            std::string x = s.row_text(r);
            return x.substr(0, x.find_last_not_of(' ') + 1);
        };
        EXPECT_EQ(s.cursor(), t.cursor);
        EXPECT_EQ(trimmed(0), t.row0);
        EXPECT_EQ(trimmed(1), t.row1);
    }
}

TEST_F(VtermScreenTest, SgrBecomesCgaAttributes) {
    // The high nibble is the background with blink in bit 7, the low nibble the foreground with
    // intensity in bit 3. Reverse swaps the colours but leaves intensity with the foreground: 1;31
    // is 0x0C, and 1;31;7 is 0x48. A colour's parameters are consumed with it, so the 8 in 38;5;8
    // is a palette index and not conceal. Underline and italic show as colours 3 and 2 only on the
    // default foreground, so 4;31 stays 0x04.
    const struct {
        const char* sgr;
        uint8_t attr;
    } table[] = {
        {"0", 0x07},        {"31", 0x04},       {"32", 0x02},        {"33", 0x06},       {"34", 0x01},
        {"35", 0x05},       {"36", 0x03},       {"37", 0x07},        {"30;47", 0x70},    {"44", 0x17},
        {"1", 0x0F},        {"1;31", 0x0C},     {"91", 0x0C},        {"94;41", 0x49},    {"7", 0x70},
        {"1;7", 0x78},      {"7;34", 0x10},     {"5", 0x87},         {"31;39", 0x07},    {"44;49", 0x07},
        {"38;5;196", 0x04}, {"38;5;12", 0x09},  {"38;2;255;255;85", 0x0E}, {"48;5;232", 0x07}, {"1;22", 0x07},
        {"7;27", 0x07},     {"1;31;7", 0x48},
        // Underline and italic on the default colour, dim, concealed.
        {"4", 0x03},        {"1;4", 0x0B},      {"3", 0x02},         {"4;3", 0x03},      {"4;31", 0x04},
        {"4;24", 0x07},     {"3;23", 0x07},     {"4;7", 0x30},       {"2", 0x08},        {"2;91", 0x04},
        {"2;22", 0x07},     {"1;2", 0x0F},      {"8", 0x00},         {"8;31;44", 0x11},  {"8;28", 0x07},
        {"2;8;0", 0x07},    {"38;5;8", 0x08},   {"48;2;0;0;8;31", 0x04},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.sgr);
        // The reset keeps one case's pen out of the next. The A's go side by side in row 0, 45
        // cases in 80 columns, so the one just written is left of the cursor.
        feed(std::string("\x1b[0m\x1b[") + t.sgr + "mA");
        EXPECT_EQ(term.pen_attribute(), t.attr);
        const CursorPos at = sim.cursor();
        EXPECT_EQ(sim.cell(at.row, uint8_t(at.col - 1)).attr, t.attr);
    }
}

TEST_F(VtermScreenTest, Utf8BoxDrawingBecomesCodePage437) {
    feed("\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97\r\n"   // ╔═╗
         "\xe2\x94\x82\xc3\xa9\xe2\x94\x82\r\n"       // │é│
         "\xe2\x95\xb0\xe4\xb8\xad|");                // ╰, a wide character, |
    EXPECT_EQ(row(0).substr(0, 3), "\xC9\xCD\xBB");
    EXPECT_EQ(row(1).substr(0, 3), "\xB3\x82\xB3");
    EXPECT_EQ(row(2).substr(0, 4), "\xC0? |");
}

TEST_F(VtermScreenTest, AnswersQueriesThroughTheReply) {
    feed("\x1b[3;7H\x1b[6n");
    EXPECT_EQ(replies, "\x1b[3;7R");
    replies.clear();
    feed("\x1b[c");
    EXPECT_EQ(replies.substr(0, 3), "\x1b[?");
}

TEST_F(VtermScreenTest, CursorVisibilityAndBell) {
    feed("\x1b[?25l");
    EXPECT_FALSE(screen::cursor_visible(sim.machine.mem));
    feed("\x1b[?25h");
    EXPECT_TRUE(screen::cursor_visible(sim.machine.mem));
    const uint32_t bells = sim.bells();
    feed("\a");
    EXPECT_EQ(sim.bells(), bells + 1);
}

TEST_F(VtermScreenTest, AlternateScreenIsClearedAndThePrimaryComesBack) {
    feed("primary");
    feed("\x1b[?1049h");
    EXPECT_EQ(text(0), "");
    feed("full screen program");
    feed("\x1b[?1049l");
    EXPECT_EQ(text(0), "primary");
    EXPECT_EQ(sim.cursor(), (CursorPos{0, 7}));
}

// What a terminal test suite (vttest) checks beside a bare terminal.
TEST_F(VtermScreenTest, TerminalDetailsAsATerminalHasThem) {
    // The first a and its three repeats make aaaa. The next repeat follows a repeat and the last
    // one follows a CR, so neither has a character to repeat.
    feed("a\x1b[3b\x1b[2b|\x1b[1b\r\x1b[2b");
    EXPECT_EQ(text(0), "aaaa||") << "a repeat after a repeat or a control repeats nothing";
    feed("\r\n\x1b(0yz\x1b(B" "e\xcc\x81" "n\xcc\x83" "x\xcc\x81");
    EXPECT_EQ(sim.cell(1, 0).ch, 0xF3) << "DEC graphics y is <=";
    EXPECT_EQ(sim.cell(1, 1).ch, 0xF2) << "DEC graphics z is >=";
    EXPECT_EQ(sim.cell(1, 2).ch, 0x82) << "e and a combining acute accent";
    EXPECT_EQ(sim.cell(1, 3).ch, 0xA4) << "n and a combining tilde";
    EXPECT_EQ(sim.cell(1, 4).ch, 'x') << "no precomposed form: the base letter";
    EXPECT_EQ(sim.cell(1, 5).ch, ' ');
    // Restoring the cursor restores the character set saved with it.
    const std::string save = "\x1b" "7", restore = "\x1b" "8";
    feed("\r\n" + save + "\x1b(0q" + restore + "q");
    feed("\x1b(0" + save + "\x1b(Bq" + restore + "q");
    feed("\x1b(B\x1b)0\x0e" + save + "\x0fq" + restore + "q\x0f");
    EXPECT_EQ(sim.cell(2, 0).ch, 'q');
    EXPECT_EQ(sim.cell(2, 1).ch, 0xC4);
    EXPECT_EQ(sim.cell(2, 2).ch, 0xC4);
}

TEST_F(VtermScreenTest, AlternateScreenByMode47AndNested1049) {
    feed("primary");
    feed("\x1b[?47h");
    EXPECT_EQ(text(0), "");
    feed("alternate\x1b[?47l");
    EXPECT_EQ(text(0), "primary");
    // The first switch saves (4,9). The second, made on the alternate screen already, must not
    // save (9,0) over it, and one switch back is enough to leave.
    feed("\x1b[5;10H\x1b[?1049h\x1b[10;1H\x1b[?1049hnested\x1b[?1049l");
    EXPECT_EQ(text(0), "primary");
    EXPECT_EQ(sim.cursor(), (CursorPos{4, 9})) << "the cursor of the first switch";
}

TEST_F(VtermScreenTest, ColumnModeClearsAndHomes) {
    feed("text\x1b[3;5H\x1b[2;10r\x1b[?3l");
    EXPECT_EQ(text(0), "");
    EXPECT_EQ(sim.cursor(), (CursorPos{0, 0}));
    feed("\x1b[25;1H\n");  // the margins are gone: the last row scrolls
    EXPECT_EQ(sim.cursor(), (CursorPos{24, 0}));
}

TEST_F(VtermScreenTest, DrawsOnTheActivePage) {
    // The page changes after term was built, so the terminal has to look up the active page when
    // it is fed, not once at its start.
    sim.video().set_page(2);
    feed("p2");
    EXPECT_EQ(sim.row_text(0, 2).substr(0, 2), "p2");
    EXPECT_EQ(sim.row_text(0, 0).substr(0, 2), "  ");
    EXPECT_EQ(sim.cursor(2), (CursorPos{0, 2}));
}

TEST(CgaColours, PaletteIndexesAndRgbMapToTheNearestCgaColour) {
    // ANSI has red in bit 0 and blue in bit 2, CGA the other way round, and bit 3 is bright in
    // both. Index 11 is 8 + 3: yellow 3 becomes 6, and 8 + 6 is 14.
    EXPECT_EQ(cga_colour_of_index(1), 4);    // ANSI red is CGA red
    EXPECT_EQ(cga_colour_of_index(4), 1);    // ANSI blue is CGA blue
    EXPECT_EQ(cga_colour_of_index(11), 14);  // bright yellow
    EXPECT_EQ(cga_colour_of_index(231), 15); // white of the cube
    EXPECT_EQ(cga_colour_of_index(240), 8);  // dark grey of the ramp
    EXPECT_EQ(nearest_cga_colour(0xAA, 0x55, 0x00), 6);
    EXPECT_EQ(cga_attribute(7, 0, false, true, false), 0x70);
    EXPECT_EQ(cga_attribute(2, 9, false, false, false), 0x12);  // a bright background loses its intensity
}

}  // namespace
}  // namespace kemo

namespace kemo {
namespace {

// Scrolls inside one chunk turn rows of a private copy of the page; the page
// must come out the same as when every byte arrives on its own.
TEST(VtermScreenChunks, ScrollsInOneChunkMatchByteByByteFeeding) {
    std::string bytes;
    for (int n = 0; n < 60; ++n) bytes += "line " + std::to_string(n) + "\r\n";
    bytes += "\x1b[H\x1bMtop after reverse index\r\n";
    bytes += "\x1b[5;20r\x1b[20;1H";
    for (int n = 0; n < 30; ++n) bytes += "region " + std::to_string(n) + "\n";
    bytes += "\x1b[r\x1b[?1049hALT\x1b[?1049l";
    for (int n = 0; n < 30; ++n) bytes += "tail " + std::to_string(n) + "\r\n";

    SimPc whole, bytewise;
    NoVideoLock lock;
    VtermScreen a(whole, lock, nullptr), b(bytewise, lock, nullptr);
    a.feed(bytes.data(), bytes.size());
    // One byte per call also splits every escape sequence, so b has to keep a half-read sequence
    // between calls.
    for (char c : bytes) b.feed(&c, 1);
    for (uint8_t r = 0; r < 25; ++r) EXPECT_EQ(whole.row_text(r), bytewise.row_text(r)) << "row " << int(r);
    EXPECT_EQ(whole.cursor(), bytewise.cursor());
    // The last CR LF leaves row 24 empty, so the last line of text is in row 23.
    EXPECT_EQ(whole.row_text(23).substr(0, 7), "tail 29");
}

}  // namespace
}  // namespace kemo
