// End-to-end tests of real terminal programs in kemo's "D" shell, in a tmux
// window: the input modes they set (application cursor keys, bracketed
// paste, mouse reports), the terminal modes after an abort, and Ctrl-Z.
#include <fstream>
#include <string>
#include <vector>

#include "tmux_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

constexpr char SHELL_PROMPT[] = "kemo-sh> ";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

class ProgramsInTmux : public KemoInTmux {
protected:
    // kemo at its idle screen, then its "D" shell: bash on a home of its
    // own, its prompt set before each prompt (over the system's bashrc).
    void open_shell() {
        fs::create_directories(home_ / "u");
        write_schedule("");
        start_kemo("", "COMSPEC=/bin/bash SHELL=/bin/bash HOME=" + quote((home_ / "u").string()) +
                           " PROMPT_COMMAND=" + quote(std::string("PS1='") + SHELL_PROMPT + "'") +
                           " TERM=xterm-256color");
        ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
        keys("D");
        ASSERT_TRUE(wait_for([&] { return last_row_is(SHELL_PROMPT); })) << screen();
    }

    // Types a command line and Enter.
    void run(const std::string& line) {
        type(line);
        keys("Enter");
    }

    // The last row that is not empty is text (capture-pane drops trailing
    // blanks, so a prompt's own one goes too).
    bool last_row_is(std::string text) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        const std::vector<std::string> r = rows();
        for (auto it = r.rbegin(); it != r.rend(); ++it) {
            if (it->empty()) continue;
            return *it == text;
        }
        return false;
    }

    bool has_row(const std::string& text) {
        for (const std::string& row : rows())
            if (row == text) return true;
        return false;
    }

    std::string tmux_format(const std::string& format) {
        std::string out = tmux("display-message -p -t 0 " + quote(format));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(ProgramsInTmux, ArrowsFollowTheApplicationCursorMode) {
    open_shell();
    run("printf '\\033[?1h'; cat -v");
    keys("Up");
    keys("Down");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("^[OA^[OB"); })) << screen();
    keys("C-c");
    ASSERT_TRUE(wait_for([&] { return last_row_is(SHELL_PROMPT); })) << screen();
    run("printf '\\033[?1l'; cat -v");
    keys("Up");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("^[[A"); })) << screen();
    keys("C-c");
    // tput smkx (what less, man and mc send) puts the user's terminal in
    // keypad mode; its cursor keys stay normal: kemo rewrites them.
    run("tput smkx");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{keypad_flag}") == "1"; })) << screen();
    EXPECT_EQ(tmux_format("#{keypad_cursor_flag}"), "0");
    run("tput rmkx");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{keypad_flag}") == "0"; })) << screen();
}

TEST_F(ProgramsInTmux, DownScrollsLessByOneLinePerKey) {
    {
        std::ofstream f(home_ / "lines.txt");
        for (int i = 1; i <= 100; ++i) f << "line " << i << "\n";
    }
    open_shell();
    run("less lines.txt");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, "line 1") && has_row("line 24"); })) << screen();
    keys("Down");
    ASSERT_TRUE(wait_for([&] { return rows().size() > 0 && rows()[0] == "line 2"; })) << screen();
    keys("Down");
    keys("Down");
    ASSERT_TRUE(wait_for([&] { return rows()[0] == "line 4" && has_row("line 27"); })) << screen();
    keys("Up");
    ASSERT_TRUE(wait_for([&] { return rows()[0] == "line 3"; })) << screen();
    keys("q");
    ASSERT_TRUE(wait_for([&] { return last_row_is(SHELL_PROMPT); })) << screen();
}

TEST_F(ProgramsInTmux, DialogMenuMovesWithDownAndReturnsTheChoice) {
    open_shell();
    run("dialog --menu Pick 12 40 3 a first b second c third 2>choice; echo \"exit=$?\"");
    ASSERT_TRUE(wait_for([&] { return shows("second") && shows("third"); })) << screen();
    keys("Down");
    keys("Down");
    keys("Up");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("exit=0"); })) << screen();
    EXPECT_EQ(read_text(home_ / "choice"), "b");
}

