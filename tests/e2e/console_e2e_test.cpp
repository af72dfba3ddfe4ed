// End-to-end tests of the console screens of the kemo program in a tmux
// window: the menu with Quiet Mode and the help, the schedule editor, the
// date and time dialogue, and the break prompt's DOS shell.
#include <algorithm>
#include <cstdlib>
#include <cctype>

#include "tmux_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

constexpr char MENU_TITLE[] = "KEMO 0.90 Menu";
constexpr char EDITOR_BANNER[] =
    "<< KEMO Schedule:  (1,2,3,..,255)  (A)bort  (M)enu  (N)ext 20  (P)revious 20 >>";
constexpr char EDITOR_PROMPT[] = "Choice (#/A/M/N/P):";
constexpr char EDITOR_HEADING[] = "#   START              DURATION       PERIOD         PTY TSR PATH+COMMAND ARG";
constexpr size_t PAGE_LINES = 24;  // the viewer's page

// The help file lies beside the binary: the menu screen, then the text.
fs::path help_file() { return fs::path(KEMO_BIN).parent_path() / "KEMO.EPD"; }

std::vector<std::string> help_lines() {
    const std::string file = read_text(help_file());
    std::vector<std::string> out;
    constexpr size_t MENU_SCREEN_BYTES = 4000;
    for (size_t at = MENU_SCREEN_BYTES; at < file.size();) {
        size_t end = file.find("\r\n", at);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(at, end - at);
        while (!line.empty() && line.back() == ' ') line.pop_back();  // capture-pane drops them too
        out.push_back(line);
        at = end + 2;
    }
    return out;
}

tm local_time(time_t when) {
    tm t{};
    ::localtime_r(&when, &t);
    return t;
}

std::string format_time(const char* format, time_t when) {
    const tm t = local_time(when);
    char text[64];
    std::strftime(text, sizeof text, format, &t);
    return text;
}

// Seconds since midnight of a time the dialogue shows on the 12-hour clock.
int seconds_of_day(int hour12, int minute, int second, char half) {
    const int hour = hour12 % 12 + (half == 'p' ? 12 : 0);
    return (hour * 60 + minute) * 60 + second;
}

int seconds_of_day(time_t when) {
    const tm t = local_time(when);
    return (t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec;
}

// The distance between two times of day, across midnight as well.
int day_distance(int a, int b) {
    const int d = std::abs(a - b) % 86400;
    return std::min(d, 86400 - d);
}

class ConsoleInTmux : public KemoInTmux {
protected:
    // kemo at its idle screen, with a schedule and settings of its own.
    void start_idle(const std::string& schedule = "", const std::string& environment = "") {
        write_schedule(schedule);
        start_kemo("", environment);
        ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    }

    // A row that is exactly text (rows 1 to 24: row 0 carries the
    // activity indicator in its last column).
    bool has_row(const std::string& text) {
        const std::vector<std::string> r = rows();
        for (size_t i = 1; i < r.size(); ++i)
            if (r[i] == text) return true;
        return false;
    }

    size_t count_of(const std::string& text) {
        const std::string s = screen();
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
        return n;
    }

    void open_menu() {
        keys("M");
        ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE); })) << screen();
    }

    // Rows 0 to 23 hold the 24 help lines that end with line `last`.
    // The page of the help text that begins with line `first` (each line
    // shorter than the screen is wide: one row each).
    bool help_page_from(const std::vector<std::string>& help, size_t first) {
        const std::vector<std::string> r = rows();
        const size_t count = std::min(PAGE_LINES, help.size() - first);
        if (r.size() < count) return false;
        for (size_t i = 0; i < count; ++i)
            if (r[i] != help[first + i]) return false;
        return true;
    }

    // The time of day the date dialogue shows now, checked against the host
    // clock read around it.
    void expect_dialogue_shows_the_host_time() {
        const time_t before = std::time(nullptr);
        ASSERT_TRUE(wait_for([&] { return shows("Enter new time:"); })) << screen();
        const std::string s = screen();
        const time_t after = std::time(nullptr);
        // "Current time is  hh:mm:ss.hh" and "a" or "p".
        const std::string label = "Current time is  ";
        const size_t at = s.find(label);
        ASSERT_NE(at, std::string::npos) << s;
        const std::string t = s.substr(at + label.size(), 12);
        ASSERT_EQ(t.size(), 12u) << s;
        auto two = [&](size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
        for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u}) ASSERT_TRUE(std::isdigit(uint8_t(t[i]))) << s;
        ASSERT_TRUE(t[2] == ':' && t[5] == ':' && t[8] == '.' && (t[11] == 'a' || t[11] == 'p')) << s;
        const int shown = seconds_of_day(two(0), two(3), two(6), t[11]);
        EXPECT_LE(day_distance(shown, seconds_of_day(before)), int(after - before) + 2) << s;
    }
};

