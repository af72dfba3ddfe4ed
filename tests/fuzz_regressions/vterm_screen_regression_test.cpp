// Inputs the fuzzers found that broke the child-output path, and the guard
// that now stands in front of libvterm.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/csi_guard.h"
#include "platform/host/vterm_screen.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// Checks byte filtering ahead of a terminal emulator at two levels. Table tests send bytes through
// CsiGuard alone and compare its exact output: separators past a limit are dropped, a repeat is
// disarmed until a character has been drawn, and extra sequences are added. The fixture tests feed
// raw input to a VtermScreen and read rows back from the simulated PC. A guard keeps its state
// from one call to the next, so a fresh one stands for a new terminal and a reused one for output
// split over several writes.
std::string filtered(CsiGuard& guard, const std::string& bytes) {
    const CsiGuard::Chunk c = guard.filter(bytes.data(), bytes.size());
    return std::string(c.bytes, c.len);
}

// The parentheses select the count-and-character constructor. n must not be negative, since the
// cast would turn it into a huge size.
std::string separators(char sep, int n) { return std::string(size_t(n), sep); }

// Semicolons and colons share one count, and only those over the limit are lost; digits stay. In
// the mixed case 1 to 18 have 17 separators between them: the fifteenth stands before 16, so the
// last two go and 16, 17 and 18 run together as 161718. A control such as \x18 does not restart
// the count, so 10 before it leave room for 5 after it, while an ESC does. Outside a sequence
// separators are plain text and pass.
TEST(CsiGuard, DropsSeparatorsPastTheFifteenthOfASequence) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain text", "a;b:c;;;;;;;;;;;;;;;;;;;;", "a;b:c;;;;;;;;;;;;;;;;;;;;"},
        {"a short sequence", "\x1b[1;31mx", "\x1b[1;31mx"},
        {"fifteen separators", "\x1b[" + separators(';', 15) + "m", "\x1b[" + separators(';', 15) + "m"},
        {"colons past the limit", "\x1b[" + separators(':', 40) + "m;", "\x1b[" + separators(':', 15) + "m;"},
        {"mixed, with digits kept", "\x1b[1;2:3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18H",
         "\x1b[1;2:3;4;5;6;7;8;9;10;11;12;13;14;15;161718H"},
        {"a private sequence", "\x1b[?" + separators(';', 20) + "h", "\x1b[?" + separators(';', 15) + "h"},
        {"the count starts again with each sequence",
         "\x1b[" + separators(';', 15) + "m\x1b[" + separators(';', 15) + "m",
         "\x1b[" + separators(';', 15) + "m\x1b[" + separators(';', 15) + "m"},
        {"ESC inside a sequence starts a new one", "\x1b[" + separators(';', 10) + "\x1b[" + separators(';', 10) + "m",
         "\x1b[" + separators(';', 10) + "\x1b[" + separators(';', 10) + "m"},
        {"controls between ESC and [", "\x1b\v\v[" + separators(';', 20) + "r", "\x1b\v\v[" + separators(';', 15) + "r"},
        {"bytes above 0x7E between ESC and [", "\x1b\x83\x83[" + separators(';', 20) + "r",
         "\x1b\x83\x83[" + separators(';', 15) + "r"},
        {"controls inside the sequence", "\x1b[" + separators(';', 10) + "\x18" + separators(';', 10) + "m",
         "\x1b[" + separators(';', 10) + "\x18" + separators(';', 5) + "m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new guard for each case, or an unfinished sequence or a drawn character would carry
        // over into the next one.
        CsiGuard guard;
        EXPECT_EQ(filtered(guard, c.in), c.out);
    }
}

// The count has to outlive a call: 10 semicolons in the second chunk leave room for 5 of the 10
// colons in the third. The m then ends the sequence, so the last semicolon passes as text. A lone
// ESC comes out at once and is not held back for the next chunk.
TEST(CsiGuard, FollowsASequenceAcrossChunks) {
    CsiGuard guard;
    EXPECT_EQ(filtered(guard, "\x1b"), "\x1b");
    EXPECT_EQ(filtered(guard, "[" + separators(';', 10)), "[" + separators(';', 10));
    EXPECT_EQ(filtered(guard, separators(':', 10) + "m;"), separators(':', 5) + "m;");
}

