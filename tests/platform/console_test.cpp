/*
 * Scripts keystrokes into a simulated PC and checks what the Dos calls make of them: the bytes
 * left in a caller's line buffer, the echo on screen, the cursor and the bells. Keys are mostly
 * queued before the reading call, because a read that finds none halts until one comes. Console
 * output is checked on the same simulated screen.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/bios/keyboard.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

constexpr uint8_t SCAN_F1 = 0x3B, SCAN_F3 = 0x3D, SCAN_RIGHT = 0x4D;
// Byte 0 is the room, byte 1 the count, and the text starts at byte 2 with a CR after it.
const FarPtr BUFFER(0x2000, 0);

class LineInput : public ::testing::Test {
protected:
    // Prepares the 0Ah buffer: room, and a template (count, text, CR) when given.
    void prepare(uint8_t room, const std::string& tmpl = "") {
        // The 0xEE filling makes a byte that was never written recognizable, so a test can show
        // where input stopped.
        sim.machine.mem.fill(BUFFER, 0xEE, 260);
        sim.machine.mem.write8(BUFFER, room);
        sim.machine.mem.write8(BUFFER + 1, uint8_t(tmpl.size()));
        sim.machine.mem.copy_in(BUFFER + 2, tmpl.data(), tmpl.size());
        if (!tmpl.empty()) sim.machine.mem.write8(BUFFER + uint16_t(2 + tmpl.size()), 0x0D);
    }
    uint8_t count() { return sim.machine.mem.read8(BUFFER + 1); }
    std::string text() {
        std::string s(count(), '\0');
        sim.machine.mem.copy_out(s.data(), BUFFER + 2, s.size());
        return s;
    }
    uint8_t after_text() { return sim.machine.mem.read8(BUFFER + uint16_t(2 + count())); }

    SimPc sim;
    Dos dos = sim.api();
};

TEST_F(LineInput, BackspaceErasesOnScreenAndEnterStoresCountAndCr) {
    prepare(10);
    sim.type("abc\b\bxy\r");
    dos.buffered_input(BUFFER);
    EXPECT_EQ(text(), "axy");
    EXPECT_EQ(after_text(), 0x0D);
    EXPECT_EQ(sim.row_text(0).substr(0, 5), "axy  ");
    EXPECT_EQ(sim.cursor(), (CursorPos{0, 0}));  // the CR is echoed, no LF
    EXPECT_EQ(sim.bells(), 0u);
}

TEST_F(LineInput, TheRoomCountsTheCrAndAFurtherCharacterRingsAndIsRefused) {
    // Room 4 means three characters and the CR, in bytes 2 to 5; byte 6 must keep its filling.
    prepare(4);
    sim.type("abcd\b");
    sim.type("Z\r");
    dos.buffered_input(BUFFER);
    EXPECT_EQ(text(), "abZ");  // 'd' was refused, Backspace took 'c'
    EXPECT_EQ(after_text(), 0x0D);
    EXPECT_EQ(sim.bells(), 1u);
    EXPECT_EQ(sim.row_text(0).substr(0, 4), "abZ ");
    EXPECT_EQ(sim.machine.mem.read8(BUFFER + 6), 0xEE);  // nothing beyond the room
}

TEST_F(LineInput, ControlCharactersShowAsCaretAndEscRestartsTheLine) {
    prepare(20);
    sim.type("ab\x1b");
    // The x and its Backspace leave the control character alone: one byte in the buffer, but two
    // cells on screen.
    sim.type("\x01x\b\r");
    dos.buffered_input(BUFFER);
    EXPECT_EQ(text(), "\x01");
    EXPECT_EQ(sim.row_text(0).substr(0, 4), "ab\\ ");
    EXPECT_EQ(sim.row_text(1).substr(0, 3), "^A ");
}

TEST_F(LineInput, ATemplateIsRecalledByRightArrowF1AndF3) {
    prepare(20, "hello");
    // Right arrow and F1 copy h and e, X takes the place of the first l, and F3 copies what is
    // left of the template, lo.
    sim.press_extended(SCAN_RIGHT);
    sim.press_extended(SCAN_F1);
    sim.type("X");  // overwrites the template's 'l'
    sim.press_extended(SCAN_F3);
    sim.type("\r");
    dos.buffered_input(BUFFER);
    EXPECT_EQ(text(), "heXlo");
    EXPECT_EQ(sim.row_text(0).substr(0, 6), "heXlo ");
}

TEST_F(LineInput, BytesWithoutCrAfterTheCountAreNoTemplate) {
    prepare(20, "abc");
    sim.machine.mem.write8(BUFFER + 5, 'd');  // where the CR would be
    sim.press_extended(SCAN_F3);
    sim.type("z\r");
    dos.buffered_input(BUFFER);
    EXPECT_EQ(text(), "z");
}

TEST(ConsoleKeys, ExtendedKeyReadsAsZeroThenItsScanCode) {
    SimPc sim;
    Dos dos = sim.api();
    sim.press_extended(SCAN_F1);
    sim.type("a");
    EXPECT_EQ(dos.read_key(), 0);
    EXPECT_TRUE(dos.key_waiting());  // the scan code is still to come
    EXPECT_EQ(dos.read_key(), SCAN_F1);
    EXPECT_EQ(dos.read_key(), 'a');
    EXPECT_FALSE(dos.key_waiting());
}

TEST(ConsoleKeys, FlushDiscardsWaitingKeysAndAHalfReadExtendedKey) {
    SimPc sim;
    Dos dos = sim.api();
    EXPECT_FALSE(dos.key_waiting());
    sim.press_extended(SCAN_F3);
    sim.type("xyz");
    EXPECT_TRUE(dos.key_waiting());
    // Only the 0 of F3 has been read, so its scan code is still owed; if the flush kept it, the
    // last read would give 0x3D and not q.
    EXPECT_EQ(dos.read_key(), 0);
    dos.flush_keys();
    EXPECT_FALSE(dos.key_waiting());
    sim.type("q");
    EXPECT_EQ(dos.read_key(), 'q');
}

TEST(ConsoleKeys, AFullBufferDropsFurtherKeysAndTakesKeysAgainOnceRead) {
    SimPc sim;
    Dos dos = sim.api();
    sim.type("first");
    sim.type(std::string(5000, 'x'));  // a paste far beyond the 2048 keys of room
    // The oldest keys are kept: the five of "first" and 2043 x's fill the room, and the other 2957
    // are dropped.
    EXPECT_EQ(sim.keyboard().pending(), 2048u);
    EXPECT_FALSE(sim.keyboard().push(key_word_for('!')));
    for (char c : std::string("first")) EXPECT_EQ(dos.read_key(), uint8_t(c));
    EXPECT_TRUE(sim.keyboard().push(key_word_for('!')));
    dos.flush_keys();
    EXPECT_EQ(sim.keyboard().pending(), 0u);
}

TEST(ConsoleKeys, ReadWaitsThroughHaltsUntilAKeyArrives) {
    SimPc sim;
    int halts = 0;
    sim.set_halt_hook([&] {
        if (++halts == 3) sim.type("k");
    });
    EXPECT_EQ(sim.api().read_key(), 'k');
    EXPECT_EQ(halts, 3);
}

TEST(ConsoleOutput, StringsStopAtDollarAndTabsGoToTheNextStop) {
    SimPc sim;
    Dos dos = sim.api();
    // The tab after "two" goes from column 3 to column 8, so X is in 8, the ! in 9 and the cursor
    // in 10. The $ itself is not printed either.
    dos.print("one\r\ntwo\tX$not this");
    dos.put_char('!');
    EXPECT_EQ(sim.row_text(0).substr(0, 4), "one ");
    EXPECT_EQ(sim.row_text(1).substr(0, 10), "two     X!");
    EXPECT_EQ(sim.cursor(), (CursorPos{1, 10}));
    dos.put_char(0x07);
    EXPECT_EQ(sim.bells(), 1u);
    EXPECT_EQ(sim.cursor(), (CursorPos{1, 10}));
}

}  // namespace
}  // namespace kemo
