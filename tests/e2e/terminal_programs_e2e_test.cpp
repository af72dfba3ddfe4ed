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

}  // namespace
