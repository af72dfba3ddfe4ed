// The break prompt with the whole executive installed, so that the real
// tick body advances the clock: the prompt's wait of ten advances, and the
// shell's way out of the prompt by that wait. The rest of the prompt is
// tests/console/break_option_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/break_option.h"
#include "platform/dos_api.h"
#include "tests/console/break_prompt_fixture.h"
#include "tests/core/installed_core.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using namespace test::break_prompt;

using BreakPromptWithTickTest = test::WithWholeExecutive<BreakPromptTest>;

// --- waiting -------------------------------------------------------------------

TEST_F(BreakPromptWithTickTest, NoKeyForTenAdvancesOfTheClockResumes) {
    const AppEnd end = run_app();
    ASSERT_EQ(count("prompt"), 1);
    EXPECT_TRUE(end.went_on);
    EXPECT_EQ(kept_file(), PAYLOAD);
    EXPECT_EQ(end.resumed_realtime - prompt_realtime[0], test::PROMPT_TICKS);
    EXPECT_GE(end.resumed_at - prompt_ticks[0], 172u);
    EXPECT_LE(end.resumed_at - prompt_ticks[0], 190u);
}

TEST_F(BreakPromptWithTickTest, AWrongKeyRingsRedrawsAndStartsTheTenSecondsAgain) {
    steps = {{"x", 100}};
    const AppEnd end = run_app();
    EXPECT_EQ(count("bell"), 1);
    ASSERT_EQ(count("prompt"), 2);
    EXPECT_TRUE(end.went_on);
    EXPECT_GE(prompt_ticks[1] - prompt_ticks[0], 100u);
    EXPECT_EQ(end.resumed_realtime - prompt_realtime[1], test::PROMPT_TICKS);
    EXPECT_GE(end.resumed_at - prompt_ticks[1], 172u);
}

// --- the directory -------------------------------------------------------------

TEST_F(BreakPromptWithTickTest, TheDirectoryOnTheWayOutByTheWaitIsTheProgramsAgain) {
    steps = {{"D"}};
    session = wander_off;
    run_app();
    Dos dos = sim.api();
    EXPECT_EQ(dos.current_disk(), 2);
    EXPECT_EQ(dos.get_directory(0).value, "WORK");
}

}  // namespace
}  // namespace kemo
