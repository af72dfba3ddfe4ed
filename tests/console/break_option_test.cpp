// The Shift-Ctrl-Break prompt on the sim: a guest program asks for it and
// makes a DOS request; the test plays the user at the prompt and looks at
// what reached DOS and the BIOS, the screen and the program's end. The
// tick body is a stand-in here, so the clock does not advance; the waits
// that end when it has advanced ten times are in
// tests/core/break_prompt_with_tick_test.cpp.
#include "console/break_option.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/state.h"
#include "base/storage.h"
#include "console/main_menu.h"
#include "console/screen_save.h"
#include "platform/layout.h"
#include "supervisor/chains.h"
#include "supervisor/exec_image.h"
#include "tests/console/break_prompt_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using namespace test::break_prompt;

// --- the four choices ----------------------------------------------------------

struct ChoiceCase {
    const char* name;
    std::vector<Step> steps;
    bool aborted;
    // Each step answers one showing, so {"D"}, {"R"} makes 2.
    int prompts;
    // Command tails of the shell starts in order; empty when the choice does not start the shell.
    std::vector<std::string> shell_tails;
};

class PromptChoice : public BreakPromptTest, public ::testing::WithParamInterface<ChoiceCase> {};

// run_app() returns after the program's end, so the checks combine the fixture's notes with the
// state left behind. The session runs only in the interactive shell, so wander_off matters in the
// D cases alone.
TEST_P(PromptChoice, WorksInEitherCase) {
    const ChoiceCase& c = GetParam();
    steps = c.steps;
    session = wander_off;
    const AppEnd end = run_app();

    EXPECT_EQ(count("prompt"), c.prompts);
    EXPECT_EQ(count("bell"), 0);
    EXPECT_EQ(shell_tails, c.shell_tails);
    // Asked on the current drive. In the D cases wander_off left C: in TOOLS and made D: current,
    // so both changes must have been undone.
    EXPECT_EQ(sim.api().get_directory(0).value, "WORK");
    if (c.aborted) {
        EXPECT_FALSE(end.went_on);
        EXPECT_EQ(end.return_code, test::ABORTED_CODE);
        // KEPT.TXT was created before the break, so it exists and is empty; kept_file() would
        // answer "<missing>" for a file that is not there.
        EXPECT_EQ(kept_file(), "") << "the pending request is not carried out";
        EXPECT_TRUE(screen_is_blank(sim));
    } else {
        EXPECT_TRUE(end.went_on);
        EXPECT_EQ(end.written, PAYLOAD.size());
        EXPECT_EQ(end.return_code, 0);
        EXPECT_EQ(kept_file(), PAYLOAD);
        // dir_after is noted inside the program right after its pending write, so the directory
        // must be right when the program goes on, not just after its end.
        EXPECT_EQ(dir_after, "C:\\WORK");
    }
    EXPECT_FALSE(tb_test(TB_ABORT));
    EXPECT_TRUE(tb_test(TB_EXEC));
}

const std::vector<std::string> NO_SHELL;
// One "D" starts the interpreter twice, first with " /C" and then with an empty tail. The fixture
// runs the session only for the empty one.
const std::vector<std::string> SHELL_TWICE = {" /C", ""};

