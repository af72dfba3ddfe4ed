// The Shift-Ctrl-Break prompt on the sim: a guest program asks for it and
// makes a DOS request; the test plays the user at the prompt and looks at
// what reached DOS and the BIOS, the screen and the program's end.
#include "console/break_option.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/main_menu.h"
#include "console/screen_save.h"
#include "base/state.h"
#include "platform/layout.h"
#include "supervisor/exec_image.h"
#include "supervisor/installed_executive.h"
#include "supervisor/interceptor.h"
#include "supervisor/launcher.h"
#include "core/start_up.h"
#include "support/golden_screen.h"

namespace kemo {
namespace {

using test::InstalledExecutive;
using test::SPY_SEG;

// The prompt on the top row (its last column may show the activity
// indicator), and the line that blanks it.
const char PROMPT_GOLDEN[] = "break_prompt.txt";
const std::string PROMPT_TEXT = test::golden_row(PROMPT_GOLDEN, 0);
const std::string BLANK_TEXT = std::string(80, ' ') + "\r\n";
const std::string APP = "C:\\WORK\\APP.EXE";
const std::string PAYLOAD = "payload";
constexpr CursorPos APP_CURSOR{10, 20};
constexpr uint8_t APP_ATTRIBUTE = 0x1E;

// What the user does at the n-th showing of the prompt: type keys once
// `after` ticks have passed since it was written.
struct Step {
    std::string keys;
    uint32_t after = 0;
    uint8_t extended_scan = 0;  // a function or cursor key instead of keys
};

// How the guest program fared.
struct AppEnd {
    bool went_on = false;     // its pending request was answered
    uint16_t written = 0;     // what that request (a write) answered
    uint64_t resumed_at = 0;  // ticks and REALTIME when it was answered
    uint64_t resumed_realtime = 0;
    uint8_t return_code = 0;
};

class BreakPromptTest : public InstalledExecutive {
protected:
    explicit BreakPromptTest(PcConfig config = {}) : InstalledExecutive(std::move(config)) {}

    // Behind the interceptor, in front of DOS and in front of the video
    // BIOS: notes what the prompt and its callers ask for.
    void before_install() override {
        const FarPtr dos = m.vector(0x21);
        m.set_vector(0x21, m.add_code(SPY_SEG, "console log", [this, dos](Regs& r) {
            note_dos(r);
            m.far_jump(dos, r);
        }));
        const FarPtr video = m.vector(0x10);
        m.set_vector(0x10, m.add_code(SPY_SEG, "video log", [this, video](Regs& r) {
            if (r.ah() == 0x00) events.push_back("mode " + std::to_string(r.al() & 0x7F));
            m.far_jump(video, r);
        }));
    }

    void SetUp() override {
        InstalledExecutive::SetUp();
        reset_break_option();
        reset_screen_save();
        reset_main_menu();
        VIDEO_FILE[0] = 'C';
        ASSERT_TRUE(CMD_DECODER());  // COMSPEC_PNAME: C:\COMMAND.COM in the environment
        std::strcpy(HOME_DIR, "C:\\HOME");
        for (const char* dir : {"/C/HOME", "/C/WORK", "/C/TOOLS", "/D/ELSEWHERE"})
            std::filesystem::create_directories(sim.temp_dir() + dir);
        sim.map_drive('D', sim.temp_dir() + "/D");
        ASSERT_TRUE(sim.api().set_directory("C:\\WORK"));
        sim.install_guest("C:\\COMMAND.COM", [this](Guest& g) { shell(g); });
        sim.set_halt_limit(20000);
        sim.set_halt_hook([this] {
            sim.tick(1);
            on_halt();
        });
    }

    // --- the user ---------------------------------------------------------

    void on_halt() {
        release_shift();
        if (prompt_ticks.size() > typed && typed < steps.size() &&
            sim.ticks() - prompt_ticks.back() >= steps[typed].after) {
            if (break_at_every_wait) press_break();
            const Step& step = steps[typed++];
            if (step.extended_scan) sim.press_extended(step.extended_scan);
            else sim.type(step.keys);
        }
    }

    // Shift-Ctrl-Break. Made with interrupts disabled it waits for the next
    // sti, so the Shift key is held until the next halt.
    void press_break() {
        sim.set_shift(SHIFT_LEFT);
        sim.ctrl_break();
        shift_held = true;
    }
    void release_shift() {
        if (!shift_held) return;
        sim.set_shift(0);
        shift_held = false;
    }

