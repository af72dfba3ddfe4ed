// The main menu with the whole executive running on the sim: the box and
// the help screen over it, the ten-second close, each choice, the edit
// choice with its files, the schedule reload, and "!" both at the idle
// level and in the menu of the break prompt. The file copy on its own is
// tests/console/copy_file_test.cpp.
#include "console/main_menu.h"
#include "schedule/copy_file.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/idle_screen.h"
#include "console/screen_save.h"
#include "base/state.h"
#include "platform/bios/keyboard.h"
#include "platform/dos_api.h"
#include "platform/sim/sim_pc.h"
#include "schedule/editor.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/support/golden_screen.h"
#include "tests/core/sim_executive_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

constexpr char HELP_PATH[] = "C:\\UTIL\\KEMO.EPD";  // beside C:\UTIL\KEMO.EXE
constexpr char MENU_TITLE[] = "KEMO 0.90 Menu";

// The box over the idle screen, rows 0 to 12: the stripe goes on beside
// it and the cursor waits on row 13.
const char MENU_GOLDEN[] = "menu.txt";

// A help file: a menu screen with a marker on its top row, then the text.
std::string help_file(const std::string& text) {
    std::string screen(test::SCREEN_IMAGE_BYTES, '\0');
    const std::string rows[2] = {"HELP SCREEN", std::string("      ") + MENU_TITLE};
    for (int r = 0; r < 2; ++r) {
        for (size_t i = 0; i < rows[r].size(); ++i) screen[size_t(r) * 160 + i * 2] = rows[r][i];
    }
    for (size_t i = 1; i < test::SCREEN_IMAGE_BYTES; i += 2) screen[i] = 0x1F;
    return screen + text;
}

// lines(1, 3, "logged") gives three lines, "logged 1" to "logged 3", each ended by CR LF. A range
// that runs backwards gives an empty text.
std::string lines(int from, int to, const std::string& word = "line") {
    std::string text;
    for (int n = from; n <= to; ++n) text += word + " " + std::to_string(n) + "\r\n";
    return text;
}

// Drives the executive with a list of steps in place of fixed halt counts. A step waits until its
// condition holds, then runs its action and types its keys; the next step is looked at only at a
// later script call.
class MenuTest : public test::SimExecutiveTest {
protected:
    struct Step {
        std::function<bool()> when;
        std::string keys;
        // Runs before the keys are typed, so it sees the screen and files as they were when the
        // condition became true.
        std::function<void()> then = {};
    };

    void SetUp() override {
        SimExecutiveTest::SetUp();
        // The directory has to exist on the host before a test can put a help file or a link in
        // it.
        std::filesystem::create_directories(sim.temp_dir() + "/C/UTIL");
        sim.install_guest("C:\\COMMAND.COM", [this](Guest& g) {
            // The tail is noted before the test's own shell body runs, so a start that is cut off
            // is recorded as well.
            shell_tails.push_back(g.tail());
            if (shell) shell(g);
        });
        script = [this] {
            if (next_step < steps.size() && steps[next_step].when()) {
                // The step is held by reference, so an action must not add to or remove from steps
                // while it runs. The index moves on first, so each step is taken once.
                Step& s = steps[next_step++];
                if (s.then) s.then();
                sim.type(s.keys);
            }
        };
    }

    // Both tests are needed: TB_DRAWN can stay set while the menu box is on the screen.
    bool idle() { return tb_test(TB_DRAWN) && !menu_shown(); }
    bool menu_shown() { return sim.row_text(1).find(MENU_TITLE) != std::string::npos; }
    ::testing::AssertionResult box_shown() { return test::matches_golden(sim, MENU_GOLDEN, {79}); }
    // Column 79 is left out. Spaces and zero bytes both count as blank, and the length given with
    // the set keeps the zero byte in it.
    bool blank_screen() {
        for (uint8_t r = 0; r < 25; ++r)
            if (sim.row_text(r).substr(0, 79).find_first_not_of(std::string(" \0", 2)) != std::string::npos)
                return false;
        return true;
    }
    // The last row written above the cursor.
    std::string row_above_cursor() {
        // Only valid with the cursor below row 0, since row 0 would wrap to 255. A blank row gives
        // an empty string, because npos + 1 is 0.
        std::string text = sim.row_text(uint8_t(sim.cursor().row - 1));
        return text.substr(0, text.find_last_not_of(std::string(" \0", 2)) + 1);
    }
    // Tests check this first, because a step that never came due leaves the values it should have
    // noted at their starting state.
    bool all_steps_taken() const { return next_step == steps.size(); }