TEST_F(ConsoleInTmux, MenuOpensOverTheIdleScreenAndStarGoesBackToIt) {
    start_idle();
    open_menu();
    for (const char* choice : {"D...DOS", "E...Edit Schedule", "H...Help", "Q...Quiet Mode", "S...Set Date & Time",
                               "*...Previous Screen", "!...Terminate KEMO"})
        EXPECT_TRUE(shows(choice)) << choice << "\n" << screen();
    keys("'*'");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE) && !shows(MENU_TITLE); })) << screen();
}

TEST_F(ConsoleInTmux, QuietModeHidesTheStripeAndTheSecondChoiceBringsItBack) {
    // A job's screen to recognise the idle screen by once it is back.
    start_idle(job_line(1, start_in(1), "H:\\+/bin/sh -c \"echo LAST-SCREEN\""));
    ASSERT_TRUE(wait_for([&] { return has_row("LAST-SCREEN") && row_starts(0, STRIPE); })) << screen();
    open_menu();
    keys("Q");
    ASSERT_TRUE(wait_for([&] { return has_row("LAST-SCREEN") && !shows(MENU_TITLE); })) << screen();
    // The stripe stays away; the idle loop would have drawn it long since.
    EXPECT_FALSE(wait_for([&] { return shows("<< KEMO"); }, 1s)) << screen();
    open_menu();
    keys("Q");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE) && has_row("LAST-SCREEN"); })) << screen();
}

TEST_F(ConsoleInTmux, HelpShowsItsTextAPageAtATimeAndKeysGoBackToTheMenu) {
    const std::vector<std::string> help = help_lines();
    ASSERT_GT(help.size(), 2 * PAGE_LINES) << "the help file " << help_file() << " holds no text of several pages";
    start_idle();
    open_menu();
    keys("H");
    // Each page on a screen of its own waits for a key; a key after the
    // last page goes back to the menu.
    for (size_t first = 0; first < help.size(); first += PAGE_LINES) {
        ASSERT_TRUE(wait_for([&] { return help_page_from(help, first); }))
            << "page from help line " << first + 1 << "\n" << screen();
        EXPECT_FALSE(shows(MENU_TITLE));
        if (first == PAGE_LINES) {
            // B goes back a page, and on again.
            keys("b");
            ASSERT_TRUE(wait_for([&] { return help_page_from(help, 0); })) << screen();
            keys("x");
            ASSERT_TRUE(wait_for([&] { return help_page_from(help, first); })) << screen();
        }
        keys("x");
    }
    ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE); })) << screen();
    // Q and Esc leave the text at once.
    for (const char* leave : {"q", "Escape"}) {
        keys("H");
        ASSERT_TRUE(wait_for([&] { return help_page_from(help, 0); })) << screen();
        keys(leave);
        ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE); })) << leave << "\n" << screen();
    }
    keys("'*'");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
}