// Disarming swaps the final b for y and leaves the other bytes and the length as they were.
// Printable ASCII arms the repeat, but not the text of a title or the bytes of a sequence. UTF-8
// disarms it again, even a visible character, until ASCII follows; ASCII that cuts a UTF-8
// character short does not count.
TEST(CsiGuard, DisarmsARepeatUntilACharacterHasBeenDrawn) {
    struct Case {
        const char* name;
        // Some literals below are split, as in "\x01" "b", because a hex escape would otherwise
        // take the b as another digit.
        std::string in, out;
    } cases[] = {
        {"first thing written", "\x1b[3b", "\x1b[3y"},
        {"with a control in the sequence", "\x1b[3\x01" "b", "\x1b[3\x01" "y"},
        {"after only controls and a title", "\a\r\n\x1b]0;title\a\x1b[b", "\a\r\n\x1b]0;title\a\x1b[y"},
        {"after a character", "x\x1b[3b", "x\x1b[3b"},
        {"after a C1 control in UTF-8", "|\xc2\x9a\x1b[b", "|\xc2\x9a\x1b[y"},
        {"after a character that follows it", "|\xc2\x9ax\x1b[b", "|\xc2\x9ax\x1b[b"},
        {"after other UTF-8", "|\xe2\x94\x80\x1b[b", "|\xe2\x94\x80\x1b[y"},
        {"after ASCII that cut UTF-8 short", "\xc2\x1b[y|\x1b[b", "\xc2\x1b[y|\x1b[y"},
        {"after ASCII following UTF-8", "\xe2\x94\x80|\x1b[b", "\xe2\x94\x80|\x1b[b"},
        {"after UTF-8 inside a sequence", "0\x1b[\xd7\xc2\x80\x1b[6b", "0\x1b[\xd7\xc2\x80\x1b[6y"},
        {"other sequences pass", "\x1b[1;31m\x1b[2J\x1b[H", "\x1b[1;31m\x1b[2J\x1b[H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CsiGuard guard;
        EXPECT_EQ(filtered(guard, c.in), c.out);
    }
    CsiGuard guard;
    EXPECT_EQ(filtered(guard, "a"), "a");
    EXPECT_EQ(filtered(guard, "\x1b[3b"), "\x1b[3b");  // drawn in an earlier chunk
}

// The program's sequence goes out first and the addition follows it. Dim counts 1 and concealed 2,
// added to font 10: 2;8 gives 13, 22 takes dim away and leaves 12, and 28 brings it back to 10. A
// 2 or 8 that belongs to a colour must not count. Switching to the screen already in use is
// disarmed with y, and ESC 8 is followed by the character sets in force at ESC 7.
TEST(CsiGuard, AddsWhatLibvtermLacksAfterTheSequenceThatAsksForIt) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"dim as font 1", "\x1b[2m", "\x1b[2m\x1b[11m"},
        {"concealed as font 2, then both", "\x1b[8m\x1b[1;2m", "\x1b[8m\x1b[12m\x1b[1;2m\x1b[13m"},
        {"off again", "\x1b[2;8m\x1b[22m\x1b[28m", "\x1b[2;8m\x1b[13m\x1b[22m\x1b[12m\x1b[28m\x1b[10m"},
        {"a reset turns them off", "\x1b[2m\x1b[m", "\x1b[2m\x1b[11m\x1b[m\x1b[10m"},
        {"a program's font is taken over", "\x1b[12m", "\x1b[12m\x1b[10m"},
        {"colour parameters are no attributes", "\x1b[38;5;2m\x1b[48;2;8;2;8m\x1b[38:5:8m", "\x1b[38;5;2m\x1b[48;2;8;2;8m\x1b[38:5:8m"},
        {"an extended colour cut short", "\x1b[38m\x1b[48;5m\x1b[38;m", "\x1b[38m\x1b[48;5m\x1b[38;m"},
        {"private sequences are no SGR", "\x1b[>2m\x1b[?8m", "\x1b[>2m\x1b[?8m"},
        {"mode 47", "\x1b[?47h\x1b[?47l", "\x1b[?47h\x1b[?1047h\x1b[?47l\x1b[?1047l"},
        {"the alternate screen twice", "\x1b[?1049h\x1b[?1049h\x1b[?1049l\x1b[?1049l",
         "\x1b[?1049h\x1b[?1049y\x1b[?1049l\x1b[?1049y"},
        {"column mode", "\x1b[?3l", "\x1b[?3l\x1b[r\x1b[H\x1b[2J"},
        {"character sets at ESC 8", "\x1b(0\x1b" "7\x1b(B\x1b" "8", "\x1b(0\x1b" "7\x1b(B\x1b" "8\x1b(0\x1b)B\x0f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CsiGuard guard;
        EXPECT_EQ(filtered(guard, c.in), c.out);
    }
}

