// An end requested from outside (on the host: a signal, or the terminal
// gone) ends the executive from every screen it can be waiting at: the
// idle screen, the menu, the viewer, the editor, the date and time
// dialogue, the break prompt with its menu and DOS shell, a running job.
// Each wait gives up, the foreground unwinds to the terminate step, and the
// schedule files stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/main_menu.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/sim/sim_pc.h"
#include "schedule/editor.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

constexpr uint64_t FIVE_SECONDS = 5 * 19;  // ticks, rounded up
constexpr char MENU_TITLE[] = "KEMO 0.90 Menu";
constexpr char BREAK_PROMPT_TEXT[] = "ShiftControlBreak";
constexpr char EDITOR_PROMPT[] = "Choice (#/A/M/N/P):";

std::string numbered_lines(const std::string& word, int count) {
    std::string text;
    for (int n = 1; n <= count; ++n) text += word + " " + std::to_string(n) + "\r\n";
    return text;
}

struct EndCase {
    const char* name;
    bool job_runs = false;      // a job that makes DOS requests until it is ended
    bool break_in_job = false;  // ... with Shift-Ctrl-Break at its third request
    // Screens to wait for and the keys to type there; the end is requested
    // once the last screen shows. An empty text is the idle screen.
    std::vector<std::pair<std::string, std::string>> keys;
    std::string end_at;
};

class EndRequestTest : public test::SimExecutiveTest, public ::testing::WithParamInterface<EndCase> {
protected:
    void SetUp() override {
        SimExecutiveTest::SetUp();
        std::filesystem::create_directories(sim.temp_dir() + "/C/UTIL");
        // The help file beside the executive: a screen, then 60 lines.
        std::string menu_screen;
        for (int cell = 0; cell < 2000; ++cell) menu_screen += " \x07";
        for (size_t i = 0; i < sizeof MENU_TITLE - 1; ++i) menu_screen[160 + 12 + 2 * i] = MENU_TITLE[i];
        sim.write_file("C:\\UTIL\\KEMO.EPD", menu_screen + numbered_lines("help", 60));
        sim.write_file(home_file("KEMO.LOG"), numbered_lines("log", 60));
        // The command interpreter: " /C" alone ends at once; the interactive
        // one reads lines until "exit".
        sim.install_guest("C:\\COMMAND.COM", [this](Guest& g) {
            if (g.tail() == " /C") return;
            Memory& mem = g.machine().mem;
            const FarPtr line(g.psp(), 0x80);
            for (;;) {
                g.dos().print("C>$");
                shell_waiting = true;
                mem.write8(line, 60);
                mem.write8(line + 1, 0);
                g.dos().buffered_input(line);
                shell_waiting = false;
                const uint8_t n = mem.read8(line + 1);
                std::string typed(n, ' ');
                mem.copy_out(typed.data(), line + 2, n);
                if (typed == "exit") return;
            }
        });
        sim.install_guest("C:\\TOOLS\\BUSY.EXE", [this](Guest& g) {
            job_started = true;
            for (int n = 1;; ++n) {
                if (n == 3 && GetParam().break_in_job) {
                    sim.set_shift(SCROLL_LOCK | SHIFT_LEFT);
                    sim.ctrl_break();
                    sim.set_shift(SCROLL_LOCK);
                }
                g.dos().get_date();
                g.machine().halt();  // a tick, and the test looks
            }
        });
        if (GetParam().job_runs)
            put_record(schedule, 1, record(1, "C:\\TOOLS+BUSY.EXE", "01/20/1990,09:00:01", "00001,00:00:00"));
        else
            put_record(schedule, 1, record(1, "C:\\TOOLS+BUSY.EXE", "01/21/1990,09:00:00"));

        script = [this] {
            const EndCase& c = GetParam();
            if (requested_at != 0) return;
            if (next_key < c.keys.size()) {
                if (shows(c.keys[next_key].first)) sim.type(c.keys[next_key++].second);
                return;
            }
            if (shows(c.end_at)) {
                requested_at = sim.ticks();
                sim.machine.request_end();
            }
        };
    }

    bool shows(const std::string& text) {
        if (text.empty()) return tb_test(TB_DRAWN) && sim.row_text(0).rfind("<< KEMO 0.90:", 0) == 0;
        if (text == "shell") return shell_waiting;
        if (text == "job") return job_started && tb_test(TB_CHILD);
        if (text == "time line") return sim.row_text(1).rfind("1   ", 0) == 0 && sim.cursor().row == 1;
        if (text == "command line") return sim.cursor().row == 2 && sim.row_text(1).rfind("1   ", 0) == 0;
        return screen_shows(text);
    }