    std::vector<Step> steps;
    size_t next_step = 0;
    std::vector<std::string> shell_tails;
    std::function<void(Guest&)> shell;
};

TEST_F(MenuTest, BoxIsDrawnOverTheScreenAndStarLeaves) {
    std::string saved(test::SCREEN_IMAGE_BYTES, ' ');
    saved.replace(2 * 80 * 20, 6, "S\x07" "A\x07" "V\x07");
    sim.write_file(home_file("KEMO.VTS"), saved);
    ::testing::AssertionResult box = ::testing::AssertionFailure() << "the menu was not shown";
    bool cursor_below = false, drawn_after = true, screen_back = false;
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "*",
              [&] {
                  box = box_shown();  // the stripe beside it: the rest of the screen is left as it was
                  cursor_below = sim.cursor() == CursorPos{13, 0};
              }},
             {[&] { return true; }, "",
              [&] {
                  drawn_after = tb_test(TB_DRAWN);
                  screen_back = sim.row_text(20).substr(0, 3) == "SAV";
              }},
             {[&] { return idle(); }, "!"}};
    const ExecutiveEnd end = run();
    EXPECT_TRUE(all_steps_taken());
    EXPECT_TRUE(box);
    EXPECT_TRUE(cursor_below);
    EXPECT_FALSE(drawn_after);  // the stripe is drawn again at the next poll
    EXPECT_TRUE(screen_back);   // the idle loop put the saved screen back
    EXPECT_EQ(end.exit_code, 0);
}