TEST_F(ConsoleInTmux, EditorWritesAJobThatRunsWhenDueAfterLeavingWithMenu) {
    start_idle();
    open_menu();
    keys("E");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, EDITOR_BANNER) && row_starts(1, EDITOR_PROMPT); })) << screen();
    EXPECT_TRUE(row_starts(3, EDITOR_HEADING)) << screen();

    type("1");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] {
        return row_starts(1, "1   __/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >") &&
               row_starts(2, std::string(79, '_'));
    })) << screen();

    // A blank date with a period of one minute: due today at the time of
    // day typed, a few seconds from now. The "," skips the blank date; the
    // last digit of the period ends the time line.
    const time_t due = std::time(nullptr) + 5;
    const std::string time_of_day = format_time("%H:%M:%S", due);
    type("," + format_time("%H%M%S", due) + "00000000005" + "00000000100");
    const std::string command = "+/bin/sh -c \"date +%s > ran-at; echo EDITED-JOB-RAN\"";
    type(command);
    keys("Enter");
    const std::string listed =
        "1   __/__/____," + time_of_day + " 00000,00:00:05 00000,00:01:00      >" + command.substr(0, 19);
    ASSERT_TRUE(wait_for([&] { return row_starts(4, listed) && row_starts(1, EDITOR_PROMPT); })) << screen();

    type("M");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE); })) << screen();
    // Leaving compiled the edited copy: the working files are gone.
    EXPECT_FALSE(fs::exists(home_ / "KEMO.TMP"));
    EXPECT_FALSE(fs::exists(home_ / "KEMO.IUS"));
    EXPECT_NE(read_text(home_ / "KEMO.RTS").find(command), std::string::npos);
    keys("'*'");

    ASSERT_TRUE(wait_for([&] { return has_row("EDITED-JOB-RAN"); })) << screen();
    ASSERT_TRUE(wait_for([&] { return !read_text(home_ / "ran-at").empty(); }));
    const time_t ran = std::stol(read_text(home_ / "ran-at"));
    EXPECT_GE(ran, due - 1) << "started before it was due";
    EXPECT_LE(ran, due + 3) << "started late";
}

TEST_F(ConsoleInTmux, DateDialogueWithEmptyAnswersKeepsTheClockAndGoesBackToTheMenu) {
    start_idle();
    open_menu();
    const time_t before = std::time(nullptr);
    keys("S");
    ASSERT_TRUE(wait_for([&] { return shows("Enter new date (mm-dd-yy):"); })) << screen();
    const time_t after = std::time(nullptr);
    // Below the box, at row 13.
    EXPECT_TRUE(row_starts(13, "Current date is " + format_time("%a %m-%d-%Y", before)) ||
                row_starts(13, "Current date is " + format_time("%a %m-%d-%Y", after)))
        << screen();

    // A date the calendar does not have is refused and asked for again.
    type("2-30-90");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("Invalid date") && count_of("Enter new date (mm-dd-yy):") == 2; }))
        << screen();
    keys("Enter");
    expect_dialogue_shows_the_host_time();
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE) && !shows("Current time is"); })) << screen();

    // Once more: the executive's clock still reads the host's.
    keys("S");
    ASSERT_TRUE(wait_for([&] { return shows("Enter new date (mm-dd-yy):"); })) << screen();
    keys("Enter");
    expect_dialogue_shows_the_host_time();
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE) && !shows("Current time is"); })) << screen();
    keys("'*'");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
}

TEST_F(ConsoleInTmux, BreakPromptOpensADosShellAndTheJobResumesAfterIt) {
    start_idle(job_line(1, start_in(1), "H:\\+/bin/sh -c \"echo JOB-STARTED; sleep 4; echo RESUMED-OK\""),
               "COMSPEC=/bin/sh SHELL=/bin/sh ENV=/dev/null PS1='kemo-sh> '");
    ASSERT_TRUE(wait_for([&] { return has_row("JOB-STARTED"); })) << screen();
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();

    keys("D");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, "kemo-sh> ") && !shows("JOB-STARTED"); })) << screen();
    type("echo SHELL-WORKS; pwd");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("SHELL-WORKS"); })) << screen();
    EXPECT_TRUE(has_row(home_.string())) << "the shell starts in the home directory\n" << screen();
    // The hotkey does nothing inside the prompt's shell.
    keys("C-]");
    type("exit");
    keys("Enter");

    // Back at the prompt, over the job's own screen; the job still waits.
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT) && has_row("JOB-STARTED"); })) << screen();
    EXPECT_FALSE(shows("SHELL-WORKS")) << screen();
    EXPECT_FALSE(shows("RESUMED-OK")) << screen();
    keys("R");
    ASSERT_TRUE(wait_for([&] { return has_row("RESUMED-OK"); })) << screen();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
}

}  // namespace