    void note_dos(const Regs& r) {
        switch (r.ah()) {
        case 0x09: {
            std::string text = m.mem.read_string(r.ds_dx());
            text.resize(std::min(text.size(), text.find('$')));
            if (text.rfind(PROMPT_TEXT, 0) == 0) {
                events.push_back("prompt");
                prompt_ticks.push_back(sim.ticks());
                prompt_realtime.push_back(STATE.REALTIME);
                under_prompt.push_back(rows_below_top());
            } else if (text == BLANK_TEXT) {
                events.push_back("blank");
            } else if (text.rfind(".---", 0) == 0) {
                events.push_back("menu");
                under_menu.push_back(rows_below_top());
                menu_waiting = true;
                if (break_at_every_wait) press_break();
            }
            break;
        }
        case 0x0B:
            if (menu_waiting) {  // the menu waits for its choice
                menu_waiting = false;
                sim.type(menu_choice);
            }
            break;
        case 0x02:
            if (r.dl() == 0x07) events.push_back("bell");
            break;
        case 0x3D:
        case 0x5B:
            if (m.mem.read_string(r.ds_dx()) == VIDEO_FILE)
                events.push_back(r.ah() == 0x3D && (r.al() & 3) == OPEN_READ ? "load" : "save");
            break;
        default: break;
        }
    }

    std::string rows_below_top() {
        std::string text;
        for (uint8_t row = 1; row < 25; ++row) text += sim.row_text(row, 0);
        return text;
    }

    std::vector<std::string> events_after_last_prompt() const {
        std::vector<std::string> out;
        for (const std::string& e : events) {
            if (e == "prompt") out.clear();
            else out.push_back(e);
        }
        return out;
    }
    bool noted_after_last_prompt(const std::string& event) const {
        for (const std::string& e : events_after_last_prompt())
            if (e == event) return true;
        return false;
    }
    int count(const std::string& event) const { return int(std::count(events.begin(), events.end(), event)); }

    // --- the programs ------------------------------------------------------

    // The command interpreter: notes each start; the interactive one runs
    // the test's session.
    void shell(Guest& g) {
        shell_tails.push_back(g.tail());
        shell_dirs.push_back(current_dir(g.dos()));
        if (g.tail().empty() && session) session(g);
    }

    static std::string current_dir(Dos dos) {
        const std::string drive(1, char('A' + dos.current_disk()));
        return drive + ":\\" + dos.get_directory(0).value;
    }

    // APP.EXE in C:\WORK: prepares its screen, opens KEPT.TXT, asks for the
    // prompt and writes PAYLOAD to the file: that request is the pending one.
    AppEnd run_app(uint8_t mode = 3) {
        AppEnd end;
        const Status ran = launch(APP, [&](Guest& g) {
            prepare_screen(g, mode);
            const Result<uint16_t> file = g.dos().create("KEPT.TXT");
            ASSERT_TRUE(file);
            g.bios().set_cursor(g.bios().get_mode().page, APP_CURSOR);
            screen_before = video_image();
            press_break();
            release_shift();
            const Result<uint16_t> wrote = g.dos().write(file.value, PAYLOAD.data(), uint16_t(PAYLOAD.size()));
            end.went_on = true;
            end.written = wrote.value;
            end.resumed_at = sim.ticks();
            end.resumed_realtime = STATE.REALTIME;
            screen_after = video_image();
            cursor_after = g.bios().get_cursor(g.bios().get_mode().page);
            mode_after = g.bios().get_mode().mode;
            dir_after = current_dir(g.dos());
            g.dos().close(file.value);
            g.dos().get_date();  // a further request opens no second prompt
        });
        EXPECT_TRUE(ran);
        end.return_code = last_return_code();
        return end;
    }

    void prepare_screen(Guest& g, uint8_t mode) {
        g.bios().set_mode(mode);
        if (is_text_mode(mode)) {
            const uint16_t seg = mode == 7 ? layout::MONO_SEG : layout::COLOUR_SEG;
            for (uint16_t cell = 0; cell < SCREEN_BYTES / 2; ++cell) {
                m.mem.write8(FarPtr(seg, uint16_t(cell * 2)), uint8_t('A' + cell % 26));
                m.mem.write8(FarPtr(seg, uint16_t(cell * 2 + 1)), APP_ATTRIBUTE);
            }
        } else {
            for (uint16_t i = 0; i < 0x4000; ++i) m.mem.write8(FarPtr(layout::COLOUR_SEG, i), uint8_t(i * 7 + 1));
        }
    }

    // The first 16 KiB of the colour segment, or the mono page.
    std::string video_image() {
        const uint16_t seg = sim.bios_api().get_mode().mode == 7 ? layout::MONO_SEG : layout::COLOUR_SEG;
        std::string image(0x4000, '\0');
        m.mem.copy_out(image.data(), FarPtr(seg, 0), image.size());
        return image;
    }

    std::string kept_file() { return sim.read_file("C:\\WORK\\KEPT.TXT").value_or("<missing>"); }