class VtermScreenRegression : public ::testing::Test {
protected:
    // Passes the length along, so NUL bytes in the input reach the terminal too.
    void feed(const std::string& bytes) { term.feed(bytes.data(), bytes.size()); }
    // Returns row r without its trailing blanks. For a blank row find_last_not_of gives npos, and
    // npos + 1 wraps to 0, so the result is empty.
    std::string text(uint8_t r) {
        std::string s = sim.row_text(r);
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }

    SimPc sim;
    NoVideoLock lock;
    // Declared last because it is built from sim and lock, which must exist before it and outlive
    // it.
    VtermScreen term{sim, lock, nullptr};
};

// A job that wrote a control sequence with 17 or more parameters crashed the
// executive inside libvterm (found by vterm_screen_fuzz).
TEST_F(VtermScreenRegression, LongParameterListsNeitherCrashNorStopTheTerminal) {
    // The NUL is added as a string of its own, since one inside the literal would end the
    // conversion to std::string there.
    const std::string found =
        "HHel\n\x1b[?15;1m\x1b@[TL\x1b[" + separators(':', 20) + std::string(1, '\0') +
        "62;1mred\x1b[0m\r\n\x1b[31;6mre[0m\x1b[c";
    feed(found);
    feed("Hlo\r\n\x1b\v\v\v[;1;2" + separators(';', 50) + "0r\x1b([S\"k");  // a control after the ESC
    feed("\x1b\x83\x83\x83[36" + separators(';', 40) + "]\x03;;1r");  // bytes above 0x7E after it
    for (const char sep : {';', ':'}) {
        feed("\x1b[" + separators(sep, 200) + "m");
        // Leaves the sequence open, so the limit holds only if the count carries over into the
        // next write.
        feed("\x1b[" + separators(sep, 100));  // split over two writes
        feed(separators(sep, 100) + "H");
    }
    // The input above leaves text and cursor anywhere, so the screen is cleared and the cursor
    // sent home before row 0 is compared.
    feed("\x1b[2J\x1b[1;1Hstill drawing");
    EXPECT_EQ(text(0), "still drawing");
}

// A repeat request before anything had been drawn kept libvterm looping for
// ever inside feed, the video lock held (found by vterm_screen_fuzz).
TEST_F(VtermScreenRegression, ARepeatBeforeAnyCharacterReturns) {
    // The explicit length, 23, keeps the bytes after the NULs. Nothing is asserted here: that feed
    // returns at all is the check.
    feed(std::string("\x1b[3bo\r\n\x1b[3\x01\0\0m\xff\xff\xff\x99" "1;1mY", 23));
    feed("|\xc2\x9a\x1b[b");  // a C1 control in UTF-8 before the repeat
    const std::string broken_utf8(  // repeats after broken UTF-8, as found
        "\x8f\x1b\x00\x00\x5b\x62\x1b\x00\x00\x5b\x62\x8f\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x1c\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x93\xc2\x9a\xc2\x92\x93\xc2\x9a\xc2\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x1b\x00\x5b\x62\x1b\x00\x00\x5b\x62\x7c\x7c\x7c"
        "\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c"
        "\x7c\x7c\x7c\x7c\x7c\xff\x8f\x1b\x00\x00\x5b\x62\x1b\x00\x00\x5b"
        "\x62\x8f\x1b\x00\x5b\x62\x1b\x00\x00\x5b\x62\x0d\x00\x00",
        206);
    // Cut into two writes of 103 bytes, so that the guard's state must survive the break.
    feed(broken_utf8.substr(0, broken_utf8.size() / 2));
    feed(broken_utf8.substr(broken_utf8.size() / 2));
    // UTF-8 inside a sequence, as found: libvterm breaks the sequence off.
    const std::string in_sequence(
        "\x00\x00\x1b[S\xc2\x80\x00" "0\x1b[\xd7\xc2\x80\x1b[6b\x04P\x0d{\x7f\x00\x00;5;20r\x1b[S\xc2\x94"
        "\x00\x00\x1b\xc2\x80\x1b\x00" "6[c",
        46);
    feed(in_sequence.substr(0, in_sequence.size() / 2));
    feed(in_sequence.substr(in_sequence.size() / 2));
    // A repeat after a drawn character must still work: ab and two more b make abbb.
    feed("\x1b[1;1H\x1b[2K" "ab\x1b[2b");
    EXPECT_EQ(text(0), "abbb");
}

}  // namespace
}  // namespace kemo
