#include <gtest/gtest.h>

#include <string>

#include "platform/host/child_input.h"
#include "platform/host/vterm_screen.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// A child's terminal, told its modes by what the child writes.
class ChildInputTest : public ::testing::Test {
protected:
    void child_writes(const std::string& bytes) { term.feed(bytes.data(), bytes.size()); }
    std::string keys(const std::string& typed) {
        std::string out;
        input.rewrite(typed, term.input_modes(), [&](const MouseEvent& e) { return term.mouse_report(e); }, out);
        return out;
    }

    SimPc sim;
    NoVideoLock lock;
    VtermScreen term{sim, lock, nullptr};
    ChildInput input;
};

TEST_F(ChildInputTest, CursorKeysTakeTheFormOfTheChildsMode) {
    const std::string csi = "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F";
    const std::string ss3 = "\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF";
    EXPECT_EQ(keys(csi), csi);
    EXPECT_EQ(keys(ss3), csi);
    child_writes("\x1b[?1h");
    EXPECT_TRUE(term.input_modes().cursor_keys);
    EXPECT_EQ(keys(csi), ss3);
    EXPECT_EQ(keys(ss3), ss3);
    // Modified keys, function keys and text are the same in both modes.
    EXPECT_EQ(keys("\x1b[1;5A\x1bOP\x1b[5~x\x1b"), "\x1b[1;5A\x1bOP\x1b[5~x\x1b");
    child_writes("\x1b[?1l");
    EXPECT_EQ(keys("\x1bOA"), "\x1b[A");
}

TEST_F(ChildInputTest, ModesAreToldAndResetLikeANewTerminal) {
    EXPECT_EQ(term.input_modes(), InputModes{});
    child_writes("\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1h");
    const InputModes m = term.input_modes();
    EXPECT_TRUE(m.keypad);
    EXPECT_TRUE(m.paste);
    EXPECT_TRUE(m.cursor_keys);
    EXPECT_EQ(m.mouse, InputModes::Mouse::Drags);
    term.reset_input_modes();
    EXPECT_EQ(term.input_modes(), InputModes{});
}

TEST_F(ChildInputTest, PasteBracketsOnlyForAChildThatAskedAndTheTextUntouched) {
    const std::string paste = "\x1b[200~echo one\recho \x1b[A two\r\x1b[201~";
    EXPECT_EQ(keys(paste), "echo one\recho \x1b[A two\r");
    child_writes("\x1b[?2004h\x1b[?1h");
    EXPECT_EQ(keys(paste), paste) << "no cursor key is rewritten inside a paste";
    // A paste over two chunks.
    EXPECT_EQ(keys("\x1b[200~a\x1b[B"), "\x1b[200~a\x1b[B");
    EXPECT_EQ(keys("b\x1b[201~\x1b[B"), "b\x1b[201~\x1bOB");
}

TEST_F(ChildInputTest, MouseReportsInTheChildsFormOrDropped) {
    // The terminal reports in the SGR form; columns and rows count from 1.
    const std::string press = "\x1b[<0;10;5M", release = "\x1b[<0;10;5m";
    EXPECT_EQ(keys("a" + press + release + "b"), "ab") << "no report asked for";
    child_writes("\x1b[?1000h");
    EXPECT_EQ(keys(press + release), "\x1b[M *%\x1b[M#*%") << "the X10 form";
    child_writes("\x1b[?1006h");
    EXPECT_EQ(keys(press + release), "\x1b[<0;10;5M\x1b[<0;10;5m");
    EXPECT_EQ(keys("\x1b[<64;3;2M\x1b[<64;3;2m"), "\x1b[<64;3;2M") << "a wheel step, no release";
    EXPECT_EQ(keys("\x1b[<0;81;5M\x1b[<0;3;26M"), "") << "outside the 80x25 screen";
    EXPECT_EQ(keys("\x1b[<32;11;5M"), "") << "a move is reported only when asked for";
    child_writes("\x1b[?1003h");
    EXPECT_EQ(keys("\x1b[<35;12;6M"), "\x1b[<35;12;6M");
    child_writes("\x1b[?1003l");
    EXPECT_EQ(keys(press), "");
}

TEST(SgrMouse, ParsesButtonsModifiersAndMotion) {
    MouseEvent e;
    ASSERT_EQ(parse_sgr_mouse("20;3;4Mrest", e), 7u);
    EXPECT_EQ(e.button, 1);
    EXPECT_EQ(e.modifiers, 4 | 1);
    EXPECT_EQ(e.col, 2);
    EXPECT_EQ(e.row, 3);
    EXPECT_TRUE(e.pressed);
    ASSERT_GT(parse_sgr_mouse("66;1;1m", e), 0u);
    EXPECT_FALSE(e.pressed);
    EXPECT_EQ(e.button, 4);
    ASSERT_GT(parse_sgr_mouse("35;1;1M", e), 0u);
    EXPECT_TRUE(e.motion);
    EXPECT_EQ(e.button, 0);
    EXPECT_EQ(parse_sgr_mouse("0;1M", e), 0u);
    EXPECT_EQ(parse_sgr_mouse("0;1;", e), 0u);
}

}  // namespace
}  // namespace kemo
