/*
 * Checks how a raw command tail is split into arguments, one table row per rule: blanks and tabs
 * separate, quotes join and may stay open, an empty pair gives an empty argument, and a carriage
 * return ends the tail. Each row becomes a test of its own that compares the whole list.
 */
#include "platform/host/argv_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kemo {
namespace {

struct SplitCase {
    std::string tail;
    std::vector<std::string> args;
};

class CommandTailSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandTailSplit, GivesTheArgumentsADosCProgramSees) {
    EXPECT_EQ(split_command_tail(GetParam().tail), GetParam().args) << "tail: " << GetParam().tail;
}

// Before a quote, two backslashes give one and an odd one left over makes the quote literal: three
// and a quote become one backslash and a quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTailSplit,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"   \t ", {}}, SplitCase{" -a x  y", {"-a", "x", "y"}},
                      SplitCase{"a\tb", {"a", "b"}},
                      SplitCase{" \"two words\" three", {"two words", "three"}},
                      SplitCase{" pre\"mid dle\"post", {"premid dlepost"}},
                      SplitCase{" \"\" x", {"", "x"}},
                      SplitCase{" \"open to the end", {"open to the end"}},
                      // Backslashes count only before a double quote.
                      SplitCase{" C:\\DIR\\FILE", {"C:\\DIR\\FILE"}},
                      SplitCase{" a\\\"b", {"a\"b"}},
                      SplitCase{" a\\\\\"b c\"", {"a\\b c"}},
                      SplitCase{" a\\\\\\\"b", {"a\\\"b"}},
                      SplitCase{" \"C:\\DIR\\\\\" next", {"C:\\DIR\\", "next"}},
                      // The carriage return ends the tail.
                      SplitCase{" one\rtwo", {"one"}}));

}  // namespace
}  // namespace kemo
