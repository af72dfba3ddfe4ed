// A job's terminal output as the plain lines the run log keeps.
#include "platform/host/output_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kemo {
namespace {

using Lines = std::vector<std::string>;

// One row: the raw bytes a terminal would receive and the lines expected from them, with a label
// that names the row when it fails.
struct Case {
    const char* what;
    std::string bytes;
    Lines lines;
};

TEST(OutputTail, StripsEscapesAndControlsAndFollowsCarriageReturns) {
    const Case cases[] = {
        {"pty line ends", "one\r\ntwo\r\n", {"one", "two"}},
        {"colour", "\x1b[1;31mred\x1b[0m text\n", {"red text"}},
        {"title (OSC, BEL) and hyperlink (OSC, ST)", "\x1b]0;title\x07" "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\\n",
         {"alink"}},
        {"charset and keypad escapes", "\x1b(B\x1b=x\x1b>\n", {"x"}},
        {"progress display", "10%\r50%\r100%\r\n", {"100%"}},
        {"backspace and bell", "abd\bc\a\n", {"abc"}},
        {"tab kept, other controls dropped", "a\tb\x01\x7f\n", {"a\tb"}},
        {"unfinished last line", "done\nno newline", {"done", "no newline"}},
        {"UTF-8 passes", "caf\xc3\xa9\n", {"caf\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        OutputTail t;
        // Byte by byte as well as at once: sequences split between reads.
        OutputTail split;
        t.add(c.bytes);
        // This cuts every escape sequence at every position, so the parser has to carry its state
        // from one add() to the next.
        for (char ch : c.bytes) split.add(std::string(1, ch));
        // No finish() comes before this, so lines() must include a last line that has no newline
        // yet.
        EXPECT_EQ(t.lines(), c.lines) << c.what;
        EXPECT_EQ(split.lines(), c.lines) << c.what;
    }
}

TEST(OutputTail, KeepsTheLastLinesEachCutAndHandsOnEveryLine) {
    Lines seen;
    OutputTail t([&](const std::string& l) { seen.push_back(l); });
    for (int i = 1; i <= 25; ++i) t.add("line " + std::to_string(i) + "\n");
    t.add(std::string(300, 'x') + "\n");
    const Lines kept = t.lines();
    ASSERT_EQ(kept.size(), OutputTail::LINES);
    // 26 lines went in and the kept ones run from 7 to 25 plus the long one, 20 in all.
    EXPECT_EQ(kept.front(), "line 7");
    EXPECT_EQ(kept.back(), std::string(OutputTail::LINE_BYTES, 'x') + "...");
    EXPECT_EQ(t.total(), 26u);
    EXPECT_EQ(seen.size(), 26u);
    t.add("tail");
    // Without a newline "tail" is still pending; finish() hands it to the callback.
    t.finish();
    EXPECT_EQ(seen.back(), "tail");
    // A character that does not fit whole at the cut goes.
    t.add(std::string(OutputTail::LINE_BYTES - 1, 'u') + "\xc3\xa9\n");
    // The two-byte character would start on the last byte allowed and end one past it, so both its
    // bytes are dropped.
    EXPECT_EQ(seen.back(), std::string(OutputTail::LINE_BYTES - 1, 'u') + "...");
}

}  // namespace
}  // namespace kemo