// The third step types nothing and only notes the tick at which the box is first seen gone, so the
// menu has to close by itself.
TEST_F(MenuTest, NoKeyForTenSecondsClosesTheMenu) {
    uint64_t opened = 0, closed = 0;
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "", [&] { opened = sim.ticks(); }},
             {[&] { return !menu_shown(); }, "", [&] { closed = sim.ticks(); }},
             {[&] { return idle(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    // Ten advances of REALTIME: between 172 and 190 ticks.
    EXPECT_GE(closed - opened, 171u);
    // One tick of slack on either side of the range, since opening and closing are only seen when
    // the script looks at the screen.
    EXPECT_LE(closed - opened, 191u);
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, QuietModeSwitchesOffAndOnAgain) {
    std::vector<bool> scroll_lock;
    // Called as a step's action, so it notes the Scroll Lock state before that step's key is
    // typed.
    auto note = [&] { scroll_lock.push_back(sim.keyboard().shift_flags() & SCROLL_LOCK); };
    // "M" and "Q" are typed together: the first opens the menu and the second waits in the
    // keyboard buffer as the choice.
    steps = {{[&] { return idle(); }, "MQ"},
             // Quiet Mode: no stripe; a capital M still opens the menu.
             {[&] { return !(sim.keyboard().shift_flags() & SCROLL_LOCK) && !menu_shown(); }, "M", note},
             {[&] { return menu_shown(); }, "q"},
             {[&] { return idle(); }, "!", note}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    // Off after the first "Q", and on again after the second one, which was made from the menu
    // opened in Quiet Mode.
    EXPECT_EQ(scroll_lock, (std::vector<bool>{false, true}));
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, DosShellRunsTheInterpreterTwiceThenShowsTheMenuAgain) {
    // The menu is up before the interpreter runs too; only a recorded tail shows that this is the
    // menu shown again after it.
    steps = {{[&] { return idle(); }, "Md"}, {[&] { return menu_shown() && !shell_tails.empty(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    // The first start has the tail " /C" and ends at once; the second has no tail and is the
    // interactive one.
    EXPECT_EQ(shell_tails, (std::vector<std::string>{" /C", ""}));
    EXPECT_EQ(sim.bells(), 0u);
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, InterpreterThatCannotStartRingsTheBell) {
    // COMSPEC names a path where there is no interpreter, while PATH leads to the directory that
    // holds one. The empty list of tails below shows that it is not started from there.
    launch.env = {"COMSPEC=C:\\NOWHERE\\COMMAND.COM", "PATH=C:\\"};
    uint32_t bells_then = 0;
    steps = {{[&] { return idle(); }, "MD"},
             {[&] { return menu_shown() && sim.bells() > 0; }, "!", [&] { bells_then = sim.bells(); }}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    // One ring for the failed choice, although a successful choice starts the interpreter twice.
    EXPECT_EQ(bells_then, 1u);
    EXPECT_TRUE(shell_tails.empty());
    EXPECT_EQ(end.exit_code, 0);
}

// The "x" is answered with one bell and no other action. The closing time is then measured from
// the bell and not from the first opening.
TEST_F(MenuTest, OtherKeyRingsAndShowsTheMenuAgainWithAFreshDeadline) {
    uint64_t rang_at = 0, closed_at = 0;
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown() && sim.ticks() > 100; }, "x"},
             {[&] { return sim.bells() == 1; }, "", [&] { rang_at = sim.ticks(); }},
             {[&] { return !menu_shown(); }, "", [&] { closed_at = sim.ticks(); }},
             {[&] { return idle(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    // Ten seconds are about 182 ticks, so a distance of at least 170 leaves no room for time
    // already spent before the key.
    EXPECT_GE(closed_at - rang_at, 170u);  // the ten seconds started again
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, HelpScreenReplacesTheBoxAndHShowsTheTextFromByte4000) {
    // Thirty lines need more than one page, so the viewer has to stop once in between.
    sim.write_file(HELP_PATH, help_file(lines(1, 30, "help")));
    bool help_screen = false;
    std::vector<std::string> waits;
    auto wait_seen = [&] { waits.push_back(row_above_cursor()); };
    // The viewer is first seen when the title leaves row 1, with the page stopped at "help 24".
    // The next step waits for "help 30" by name, so it cannot take the first page for the last
    // one.
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "H", [&] { help_screen = sim.row_text(0).substr(0, 11) == "HELP SCREEN"; }},
             {[&] { return !menu_shown(); }, " ", wait_seen},
             {[&] { return row_above_cursor() == "help 30"; }, " ", wait_seen},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    // The top row came from the file's first 4000 bytes, the screen image; the pages checked next
    // come from the text after it.
    EXPECT_TRUE(help_screen);
    EXPECT_EQ(waits, (std::vector<std::string>{"help 24", "help 30"}));
    EXPECT_EQ(end.exit_code, 0);
}

// With nothing after the screen image the viewer has an empty text. It still clears the screen and
// waits, so the space typed here is needed to bring the menu back.
TEST_F(MenuTest, HelpFileOfExactly4000BytesShowsNothingButWaitsForAKey) {
    sim.write_file(HELP_PATH, help_file(""));
    bool blank = false;
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "h"},
             {[&] { return !menu_shown(); }, " ", [&] { blank = blank_screen(); }},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_TRUE(blank);
    EXPECT_EQ(end.exit_code, 0);
}

// Without a help file, or with one that is not a file (a device that never
// ends), the box stays and "H" returns at once: no key is typed for the
// viewer, and the menu is back by itself.
class NoHelpFile : public MenuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoHelpFile, TheBoxStaysAndHReturnsAtOnce) {
    // The link makes the help path exist but read as endless zero bytes, so a viewer that read to
    // the end would never return.
    if (GetParam()) std::filesystem::create_symlink("/dev/zero", sim.host_path(HELP_PATH));
    ::testing::AssertionResult box = ::testing::AssertionFailure() << "the menu was not shown";
    // The box is compared as a whole, so anything drawn from the help path would show. The last
    // step types only "!", with no key for a viewer before it.
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "H", [&] { box = box_shown(); }},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_TRUE(box);
    EXPECT_EQ(end.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoHelpFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ADeviceInItsPlace" : "Missing"; });

// A file shown or copied is taken up to the size it had when it was opened,
// even while another program keeps appending to it.
TEST_F(MenuTest, GrowingFilesAreShownAndCopiedToTheirSizeAtTheStart) {
    // These three lines are the whole file when it is opened; whatever the hook adds later reads
    // "more" and can be told apart.
    sim.write_file(home_file("KEMO.LOG"), lines(1, 3, "logged"));
    const std::string log = sim.host_path(home_file("KEMO.LOG"));
    int appended = 0;
    bool log_opened_last = false;  // from its open on, the reads are the viewer's
    sim.faults().on_open = [&](const std::string& path, uint8_t) {
        // Set anew at each open, so reads that follow the opening of another file do not make the
        // log grow.
        log_opened_last = path == log;
        return uint16_t(DOS_OK);
    };
    sim.faults().on_read = [&](uint16_t, uint16_t) {
        // The limit lets the test come to an end and fail even if the reader keeps following the
        // growing end.
        if (log_opened_last && appended < 10000) {
            std::ofstream(log, std::ios::binary | std::ios::app) << "more\r\n";
            ++appended;
        }
        return uint16_t(DOS_OK);
    };
    std::string last_line;
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "v"},
             {[&] { return !menu_shown(); }, " ", [&] { last_line = row_above_cursor(); }},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(last_line, "logged 3");
    // At least one addition proves that the file did grow while it was read; fewer than ten proves
    // that the reader stopped soon after the original size.
    EXPECT_GE(appended, 1);
    EXPECT_LT(appended, 10);
    EXPECT_EQ(end.exit_code, 0);

    // Removes the viewer's hooks before the next files are written and opened. The second half
    // calls the copy directly, after the executive has ended, and needs no open hook because every
    // read may append.
    sim.faults() = FileFaults{};
    appended = 0;
    const std::string source = lines(1, 20);
    sim.write_file("C:\\FROM.DAT", source);
    const std::string from = sim.host_path("C:\\FROM.DAT");
    sim.faults().on_read = [&](uint16_t, uint16_t) {
        if (appended < 10000) {
            std::ofstream(from, std::ios::binary | std::ios::app) << std::string(80, 'x');
            ++appended;
        }
        return uint16_t(DOS_OK);
    };
    EXPECT_TRUE(COPY_FILE("C:\\FROM.DAT", "C:\\TO.DAT"));
    // None of the added "x" bytes may be in the copy, although the source on disk is longer by
    // now.
    EXPECT_EQ(sim.read_file("C:\\TO.DAT"), source);
}

// The answer typed at the editor's prompt over a record's job number field:
// the record still reads as its own job after the edited copy is compiled
// and loaded. Kept line: ">" then F3 and Enter.
struct KeptJobCase {
    const char* name;
    std::string source;
    std::string answer;
    int job;
    std::string command;
};

// Makes the test library print the case by its name instead of dumping the bytes of the struct.
void PrintTo(const KeptJobCase& c, std::ostream* os) { *os << c.name; }

class KeptJobTest : public MenuTest, public ::testing::WithParamInterface<KeptJobCase> {};

TEST_P(KeptJobTest, EditedJobKeepsItsNumberThroughTheReload) {
    const KeptJobCase& c = GetParam();
    sim.write_file(home_file("KEMO.IUS"), c.source);
    steps = {{[&] { return idle(); }, "",
              [&] {
                  sim.type("ME" + c.answer + "\r>");
                  sim.press_extended(0x3D);  // F3: the rest of the old command
                  sim.type("\rM\r");
              }},
             {[&] { return menu_shown() && !sim.read_file(home_file("KEMO.IUS")); }, "!"}};
    const ExecutiveEnd end = run(false);
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(end.exit_code, 0);

    std::vector<int> listed;
    for (uint8_t j = STATE.DLYHEAD; j != 0; j = STATE.JOB[j].DLINK) listed.push_back(j);
    EXPECT_EQ(listed, std::vector<int>{c.job});
    const std::string compiled = sim.read_file(home_file("KEMO.RTS")).value_or("");
    ASSERT_EQ(compiled.size(), size_t(c.job) * test::RECORD_BYTES);
    const std::string rec = compiled.substr(size_t(c.job - 1) * test::RECORD_BYTES);
    EXPECT_EQ(rec.substr(0, 4), (std::to_string(c.job) + "   ").substr(0, 4));
    EXPECT_EQ(rec.substr(test::TIME_PART_BYTES, c.command.size()), c.command);
}

// The first source writes its job as 01 and is answered with a plain 1. The second answer, 1/2,
// has a slash between the digits and must still leave job 12 as job 12.
INSTANTIATE_TEST_SUITE_P(
    Answers, KeptJobTest,
    ::testing::Values(KeptJobCase{"OneOverZeroOne", "01 01/21/1990,09:00:00 0,0:10 >C:\\TOOLS+ONE.EXE\r\n", "1", 1,
                                  "C:\\TOOLS+ONE.EXE"},
                      KeptJobCase{"OneSlashTwo", "12 01/21/1990,10:00:00 0,0:10 >C:\\TOOLS+TWELVE.EXE\r\n", "1/2",
                                  12, "C:\\TOOLS+TWELVE.EXE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MenuTest, HiddenChoiceVShowsTheLogFile) {
    sim.write_file(home_file("KEMO.LOG"), lines(1, 3, "logged"));
    std::string last_line;
    // The viewer waits for a key after the last line; the row above the cursor is noted before the
    // space closes it.
    steps = {{[&] { return idle(); }, "M"},
             {[&] { return menu_shown(); }, "v"},
             {[&] { return !menu_shown(); }, " ", [&] { last_line = row_above_cursor(); }},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(last_line, "logged 3");
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, TerminateRestoresEveryVectorAndDeletesTheScreenFile) {
    sim.create_root_program(launch.env, "C:\\COMMAND.COM", "");
    // Taken after the root program is made and before the executive starts, so the comparison at
    // the end covers exactly what the run changed and put back.
    const std::array<FarPtr, 256> at_start = vectors();
    steps = {{[&] { return idle(); }, "M"}, {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_FALSE(sim.read_file(home_file("KEMO.VTS")).has_value());
    EXPECT_EQ(vectors(), at_start);
    EXPECT_TRUE(screen_shows("Thank you for using KEMO."));
}

TEST_F(MenuTest, SetDateAndTimeEndsWithAScheduleReload) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+ONE.EXE", "01/21/1990,09:00:00"));
    const std::string source = "2 01/22/1990,10:00:00 0,0:10 >C:\\TOOLS+TWO.EXE\r\n";
    bool asked = false;
    steps = {{[&] { return idle(); }, "MS\r\r", [&] { sim.write_file(home_file("KEMO.IUS"), source); }},
             // The dialogue stays on the screen below the menu shown again.
             {[&] { return menu_shown(); }, "!", [&] { asked = screen_shows("Enter new time"); }}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_TRUE(asked);
    // The reload compiled the waiting source: job 2 replaced job 1.
    EXPECT_FALSE(sim.read_file(home_file("KEMO.IUS")).has_value());
    EXPECT_EQ(sim.read_file(home_file("KEMO.BAK")), source);
    const std::string compiled = sim.read_file(home_file("KEMO.RTS")).value_or("");
    ASSERT_EQ(compiled.size(), 2u * test::RECORD_BYTES);
    EXPECT_EQ(compiled.substr(test::RECORD_BYTES + test::TIME_PART_BYTES, 16), "C:\\TOOLS+TWO.EXE");
    EXPECT_EQ(STATE.JOB[2].DURATION, 600u);
    EXPECT_EQ(end.exit_code, 0);
}

// --- the edit choice -------------------------------------------------------------

// The keys that give job n a START 09:00:05 today, a run time of ten
// minutes and a period of two seconds, and a command.
std::string edit_keys(int n, const std::string& command) {
    // The digits fill the three time fields without separators: 01201990 090005 is the start,
    // 00000 001000 the run time of ten minutes, and 00000 000002 the period of two seconds.
    return std::to_string(n) + "\r" + "012019900900050000000100000000000002" + command + "\r";
}

// Enters a complete new job before leaving with "A", so there is something to lose. Neither the
// compiled schedule nor the backup may change, and the working copy must be gone.
TEST_F(MenuTest, EditAbandonedLeavesEveryScheduleFileUnchanged) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+ONE.EXE"));
    // Known contents, so that a replaced backup would show.
    sim.write_file(home_file("KEMO.BAK"), "old source\r\n");
    steps = {{[&] { return idle(); }, "ME" + edit_keys(2, "C:\\TOOLS+TWO.EXE") + "A\r"},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(sim.read_file(home_file("KEMO.RTS")), schedule);
    EXPECT_EQ(sim.read_file(home_file("KEMO.BAK")), "old source\r\n");
    EXPECT_FALSE(sim.read_file(home_file("KEMO.TMP")).has_value());
    EXPECT_FALSE(sim.read_file(home_file("KEMO.IUS")).has_value());
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, EditFinishedIsCompiledAndTheNextStartRunsIt) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+ONE.EXE", "01/21/1990,09:00:00"));
    sim.write_file(home_file("KEMO.BAK"), "old source\r\n");
    int ticks_run = 0;
    sim.install_guest("C:\\TOOLS\\TICK.EXE", [&](Guest&) { ++ticks_run; });
    steps = {{[&] { return idle(); }, "ME" + edit_keys(2, "C:\\TOOLS+TICK.EXE") + "M\r"},
             {[&] { return menu_shown(); }, "!"}};
    ASSERT_EQ(run().exit_code, 0);
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(ticks_run, 0);  // jobs start only from the idle loop

    // The edited copy became a source with LF line ends and was compiled;
    // the user's own source in KEMO.BAK stays.
    std::string expected = schedule;
    put_record(expected, 2,
               test::time_part(2, "01/20/1990,09:00:05", "00000,00:10:00", "00000,00:00:02") +
                   test::command_part("C:\\TOOLS+TICK.EXE"));
    EXPECT_EQ(sim.read_file(home_file("KEMO.RTS")), expected);
    EXPECT_EQ(sim.read_file(home_file("KEMO.BAK")), "old source\r\n");
    EXPECT_FALSE(sim.read_file(home_file("KEMO.IUS")).has_value());
    EXPECT_FALSE(sim.read_file(home_file("KEMO.TMP")).has_value());
    EXPECT_EQ(STATE.JOB[2].PERIOD, 2u);

    // The next start runs the new schedule.
    reset_executive();
    steps = {{[&] { return idle() && ticks_run >= 2; }, "!"}};
    next_step = 0;
    const ExecutiveEnd second = run(false);
    EXPECT_TRUE(all_steps_taken());
    EXPECT_GE(ticks_run, 2);
    EXPECT_EQ(second.exit_code, 0);
}

TEST_F(MenuTest, WaitingSourceIsCompiledBeforeTheEditorOpens) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+ONE.EXE", "01/21/1990,09:00:00"));
    const std::string source = "3 01/22/1990,10:00:00 0,0:10 >C:\\TOOLS+THREE.EXE\r\n";
    std::string listed;
    steps = {{[&] { return idle(); }, "ME", [&] { sim.write_file(home_file("KEMO.IUS"), source); }},
             {[&] { return sim.row_text(1).substr(0, 19) == "Choice (#/A/M/N/P):"; },
              edit_keys(5, "C:\\TOOLS+FIVE.EXE") + "M\r", [&] { listed = sim.row_text(6).substr(60, 16); }},
             {[&] { return menu_shown(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_EQ(listed, "C:\\TOOLS+THREE.E");  // the editor showed the user's schedule
    const std::string compiled = sim.read_file(home_file("KEMO.RTS")).value_or("");
    ASSERT_EQ(compiled.size(), 5u * test::RECORD_BYTES);
    EXPECT_EQ(compiled.substr(0, test::TIME_PART_BYTES), std::string(test::BLANK_TIME_PART));  // job 1 went with the old schedule
    EXPECT_EQ(compiled.substr(2 * test::RECORD_BYTES + test::TIME_PART_BYTES, 18), "C:\\TOOLS+THREE.EXE");
    EXPECT_EQ(compiled.substr(4 * test::RECORD_BYTES + test::TIME_PART_BYTES, 17), "C:\\TOOLS+FIVE.EXE");
    EXPECT_FALSE(sim.read_file(home_file("KEMO.IUS")).has_value());
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(MenuTest, WorkingCopyThatCannotBeHadEndsTheMenuAtOnce) {
    auto refuse_tmp = [](const std::string& path) { return path.find("KEMO.TMP") != std::string::npos; };
    sim.faults().on_open = [&](const std::string& path, uint8_t) {
        return uint16_t(refuse_tmp(path) ? DOS_ACCESS_DENIED : DOS_OK);
    };
    sim.faults().on_create = [&](const std::string& path) {
        return uint16_t(refuse_tmp(path) ? DOS_ACCESS_DENIED : DOS_OK);
    };
    sim.write_file(home_file("KEMO.VTS"), std::string(test::SCREEN_IMAGE_BYTES, ' '));
    bool drawn_after = false;
    steps = {{[&] { return idle(); }, "ME"},
             {[&] { return !menu_shown(); }, "", [&] { drawn_after = tb_test(TB_DRAWN); }},
             {[&] { return idle(); }, "!"}};
    const ExecutiveEnd end = run();
    ASSERT_TRUE(all_steps_taken());
    EXPECT_TRUE(drawn_after);  // TB_FLAG left as it was
    EXPECT_EQ(end.exit_code, 0);
}

// --- "!" in the menu of the break prompt -------------------------------------------

class TerminateFromBreakTest : public MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        // Every DOS request that reaches DOS, to count the restores.
        sim.create_root_program(launch.env, "C:\\COMMAND.COM", "");
        // Put in before the executive starts, so it sits below the executive and sees the requests
        // that come through to DOS.
        const FarPtr dos = sim.machine.vector(0x21);
        sim.machine.set_vector(0x21, sim.machine.add_code(0x0E00, "DOS requests", [this, dos](Regs& r) {
            // AH=25h sets the vector given in AL. Vector 0 stands for the whole table, so one such
            // request counts as one restore.
            if (r.ah() == 0x25 && r.al() == 0x00) ++vector_0_sets;
            sim.machine.far_jump(dos, r);
        }));
        // Taken after the counting handler is in place, since that handler belongs to the state
        // that must come back.
        at_start = vectors();
        // The first step waits for the break prompt and not the idle screen, so "M" opens the menu
        // from inside the interrupted program.
        steps = {{[&] { return sim.row_text(0).find("ShiftControlBreak") != std::string::npos; }, "M"},
                 {[&] { return menu_shown(); }, "!"}};
    }

    // A program that makes DOS requests until it is ended; the third
    // request is made with Shift-Ctrl-Break pressed before it.
    GuestProgram busy_program() {
        return [this](Guest& g) {
            // The loop has no exit of its own: the program ends only when a request does not
            // return.
            for (int n = 1;; ++n) {
                if (n == 3) {
                    // Scroll Lock stays set in both calls, so only the Shift key changes and the
                    // stripe setting is left alone.
                    sim.set_shift(SCROLL_LOCK | SHIFT_LEFT);
                    sim.ctrl_break();
                    sim.set_shift(SCROLL_LOCK);
                }
                g.dos().get_date();
                // Reached only when the request came back, so it stays at 2 when the third request
                // is cut off.
                requests_answered = n;
                g.compute(1);
            }
        };
    }

    // What each way of ending must leave behind: exit code 0, the vectors as at the start and
    // restored once, no termination still pending and no saved screen file.
    void expect_clean_end(const ExecutiveEnd& end) {
        EXPECT_TRUE(all_steps_taken());
        EXPECT_EQ(end.exit_code, 0);
        EXPECT_EQ(vectors(), at_start);
        EXPECT_EQ(vector_0_sets, 1);  // the vectors were restored once
        EXPECT_FALSE(TERMINATE_PENDING.load());
        EXPECT_FALSE(sim.read_file(home_file("KEMO.VTS")).has_value());
    }

    std::array<FarPtr, 256> at_start{};
    int vector_0_sets = 0;
    int requests_answered = 0;
};

TEST_F(TerminateFromBreakTest, InterruptedJobIsEndedAndTheExecutiveEndsCleanly) {
    sim.install_guest("C:\\TOOLS\\BUSY.EXE", busy_program());
    put_record(schedule, 1, record(1, "C:\\TOOLS+BUSY.EXE", "01/20/1990,09:00:01", "00001,00:00:00"));
    const ExecutiveEnd end = run();
    expect_clean_end(end);
    EXPECT_EQ(requests_answered, 2);  // the interrupted request was not carried out
}

// Here the interrupted program is a child of the job. It ends with FEh, the job reads that code
// and finishes normally, and only then does the executive end.
TEST_F(TerminateFromBreakTest, ProgramOfAJobEndsWithFEhAndTheExecutiveEndsWithTheJob) {
    uint16_t inner_end = 0;
    bool outer_done = false;
    sim.install_guest("C:\\TOOLS\\BUSY.EXE", busy_program());
    sim.install_guest("C:\\TOOLS\\OUTER.EXE", [&](Guest& g) {
        g.exec("C:\\TOOLS\\BUSY.EXE");
        inner_end = g.dos().return_code();
        outer_done = true;
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+OUTER.EXE", "01/20/1990,09:00:01", "00001,00:00:00"));
    const ExecutiveEnd end = run();
    expect_clean_end(end);
    EXPECT_EQ(inner_end, 0x00FE);
    EXPECT_TRUE(outer_done);
}

TEST_F(TerminateFromBreakTest, ShellOfTheMenuIsEndedAndTheExecutiveEndsAfterIt) {
    shell = [this](Guest& g) {
        // The " /C" start returns at once; interrupting that one would end the choice before the
        // interactive interpreter ran.
        if (g.tail().empty()) busy_program()(g);  // the interactive start, not the " /C" one
    };
    // Goes in front of the inherited steps: the shell has to be started from the menu before its
    // break prompt can appear.
    steps.insert(steps.begin(), Step{[&] { return idle(); }, "MD"});
    // Once "!" is typed, the menu that ran the shell is not shown again.
    uint64_t bang_at = 0;
    bool menu_again = false;
    // Added to the step that types "!", to note the halt at which it was typed.
    steps.back().then = [&] { bang_at = sim.halts(); };
    // The new script holds a copy of the old one; calling script from within itself would never
    // end.
    const std::function<void()> take_steps = script;
    script = [&, take_steps] {
        take_steps();
        // Only later halts count, because the menu is still on the screen at the moment "!" is
        // typed.
        if (bang_at && sim.halts() > bang_at && menu_shown()) menu_again = true;
    };
    const ExecutiveEnd end = run();
    expect_clean_end(end);
    EXPECT_EQ(shell_tails, (std::vector<std::string>{" /C", ""}));
    EXPECT_EQ(requests_answered, 2);
    EXPECT_FALSE(menu_again);
}

}  // namespace
}  // namespace kemo