    std::vector<Step> steps;
    size_t typed = 0;
    bool break_at_every_wait = false;
    bool shift_held = false;
    bool menu_waiting = false;
    std::string menu_choice = "*";
    std::function<void(Guest&)> session;

    std::vector<std::string> events;
    std::vector<uint64_t> prompt_ticks;
    std::vector<uint64_t> prompt_realtime;
    std::vector<std::string> under_prompt;
    std::vector<std::string> under_menu;
    std::vector<std::string> shell_tails;
    std::vector<std::string> shell_dirs;

    std::string screen_before, screen_after, dir_after;
    CursorPos cursor_after;
    uint8_t mode_after = 0;
};

// A session in the interactive shell that moves elsewhere: another drive,
// and another directory on the program's drive.
void wander_off(Guest& g) {
    g.dos().set_directory("C:\\TOOLS");
    g.dos().select_disk(3);
    g.dos().set_directory("D:\\ELSEWHERE");
}

bool screen_is_blank(SimPc& sim) {
    for (uint8_t row = 0; row < 25; ++row)
        if (sim.row_text(row, 0) != std::string(80, ' ')) return false;
    return true;
}

// --- the four choices ----------------------------------------------------------

struct ChoiceCase {
    const char* name;
    std::vector<Step> steps;
    bool aborted;
    int prompts;
    std::vector<std::string> shell_tails;
};

class PromptChoice : public BreakPromptTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PromptChoice, WorksInEitherCase) {
    const ChoiceCase& c = GetParam();
    steps = c.steps;
    session = wander_off;
    const AppEnd end = run_app();

    EXPECT_EQ(count("prompt"), c.prompts);
    EXPECT_EQ(count("bell"), 0);
    EXPECT_EQ(shell_tails, c.shell_tails);
    EXPECT_EQ(sim.api().get_directory(0).value, "WORK");
    if (c.aborted) {
        EXPECT_FALSE(end.went_on);
        EXPECT_EQ(end.return_code, RC_ABORTED);
        EXPECT_EQ(kept_file(), "") << "the pending request is not carried out";
        EXPECT_TRUE(screen_is_blank(sim));
    } else {
        EXPECT_TRUE(end.went_on);
        EXPECT_EQ(end.written, PAYLOAD.size());
        EXPECT_EQ(end.return_code, 0);
        EXPECT_EQ(kept_file(), PAYLOAD);
        EXPECT_EQ(dir_after, "C:\\WORK");
    }
    EXPECT_FALSE(tb_test(TB_ABORT));
    EXPECT_TRUE(tb_test(TB_EXEC));
}

const std::vector<std::string> NO_SHELL;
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

TEST_F(BreakPromptTest, TerminatingInThePromptsMenuEndsTheProgramFirst) {
    steps = {{"M"}};
    menu_choice = "!";
    const AppEnd end = run_app();
    EXPECT_EQ(count("prompt"), 1) << "the prompt does not come back";
    EXPECT_FALSE(end.went_on);
    EXPECT_EQ(end.return_code, RC_ABORTED);
    EXPECT_TRUE(TERMINATE_PENDING.load()) << "left to the foreground loop at depth 0";
    EXPECT_EQ(sim.api().get_directory(0).value, "WORK");
    reset_main_menu();
}

TEST_F(BreakPromptTest, TheShellRunsFromHomeAndThePromptReturnsOverTheProgramsScreen) {
    steps = {{"D"}, {"R"}};
    session = wander_off;
    run_app();
    EXPECT_EQ(shell_dirs, (std::vector<std::string>{"C:\\WORK", "C:\\HOME"}));
    ASSERT_EQ(under_prompt.size(), 2u);
    EXPECT_EQ(under_prompt[1], under_prompt[0]) << "the screen-save file is loaded after the shell";
}

TEST_F(BreakPromptTest, AShellThatCannotStartRingsAndThePromptShowsAgain) {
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
        request.ax = 0x3521;
        request.flags = FLAG_INTERRUPT | FLAG_CARRY;
        g.dos().call(request);
    }));
    EXPECT_EQ(count("prompt"), 1);
    EXPECT_EQ(request.es_bx(), INT21_VEC);
    EXPECT_TRUE(request.carry()) << "not the flags of the prompt's own requests";
}

// --- waiting -------------------------------------------------------------------

TEST_F(BreakPromptTest, NoKeyForTenAdvancesOfTheClockResumes) {
    const AppEnd end = run_app();
    ASSERT_EQ(count("prompt"), 1);
    EXPECT_TRUE(end.went_on);
    EXPECT_EQ(kept_file(), PAYLOAD);
    EXPECT_EQ(end.resumed_realtime - prompt_realtime[0], PROMPT_WAIT);
    EXPECT_GE(end.resumed_at - prompt_ticks[0], 172u);
    EXPECT_LE(end.resumed_at - prompt_ticks[0], 190u);
}