INSTANTIATE_TEST_SUITE_P(
    Keys, PromptChoice,
    ::testing::Values(ChoiceCase{"A", {{"A"}}, true, 1, NO_SHELL}, ChoiceCase{"a", {{"a"}}, true, 1, NO_SHELL},
                      ChoiceCase{"R", {{"R"}}, false, 1, NO_SHELL}, ChoiceCase{"r", {{"r"}}, false, 1, NO_SHELL},
                      ChoiceCase{"D", {{"D"}, {"R"}}, false, 2, SHELL_TWICE},
                      ChoiceCase{"d", {{"d"}, {"r"}}, false, 2, SHELL_TWICE},
                      ChoiceCase{"M", {{"M"}, {"R"}}, false, 2, NO_SHELL},
                      ChoiceCase{"m", {{"m"}, {"r"}}, false, 2, NO_SHELL},
                      ChoiceCase{"DThenA", {{"D"}, {"A"}}, true, 2, SHELL_TWICE}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture notes these rows before it passes the text on to DOS, so each entry is the screen
// the prompt or menu was written over. The top row is left out, which gives 24 rows of 80.
TEST_F(BreakPromptTest, TheMenuOpensOnABlankScreenAndLeavesOneUnderThePrompt) {
    const std::string blank(24 * 80, ' ');
    steps = {{"M"}, {"R"}};
    run_app();
    ASSERT_EQ(under_prompt.size(), 2u);
    ASSERT_EQ(under_menu.size(), 1u);
    EXPECT_NE(under_prompt[0], blank) << "the program's screen";
    EXPECT_EQ(under_menu[0], blank);
    EXPECT_EQ(under_prompt[1], blank);
}

// The fixture types menu_choice when the menu first asks DOS for the input status. One step is
// enough, as there is to be no second prompt to answer.
TEST_F(BreakPromptTest, TerminatingInThePromptsMenuEndsTheProgramFirst) {
    steps = {{"M"}};
    menu_choice = "!";
    const AppEnd end = run_app();
    EXPECT_EQ(count("prompt"), 1) << "the prompt does not come back";
    EXPECT_FALSE(end.went_on);
    EXPECT_EQ(end.return_code, test::ABORTED_CODE);
    EXPECT_TRUE(TERMINATE_PENDING.load()) << "left to the foreground loop at depth 0";
    EXPECT_EQ(sim.api().get_directory(0).value, "WORK");
    reset_console();
}

TEST_F(BreakPromptTest, TheShellRunsFromHomeAndThePromptReturnsOverTheProgramsScreen) {
    steps = {{"D"}, {"R"}};
    session = wander_off;
    run_app();
    // The directory is noted before the session runs, so wander_off cannot colour it. The " /C"
    // start still sees the program's directory; the interactive one starts in HOME_DIR.
    EXPECT_EQ(shell_dirs, (std::vector<std::string>{"C:\\WORK", "C:\\HOME"}));
    ASSERT_EQ(under_prompt.size(), 2u);
    EXPECT_EQ(under_prompt[1], under_prompt[0]) << "the screen-save file is loaded after the shell";
}

TEST_F(BreakPromptTest, AShellThatCannotStartRingsAndThePromptShowsAgain) {
    // COMSPEC_PNAME is a pointer into the PC's memory, so the path has to be written there. SetUp
    // points it at the real shell again for each test, so nothing is restored here.
    const FarPtr missing(exec_image::boot_env_seg(), 0);
    m.mem.write_string(missing, "C:\\NOSHELL.COM");
    COMSPEC_PNAME = missing;
    steps = {{"D"}, {"R"}};
    const AppEnd end = run_app();
    EXPECT_EQ(count("bell"), 1);
    EXPECT_EQ(count("prompt"), 2);
    EXPECT_TRUE(end.went_on);
}

TEST_F(BreakPromptTest, APendingVectorRequestIsAnsweredWithTheFlagsItCameWith) {
    steps = {{"R"}};
    Regs request;
    ASSERT_TRUE(launch("C:\\WORK\\VECTOR.EXE", [&](Guest& g) {
        press_break();
        release_shift();
        // DOS function 35h answers the vector numbered in AL, here 21h, in ES:BX. Carry is set
        // beforehand as a marker: the prompt makes DOS requests of its own before this one is
        // answered, and their flags must not reach the program.
        request.ax = 0x3521;
        request.flags = FLAG_INTERRUPT | FLAG_CARRY;
        g.dos().call(request);
    }));
    EXPECT_EQ(count("prompt"), 1);
    EXPECT_EQ(request.es_bx(), INT21_VEC);
    EXPECT_TRUE(request.carry()) << "not the flags of the prompt's own requests";
}

// --- waiting -------------------------------------------------------------------

TEST_F(BreakPromptTest, AnExtendedKeyRingsOnceAndItsScanCodeIsDiscarded) {
    steps = {{"", 0, 0x3B}, {"R"}};  // F1: a zero, then its scan code
    const AppEnd end = run_app();
    // F1 arrives as two bytes, 0 and 3Bh. If the second stayed behind, it would be read as a key
    // of its own and ring again.
    EXPECT_EQ(count("bell"), 1);
    EXPECT_EQ(count("prompt"), 2);
    EXPECT_TRUE(end.went_on);
}

// --- no nesting ----------------------------------------------------------------

TEST_F(BreakPromptTest, ShiftCtrlBreakInThePromptItsMenuAndItsShellDoesNothing) {
    // on_halt then presses the break before each answer, and note_dos presses it when the menu is
    // shown. The shell gets its press from the session below.
    break_at_every_wait = true;
    steps = {{"M"}, {"D"}, {"R"}};
    bool console_stays = false;
    session = [&](Guest& g) {
        press_break();
        release_shift();
        g.dos().get_date();  // no prompt opens in the shell
        // Read inside the shell, since the flags after run_app() say nothing about this moment.
        // The executive must still hold the console here.
        console_stays = tb_test(TB_EXEC) && !tb_test(TB_CHILD);
    };
    const AppEnd end = run_app();
    // One showing for each of the three steps; a nested prompt would push the count higher.
    EXPECT_EQ(count("prompt"), 3);
    EXPECT_TRUE(console_stays);
    EXPECT_TRUE(end.went_on);
    EXPECT_EQ(previous_break_calls, 0) << "a Shift-Ctrl-Break is never passed on";
    EXPECT_TRUE(tb_test(TB_EXEC));
}

// --- the directory -------------------------------------------------------------

struct WayOut {
    const char* name;
    std::vector<Step> steps;
};

class DirectoryOnTheWayOut : public BreakPromptTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(DirectoryOnTheWayOut, IsTheProgramsAgain) {
    steps = GetParam().steps;
    session = wander_off;
    run_app();
    Dos dos = sim.api();
    // Drives count from 0, so 2 is C:. The shell session had selected 3, which is D:.
    EXPECT_EQ(dos.current_disk(), 2);
    EXPECT_EQ(dos.get_directory(0).value, "WORK");
}

INSTANTIATE_TEST_SUITE_P(Ways, DirectoryOnTheWayOut,
                         ::testing::Values(WayOut{"ShellThenResume", {{"D"}, {"R"}}},
                                           WayOut{"ShellThenAbort", {{"D"}, {"A"}}},
                                           WayOut{"MenuThenResume", {{"M"}, {"R"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- giving the screen back ----------------------------------------------------

TEST_F(BreakPromptTest, ResumeGivesBackTheTextScreenAndCursorTopRowIncluded) {
    std::string with_prompt;
    steps = {{"R", 30}};
    // This replaces the hook from SetUp, so it has to advance the clock and call on_halt() itself,
    // or no key would ever be typed.
    sim.set_halt_hook([&] {
        sim.tick(1);
        // Must come before on_halt(): at 30 ticks that call types "R" and raises typed, and the
        // prompt is gone soon after.
        if (typed == 0 && !prompt_ticks.empty() && sim.ticks() - prompt_ticks.back() >= 30) with_prompt = video_image();
        on_halt();
    });
    const AppEnd end = run_app();
    ASSERT_TRUE(end.went_on);
    // Cell 79 is the last column of the top row, where the activity indicator may show.
    EXPECT_TRUE(test::matches_golden(test::cells_of(with_prompt), PROMPT_GOLDEN, {79}));
    EXPECT_EQ(screen_after.substr(0, test::SCREEN_IMAGE_BYTES), screen_before.substr(0, test::SCREEN_IMAGE_BYTES));
    EXPECT_EQ(cursor_after, APP_CURSOR);
    EXPECT_EQ(mode_after, 3);
}

TEST_F(BreakPromptTest, CgaMode4IsNotSavedAndResumesWithTheTopLineBlanked) {
    steps = {{"R"}};
    const AppEnd end = run_app(4);
    ASSERT_TRUE(end.went_on);
    EXPECT_EQ(count("save"), 0);
    EXPECT_FALSE(sim.read_file(VIDEO_FILE));
    // The whole list is compared, so a reload or a mode set beside the blank line would fail as
    // well.
    EXPECT_EQ(events_after_last_prompt(), (std::vector<std::string>{"blank"}));
    EXPECT_EQ(screen_after, screen_before) << "no stripe colour and no reload in the picture";
    EXPECT_EQ(mode_after, 4);
    // Writing the prompt and the blank line moves the cursor, so it is at the program's position
    // only if it was put back.
    EXPECT_EQ(cursor_after, APP_CURSOR);
}

// How the program gets its screen back: from the screen-save file, by blanking the top line or
// setting the mode again without that file, or not at all, in which case the program is ended.
enum class Giveback { Reload, Repair, Abort };

struct ResumeRow {
    const char* name;
    bool mono_equipment;  // the equipment list's start-up video
    uint16_t fg_seg;      // the foreground state when the program runs
    uint8_t fg_mode;
    uint8_t mode;         // the program's video mode
    bool ega;
    bool shell_first;     // the DOS shell runs before "R"
    Giveback outcome;
};

PcConfig config_for(const ResumeRow& row) {
    PcConfig config;
    // Bits 4 and 5 of the equipment word give the start-up video: 11 is 80-column mono, 10 is
    // 80-column colour.
    config.equipment = row.mono_equipment ? 0x0030 : 0x0020;
    config.ega_present = row.ega;
    return config;
}

class ResumeCheck : public BreakPromptTest, public ::testing::WithParamInterface<ResumeRow> {
protected:
    // The PC is built by the base constructor, so the row must be turned into a configuration
    // here; SetUp would be too late. GetParam() is already valid at this point.
    ResumeCheck() : BreakPromptTest(config_for(GetParam())) {}
};

TEST_P(ResumeCheck, Outcome) {
    const ResumeRow& row = GetParam();
    CSV_TAB[0].VID_SEG = row.fg_seg;
    CSV_TAB[0].VID_MODE = row.fg_mode;
    steps = row.shell_first ? std::vector<Step>{{"D"}, {"R"}} : std::vector<Step>{{"R"}};
    const AppEnd end = run_app(row.mode);
    ASSERT_EQ(count("prompt"), row.shell_first ? 2 : 1);

    switch (row.outcome) {
    case Giveback::Reload:
        EXPECT_TRUE(end.went_on);
        EXPECT_EQ(events_after_last_prompt(), (std::vector<std::string>{"load"}));
        break;
    case Giveback::Repair:
        EXPECT_TRUE(end.went_on);
        EXPECT_FALSE(noted_after_last_prompt("load"));
        // Either repair will do. The video log notes the mode in decimal and without bit 7, so
        // mode 12h appears as "mode 18" whether or not the set asked to keep the screen memory.
        EXPECT_TRUE(noted_after_last_prompt("blank") || noted_after_last_prompt("mode " + std::to_string(row.mode)));
        EXPECT_EQ(mode_after, row.mode);
        EXPECT_EQ(cursor_after, APP_CURSOR);
        break;
    case Giveback::Abort:
        EXPECT_FALSE(end.went_on);
        EXPECT_EQ(end.return_code, test::ABORTED_CODE);
        // Compared with the table as it stands now, not with row.fg_mode, because the end of a
        // shell may have changed the foreground mode.
        EXPECT_EQ(sim.bios_api().get_mode().mode, CSV_TAB[0].VID_MODE) << "the screen is cleared";
        break;
    }
}

constexpr uint16_t MONO = layout::MONO_SEG;
constexpr uint16_t COLOUR = layout::COLOUR_SEG;
using G = Giveback;

// Some rows differ in a single input. Vga12WithEga is repaired and Vga12WithoutEga aborted through
// the adapter alone; Cga4ModeSetAgainAfterShell and ColourGraphicsUnderMono differ only in the
// equipment list.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResumeCheck,
    ::testing::Values(
        // The program's segment is the foreground segment.
        ResumeRow{"Colour3", false, COLOUR, 3, 3, true, false, G::Reload},
        ResumeRow{"Colour1", false, COLOUR, 3, 1, true, false, G::Reload},
        ResumeRow{"Mono7", true, MONO, 7, 7, true, false, G::Reload},
        ResumeRow{"MonoSegmentGraphics", true, MONO, 7, 4, true, false, G::Repair},
        ResumeRow{"Cga4", false, COLOUR, 3, 4, true, false, G::Repair},
        ResumeRow{"Cga6", false, COLOUR, 3, 6, false, false, G::Repair},
        ResumeRow{"Cga4ModeSetAgainAfterShell", false, COLOUR, 3, 4, true, true, G::Repair},
        ResumeRow{"Vga12WithEga", false, COLOUR, 3, 0x12, true, false, G::Repair},
        ResumeRow{"Vga12WithoutEga", false, COLOUR, 3, 0x12, false, false, G::Abort},
        ResumeRow{"Mode7OnColourWithoutEga", false, COLOUR, 3, 7, false, false, G::Abort},
        // The shell's end set the foreground state from the equipment list.
        ResumeRow{"ColourTextUnderMono", true, COLOUR, 3, 3, true, true, G::Reload},
        ResumeRow{"ColourGraphicsUnderMono", true, COLOUR, 3, 4, true, true, G::Abort},
        ResumeRow{"MonoSegmentUnderColour", false, MONO, 7, 4, true, true, G::Reload}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kemo
