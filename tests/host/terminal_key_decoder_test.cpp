#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/key_decoder.h"
#include "platform/host/terminal_io.h"

namespace kemo {
namespace {

std::vector<KeyEvent> keys(std::initializer_list<uint16_t> words) {
    std::vector<KeyEvent> v;
    for (uint16_t w : words) v.push_back(KeyEvent::key(w));
    return v;
}

// Never calls timeout, so an unfinished sequence at the end of the bytes would be absent from the
// result.
std::vector<KeyEvent> decode(const std::string& bytes) {
    KeyDecoder d;
    std::vector<KeyEvent> out;
    d.feed(bytes, out);
    return out;
}

TEST(KeyDecoder, BytesAndSequencesBecomeKeyWords) {
    const struct {
        const char* name;
        std::string bytes;
        std::vector<uint16_t> words;
    } table[] = {
        {"letters", "aZ", {0x1E61, 0x2C5A}},
        {"digits and punctuation", "1!", {0x0231, 0x0221}},
        {"Enter", "\r", {0x1C0D}},
        {"Ctrl-Enter", "\n", {0x1C0A}},
        {"Backspace as DEL", "\x7f", {0x0E08}},
        {"Backspace as ^H", "\b", {0x0E08}},
        {"Tab", "\t", {0x0F09}},
        {"Shift-Tab", "\x1b[Z", {0x0F00}},
        {"Ctrl-C", "\x03", {0x2E03}},
        {"Esc then a key", "\x1bx", {0x011B, 0x2D78}},
        {"Esc Esc", "\x1b\x1b[A", {0x011B, 0x4800}},
        {"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"xterm Home End", "\x1b[H\x1b[F\x1bOH\x1bOF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"tmux Home End", "\x1b[1~\x1b[4~", {0x4700, 0x4F00}},
        {"rxvt Home End", "\x1b[7~\x1b[8~", {0x4700, 0x4F00}},
        {"Ins Del PgUp PgDn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0x5200, 0x5300, 0x4900, 0x5100}},
        {"F1-F4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"F1-F5 vt220", "\x1b[11~\x1b[15~", {0x3B00, 0x3F00}},
        {"F6-F12", "\x1b[17~\x1b[21~\x1b[23~\x1b[24~", {0x4000, 0x4400, 0x8500, 0x8600}},
        {"Linux console F1 F5", "\x1b[[A\x1b[[E", {0x3B00, 0x3F00}},
        {"Ctrl-Left xterm", "\x1b[1;5D", {0x7300}},
        {"Ctrl-PgUp", "\x1b[5;5~", {0x8400}},
        {"Shift-F1 xterm", "\x1b[1;2P", {0x5400}},
        {"Alt-F12", "\x1b[24;3~", {0x8C00}},
        {"Shift-Up has no own code", "\x1b[1;2A", {0x4800}},
        {"old xterm Ctrl-F1", "\x1bO5P", {0x5E00}},
        {"keypad Enter", "\x1bOM", {0x1C0D}},
        {"UTF-8 in code page 437", "\xc3\xa9\xe2\x94\x80", {0x0082, 0x00C4}},
        {"UTF-8 look-alike", "\xe2\x80\x93", {0x0C2D}},
        {"UTF-8 without a code", "\xe4\xb8\xad" "a", {0x1E61}},
        {"mouse report ignored", "\x1b[<0;3;4M" "a", {0x1E61}},
        {"X10 mouse report ignored", "\x1b[M !!" "a", {0x1E61}},
        {"paste brackets ignored", "\x1b[200~x\x1b[201~", {0x2D78}},
        {"keypad application digits", "\x1bOp\x1bOy", {0x5230, 0x4939}},
        {"keypad application operators", "\x1bOk\x1bOm\x1bOj\x1bOo\x1bOn", {0x4E2B, 0x4A2D, 0x372A, 0xE02F, 0x532E}},
        {"unknown final ignored", "\x1b[99~" "a", {0x1E61}},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        std::vector<KeyEvent> want;
        for (uint16_t w : t.words) want.push_back(KeyEvent::key(w));
        EXPECT_EQ(decode(t.bytes), want);
    }
}

TEST(KeyDecoder, SequenceSplitAtEveryPointStillDecodes) {
    const std::string all = "a\x1b[1;5D\x1bOP\xe2\x94\x80\x1b[24~z";
    const auto want = keys({0x1E61, 0x7300, 0x3B00, 0x00C4, 0x8600, 0x2C7A});
    // Cuts at 0 and at the full size feed one empty piece. A cut right after an ESC is the hard
    // case: the decoder must hold it, not report Esc, until the second piece completes the
    // sequence.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        KeyDecoder d;
        std::vector<KeyEvent> out;
        d.feed(all.substr(0, cut), out);
        d.feed(all.substr(cut), out);
        EXPECT_EQ(out, want) << "cut at " << cut;
        EXPECT_FALSE(d.pending());
    }
}

// An ESC may be the key itself or the start of a sequence, and only silence decides. On timeout
// the held bytes become separate keys, so ESC [ gives 0x011B and 0x1A5B; an incomplete UTF-8
// character has no key to give.
TEST(KeyDecoder, TimeoutGivesOutWhatIsHeld) {
    const struct {
        const char* name;
        std::string bytes;
        std::vector<uint16_t> words;
    } table[] = {
        {"lone ESC is Esc", "\x1b", {0x011B}},
        {"ESC [ is Esc and [", "\x1b[", {0x011B, 0x1A5B}},
        {"ESC O is Esc and O", "\x1bO", {0x011B, 0x184F}},
        {"half a UTF-8 character is dropped", "\xe2\x94", {}},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        KeyDecoder d;
        std::vector<KeyEvent> out;
        d.feed(t.bytes, out);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(d.pending());
        d.timeout(out);
        EXPECT_FALSE(d.pending());
        std::vector<KeyEvent> want;
        for (uint16_t w : t.words) want.push_back(KeyEvent::key(w));
        EXPECT_EQ(out, want);
    }
}

TEST(KeyDecoder, HotkeyIsShiftCtrlBreakNotAKey) {
    std::vector<KeyEvent> out;
    KeyDecoder d;
    // The second hotkey follows a held ESC: the Esc key must come out first, then the break,
    // without waiting for a timeout.
    d.feed("a\x1d\x1b\x1d", out);
    EXPECT_EQ(out, (std::vector<KeyEvent>{KeyEvent::key(0x1E61), KeyEvent::shift_ctrl_break(), KeyEvent::key(0x011B),
                                          KeyEvent::shift_ctrl_break()}));

    KeyDecoder other(0x1C);  // Ctrl-backslash chosen: Ctrl-] is a key again
    out.clear();
    other.feed("\x1d\x1c", out);
    EXPECT_EQ(out, (std::vector<KeyEvent>{KeyEvent::key(0x1B1D), KeyEvent::shift_ctrl_break()}));
}

// A control byte is the low five bits of its character: ']' is 0x5D, giving 0x1D. M, H, I, J and [
// are refused because their bytes are Enter, Backspace, Tab, Ctrl-Enter and Esc. "^@" is accepted
// as byte 0, so the result must be tested for presence, not for being non-zero.
TEST(BreakKeySetting, ParsesControlKeysAndRefusesTheTerminalsOwn) {
    const struct {
        const char* text;
        std::optional<uint8_t> byte;
    } table[] = {
        {"^]", 0x1D},     {"C-]", 0x1D},     {"ctrl-]", 0x1D}, {"Ctrl+]", 0x1D}, {"^\\", 0x1C},
        {"^\\\\", 0x1C},  {"c-a", 0x01},     {"^G", 0x07},     {"^@", 0x00},     {"^_", 0x1F},
        {"^M", {}},       {"C-h", {}},       {"^I", {}},       {"^J", {}},       {"^[", {}},
        {"]", {}},        {"^", {}},         {"^ab", {}},      {"^?", {}},       {"M-x", {}},
        {"", {}},         {"^1", {}},
    };
    for (const auto& t : table) EXPECT_EQ(parse_break_key(t.text), t.byte) << t.text;
    EXPECT_EQ(break_key_name(0x1D), "Ctrl-]");
    EXPECT_EQ(break_key_name(0x1C), "Ctrl-\\");
}

TEST(SplitAtHotkey, ForwardsRunsAndReportsEachHotkeyInOrder) {
    std::string trace;
    // The literal is split before "cd" because c and d are hex digits and would be read as part of
    // the escape.
    split_at_hotkey("ab\x1d\x1d" "cd\x1d", 0x1D, [&](std::string_view run) { trace += "[" + std::string(run) + "]"; },
                    [&] { trace += "!"; });
    // Neighbouring hotkeys and one at the end produce no empty run between or after them.
    EXPECT_EQ(trace, "[ab]!![cd]!");
}

}  // namespace
}  // namespace kemo