TEST_F(ProgramsInTmux, PasteReachesAProgramThatAskedBetweenBrackets) {
    open_shell();
    tmux("set-buffer -b kemo-test 'pasted text'");
    // Once READY shows, the mode has reached the user's terminal (the
    // output before it was read first).
    run("printf '\\033[?2004h'; echo READY; cat -v");
    ASSERT_TRUE(wait_for([&] { return has_row("READY"); })) << screen();
    tmux("paste-buffer -p -b kemo-test -t 0");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("^[[200~pasted text^[[201~"); })) << screen();
    keys("C-c");
    run("printf '\\033[?2004l'; echo READY-AGAIN; cat -v");
    ASSERT_TRUE(wait_for([&] { return has_row("READY-AGAIN"); })) << screen();
    tmux("paste-buffer -p -b kemo-test -t 0");
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("pasted text"); })) << screen();
    keys("C-c");
}

TEST_F(ProgramsInTmux, MouseModeHoldsWhileTheProgramHoldsTheConsole) {
    open_shell();
    EXPECT_EQ(tmux_format("#{mouse_any_flag}"), "0");
    run("printf '\\033[?1002h\\033[?1006h'");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{mouse_any_flag}") == "1"; })) << screen();
    EXPECT_EQ(tmux_format("#{mouse_sgr_flag}"), "1");
    // Not at the break prompt, again after R.
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{mouse_any_flag}") == "0"; })) << screen();
    keys("R");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{mouse_any_flag}") == "1"; })) << screen();
    run("printf '\\033[?1002l'");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{mouse_any_flag}") == "0"; })) << screen();
    // A click as the user's terminal reports it (SGR, column 10, row 5)
    // reaches a program in the X10 form it asked for.
    run("printf '\\033[?1006l\\033[?1000h'; echo CLICK-HERE; cat -v");
    ASSERT_TRUE(wait_for([&] { return has_row("CLICK-HERE") && tmux_format("#{mouse_any_flag}") == "1"; }));
    const std::string click = "1b 5b 3c 30 3b 31 30 3b 35 4d 1b 5b 3c 30 3b 31 30 3b 35 6d";  // ESC [ < 0;10;5 M, m
    tmux("send-keys -t 0 -H " + click);
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("^[[M *%^[[M#*%"); })) << screen();
    keys("C-c");
    run("printf '\\033[?1000l'");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{mouse_any_flag}") == "0"; })) << screen();
    // A program the abort ends takes its mode with it.
    run("printf '\\033[?1000h'; sleep 600");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{mouse_any_flag}") == "1"; })) << screen();
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("A");
    ASSERT_TRUE(wait_for([&] { return last_row_is(SHELL_PROMPT); })) << screen();
    EXPECT_EQ(tmux_format("#{mouse_any_flag}"), "0");
    // And the shell's end, at the idle screen.
    run("printf '\\033[?1000h'; exit");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_EQ(tmux_format("#{mouse_any_flag}"), "0");
}

TEST_F(ProgramsInTmux, AbortOverARawModeProgramGivesTheShellItsModesBack) {
    open_shell();
    run("/usr/bin/python3 -c 'import sys, time, tty; tty.setraw(0); print(\"RAW-NOW\", end=\"\", flush=True); "
        "time.sleep(600)'");
    ASSERT_TRUE(wait_for([&] { return shows("RAW-NOW"); })) << screen();
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("A");
    ASSERT_TRUE(wait_for([&] { return last_row_is(SHELL_PROMPT); })) << screen();
    run("stty -a | tr ' ' '\\n' | grep -xE -- '-?(echo|icanon|icrnl|onlcr|isig)' | tr '\\n' ' '; echo");
    ASSERT_TRUE(wait_for([&] { return has_row("icrnl onlcr isig icanon echo"); })) << screen();
}

TEST_F(ProgramsInTmux, CtrlZStopsTheShellsProgramAndFgResumesIt) {
    open_shell();
    run("sleep 600");
    ASSERT_TRUE(wait_for([&] { return has_row(std::string(SHELL_PROMPT) + "sleep 600"); })) << screen();
    keys("C-z");
    ASSERT_TRUE(wait_for([&] { return has_row("[1]+  Stopped                 sleep 600"); })) << screen();
    run("fg");
    ASSERT_TRUE(wait_for([&] { return last_row_is("sleep 600"); })) << screen();
    keys("C-c");
    ASSERT_TRUE(wait_for([&] { return last_row_is(SHELL_PROMPT); })) << screen();
    run("stty -a | grep -o 'susp = [^;]*'");
    ASSERT_TRUE(wait_for([&] { return has_row("susp = ^Z"); })) << screen();
}