TEST_F(BreakPromptTest, AWrongKeyRingsRedrawsAndStartsTheTenSecondsAgain) {
    steps = {{"x", 100}};
    const AppEnd end = run_app();
    EXPECT_EQ(count("bell"), 1);
    ASSERT_EQ(count("prompt"), 2);
    EXPECT_TRUE(end.went_on);
    EXPECT_GE(prompt_ticks[1] - prompt_ticks[0], 100u);
    EXPECT_EQ(end.resumed_realtime - prompt_realtime[1], PROMPT_WAIT);
    EXPECT_GE(end.resumed_at - prompt_ticks[1], 172u);
}

TEST_F(BreakPromptTest, AnExtendedKeyRingsOnceAndItsScanCodeIsDiscarded) {
    steps = {{"", 0, 0x3B}, {"R"}};  // F1: a zero, then its scan code
    const AppEnd end = run_app();
    EXPECT_EQ(count("bell"), 1);
    EXPECT_EQ(count("prompt"), 2);
    EXPECT_TRUE(end.went_on);
}

// --- no nesting ----------------------------------------------------------------

TEST_F(BreakPromptTest, ShiftCtrlBreakInThePromptItsMenuAndItsShellDoesNothing) {
    break_at_every_wait = true;
    steps = {{"M"}, {"D"}, {"R"}};
    bool console_stays = false;
    session = [&](Guest& g) {
        press_break();
        release_shift();
        g.dos().get_date();  // no prompt opens in the shell
        console_stays = tb_test(TB_EXEC) && !tb_test(TB_CHILD);
    };
    const AppEnd end = run_app();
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
    EXPECT_EQ(dos.current_disk(), 2);
    EXPECT_EQ(dos.get_directory(0).value, "WORK");
}

INSTANTIATE_TEST_SUITE_P(Ways, DirectoryOnTheWayOut,
                         ::testing::Values(WayOut{"ShellThenResume", {{"D"}, {"R"}}},
                                           WayOut{"ShellThenTimeout", {{"D"}}},
                                           WayOut{"ShellThenAbort", {{"D"}, {"A"}}},
                                           WayOut{"MenuThenResume", {{"M"}, {"R"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- giving the screen back ----------------------------------------------------

TEST_F(BreakPromptTest, ResumeGivesBackTheTextScreenAndCursorTopRowIncluded) {
    std::string with_prompt;
    steps = {{"R", 30}};
    sim.set_halt_hook([&] {
        sim.tick(1);
        if (typed == 0 && !prompt_ticks.empty() && sim.ticks() - prompt_ticks.back() >= 30) with_prompt = video_image();
        on_halt();
    });
    const AppEnd end = run_app();
    ASSERT_TRUE(end.went_on);
    EXPECT_TRUE(test::matches_golden(test::cells_of(with_prompt), PROMPT_GOLDEN, {79}));
    EXPECT_EQ(screen_after.substr(0, SCREEN_BYTES), screen_before.substr(0, SCREEN_BYTES));
    EXPECT_EQ(cursor_after, APP_CURSOR);
    EXPECT_EQ(mode_after, 3);
}

TEST_F(BreakPromptTest, CgaMode4IsNotSavedAndResumesWithTheTopLineBlanked) {
    steps = {{"R"}};
    const AppEnd end = run_app(4);
    ASSERT_TRUE(end.went_on);
    EXPECT_EQ(count("save"), 0);
    EXPECT_FALSE(sim.read_file(VIDEO_FILE));
    EXPECT_EQ(events_after_last_prompt(), (std::vector<std::string>{"blank"}));
    EXPECT_EQ(screen_after, screen_before) << "no stripe colour and no reload in the picture";
    EXPECT_EQ(mode_after, 4);
    EXPECT_EQ(cursor_after, APP_CURSOR);
}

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
    config.equipment = row.mono_equipment ? 0x0030 : 0x0020;
    config.ega_present = row.ega;
    return config;
}

class ResumeCheck : public BreakPromptTest, public ::testing::WithParamInterface<ResumeRow> {
protected:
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
        EXPECT_TRUE(noted_after_last_prompt("blank") || noted_after_last_prompt("mode " + std::to_string(row.mode)));
        EXPECT_EQ(mode_after, row.mode);
        EXPECT_EQ(cursor_after, APP_CURSOR);
        break;
    case Giveback::Abort:
        EXPECT_FALSE(end.went_on);
        EXPECT_EQ(end.return_code, RC_ABORTED);
        EXPECT_EQ(sim.bios_api().get_mode().mode, CSV_TAB[0].VID_MODE) << "the screen is cleared";
        break;
    }
}

constexpr uint16_t MONO = layout::MONO_SEG;
constexpr uint16_t COLOUR = layout::COLOUR_SEG;
using G = Giveback;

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