    size_t next_key = 0;
    uint64_t requested_at = 0;
    bool shell_waiting = false;
    bool job_started = false;
};

TEST_P(EndRequestTest, EndsTheExecutiveWithinFiveSecondsAndKeepsTheSchedule) {
    const ExecutiveEnd end = run();

    ASSERT_NE(requested_at, 0u) << "the screen to end at never showed";
    EXPECT_LE(sim.ticks() - requested_at, FIVE_SECONDS);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(screen_shows("Thank you for using KEMO."));
    EXPECT_EQ(sim.read_file(home_file("KEMO.RTS")), schedule) << "the compiled schedule is unchanged";
    EXPECT_FALSE(sim.read_file(home_file("KEMO.TMP")).has_value()) << "no working copy is left";
    EXPECT_FALSE(sim.read_file(home_file("KEMO.IUS")).has_value()) << "no edit became the source";
    EXPECT_FALSE(TERMINATE_PENDING.load());
}

const std::pair<std::string, std::string> MENU{"", "M"};

INSTANTIATE_TEST_SUITE_P(
    EveryWait, EndRequestTest,
    ::testing::Values(EndCase{"Idle", false, false, {}, ""},
                      EndCase{"Menu", false, false, {MENU}, MENU_TITLE},
                      EndCase{"HelpViewer", false, false, {MENU, {MENU_TITLE, "H"}}, "help 24"},
                      EndCase{"HelpViewerAtTheEnd", false, false, {MENU, {MENU_TITLE, "H"}, {"help 24", " "},
                                                                  {"help 48", " "}}, "help 60"},
                      EndCase{"LogViewer", false, false, {MENU, {MENU_TITLE, "V"}}, "log 60"},  // opens at the last page
                      EndCase{"EditorPrompt", false, false, {MENU, {MENU_TITLE, "E"}}, EDITOR_PROMPT},
                      EndCase{"EditorTimeLine", false, false, {MENU, {MENU_TITLE, "E"}, {EDITOR_PROMPT, "1\r"}},
                              "time line"},
                      EndCase{"EditorCommandLine", false, false,
                              {MENU, {MENU_TITLE, "E"}, {EDITOR_PROMPT, "1\r"}, {"time line", "22>"}},
                              "command line"},
                      EndCase{"DateQuestion", false, false, {MENU, {MENU_TITLE, "S"}}, "Enter new date"},
                      EndCase{"TimeQuestion", false, false, {MENU, {MENU_TITLE, "S"}, {"Enter new date", "\r"}},
                              "Enter new time"},
                      EndCase{"MenuDosShell", false, false, {MENU, {MENU_TITLE, "D"}}, "shell"},
                      EndCase{"RunningJob", true, false, {}, "job"},
                      EndCase{"BreakPrompt", true, true, {}, BREAK_PROMPT_TEXT},
                      EndCase{"BreakPromptMenu", true, true, {{BREAK_PROMPT_TEXT, "M"}}, MENU_TITLE},
                      EndCase{"BreakPromptDosShell", true, true, {{BREAK_PROMPT_TEXT, "D"}}, "shell"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A long schedule source holds up start-up no longer than the end request:
// the compile gives up, the compiled schedule stays in use and unchanged,
// and the source stays where it is. (A source that never ends, a device,
// is not a file at all and is never read.)
using EndlessSourceTest = test::SimExecutiveTest;

TEST_F(EndlessSourceTest, StartUpEndsOnTheEndRequest) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE", "01/21/1990,09:00:00"));
    sim.write_file(home_file("KEMO.RTS"), schedule);
    const std::string endless(4 << 20, '\0');
    sim.write_file(home_file("KEMO.IUS"), endless);
    int reads = 0;
    sim.faults().on_read = [&](uint16_t, uint16_t) {
        if (++reads == 1000) sim.machine.request_end();
        // A compile that does not give up ends here, as on a read error.
        return uint16_t(reads > 5000 ? DOS_READ_FAULT : DOS_OK);
    };
    const ExecutiveEnd end = run(false);

    EXPECT_EQ(end.exit_code, 0);
    EXPECT_LT(reads, 1100);
    EXPECT_EQ(sim.read_file(home_file("KEMO.RTS")), schedule);
    EXPECT_TRUE(sim.read_file(home_file("KEMO.IUS")).has_value());
    EXPECT_FALSE(sim.read_file(home_file("KEMO.BAK")).has_value());
}

}  // namespace
}  // namespace kemo