TEST_F(ProgramsInTmux, AScheduledJobHasNoSuspendCharacter) {
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"stty -a | grep -o 'susp = [^;]*' > susp.txt\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "susp.txt") && !read_text(home_ / "susp.txt").empty(); }));
    EXPECT_EQ(read_text(home_ / "susp.txt"), "susp = <undef>\n");
}

TEST_F(ProgramsInTmux, AHugePasteAtTheIdleScreenLeavesKemoSmall) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const pid_t kemo = [&] {
        std::vector<pid_t> all;
        add_descendants(pane_pid_, all);
        for (pid_t p : all)
            if (read_text("/proc/" + std::to_string(p) + "/comm") == "kemo\n") return p;
        return pid_t(0);
    }();
    ASSERT_GT(kemo, 0);
    auto kib = [&](const std::string& field) {
        const std::string status = read_text("/proc/" + std::to_string(kemo) + "/status");
        const size_t at = status.find(field + ":");
        return at == std::string::npos ? -1L : std::atol(status.c_str() + at + field.size() + 1);
    };
    const long before = kib("VmRSS");
    // 4 MB of letters that choose nothing at the idle screen.
    {
        std::ofstream f(home_ / "paste.txt");
        const std::string line(1023, 'x');
        for (int i = 0; i < 4 * 1024; ++i) f << line << '\n';
    }
    tmux("load-buffer -b big " + quote((home_ / "paste.txt").string()));
    tmux("paste-buffer -b big -t 0");
    // "!" is typed until it is taken (keys past the buffer's room are
    // dropped, and the keys waiting are read one by one at full speed); the
    // peak is read until kemo has gone.
    long peak = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            if (const long v = kib("VmHWM"); v >= 0) peak = v;
            if (row_starts(0, STRIPE)) keys("!");
            return exited();
        }))
        << "the keys waiting are not read at once: \"!\" comes too late\n" << screen();
    // What it held at the most: nowhere near the 8 MB of key words (a
    // sanitizer's own bookkeeping of freed memory would hide it).
    if (!ADDRESS_SANITIZER) {
        ASSERT_GT(peak, 0);
        EXPECT_LT(peak - before, 4 * 1024) << "kB";
    }
}

TEST_F(ProgramsInTmux, WindowTitleIsTheProgramsWhileItHoldsTheConsole) {
    open_shell();
    const std::string before = tmux_format("#{pane_title}");
    ASSERT_NE(before, "title of the program");
    run("printf '\\033]2;title of the program\\007'");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{pane_title}") == "title of the program"; })) << before;
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{pane_title}") == before; })) << tmux_format("#{pane_title}");
    keys("R");
    ASSERT_TRUE(wait_for([&] { return tmux_format("#{pane_title}") == "title of the program"; }));
    run("exit");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_EQ(tmux_format("#{pane_title}"), before);
}

TEST_F(ProgramsInTmux, AMultiLinePasteIntoBashWaitsForEnter) {
    open_shell();
    // bash's line editor asks for bracketed paste: the lines arrive as one
    // paste and run together once Enter is pressed, not one by one.
    tmux("set-buffer -b lines 'echo FIRST-LINE\necho SECOND-LINE\n'");
    tmux("paste-buffer -p -b lines -t 0");
    ASSERT_TRUE(wait_for([&] { return shows("echo SECOND-LINE"); })) << screen();
    EXPECT_FALSE(has_row("FIRST-LINE")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for([&] { return has_row("FIRST-LINE") && has_row("SECOND-LINE"); })) << screen();
}

TEST_F(ProgramsInTmux, TheRunTimeEndingARawModeProgramLeavesTheScriptItsModes) {
    {
        std::ofstream f(home_ / "raw.sh");
        f << "#!/bin/sh\n"
             "/usr/bin/python3 -c 'import time, tty; tty.setraw(0); time.sleep(60)'\n"
             "stty -a | tr ' ' '\\n' | grep -xE -- '-?(echo|icanon|icrnl|onlcr|isig)' | tr '\\n' ' ' > modes.txt\n";
    }
    fs::permissions(home_ / "raw.sh", fs::perms::owner_all);
    // Run time 3 s: the python program is ended, the script goes on.
    write_schedule("1   " + start_in(2) + " 00000,00:00:03 00000,00:00:00      >H:\\+raw.sh\r\n");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "modes.txt") && !read_text(home_ / "modes.txt").empty(); }))
        << screen();
    EXPECT_EQ(read_text(home_ / "modes.txt"), "icrnl onlcr isig icanon echo ");
}

}  // namespace
