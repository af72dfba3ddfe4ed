// The kemo program ended from outside while it waits at one of its own
// screens: the schedule editor, the log viewer, the help text, the date
// and time dialogue. Whether its terminal goes away (the tmux session or
// server killed) or SIGTERM comes, kemo is gone within five seconds and
// its instance is free for the next start. Also: a job whose program does
// not exist does not swallow the keys typed at the idle screen.
#include "tmux_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

constexpr char MENU_TITLE[] = "KEMO 0.90 Menu";
constexpr auto GONE_WITHIN = 5s;

enum class Way { KillSession, KillServer, SigTerm };

struct EndCase {
    const char* name;
    std::string menu_key;   // the choice in the menu
    std::string more_at;    // once this shows,
    std::string more_keys;  // these keys are typed
    std::string shows;      // the screen kemo then waits at
    Way way;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class KemoEndedAtItsScreens : public KemoInTmux, public ::testing::WithParamInterface<EndCase> {
protected:
    pid_t kemo_pid() {
        for (pid_t child : children_of(pane_pid_))
            if (read_text("/proc/" + std::to_string(child) + "/comm") == "kemo\n") return child;
        return 0;
    }
};

TEST_P(KemoEndedAtItsScreens, IsGoneWithinFiveSecondsAndItsInstanceIsFree) {
    const EndCase& c = GetParam();
    std::string log;
    for (int n = 1; n <= 60; ++n) log += "log line " + std::to_string(n) + "\r\n";
    std::ofstream(home_ / "KEMO.LOG", std::ios::binary) << log;
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const pid_t kemo = kemo_pid();
    ASSERT_GT(kemo, 0);
    keys("M");
    ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE); })) << screen();
    keys(c.menu_key);
    if (!c.more_keys.empty()) {
        ASSERT_TRUE(wait_for([&] { return shows(c.more_at); })) << screen();
        type(c.more_keys);
    }
    ASSERT_TRUE(wait_for([&] { return shows(c.shows); })) << screen();

    switch (c.way) {
    case Way::KillSession: tmux("kill-session -t 0"); break;
    case Way::KillServer: end_server(); break;
    case Way::SigTerm: ASSERT_EQ(::kill(kemo, SIGTERM), 0); break;
    }
    const bool gone = wait_for([&] { return !running(kemo); }, GONE_WITHIN);
    // Without its session it is no longer below the pane, where the
    // harness looks for what is left.
    if (!gone) ::kill(kemo, SIGKILL);
    EXPECT_TRUE(gone) << "kemo still runs";
    EXPECT_FALSE(fs::exists(home_ / "KEMO.TMP")) << "the editor's working copy is left";
    EXPECT_FALSE(fs::exists(home_ / "KEMO.IUS")) << "an abandoned edit became the schedule";
    if (c.way == Way::SigTerm) {
        ASSERT_TRUE(wait_for([&] { return exited(); })) << screen();
        EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    }

    // The same instance starts again at once.
    end_server();
    fs::remove(home_ / "exit-code");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
}

const char EDITOR_PROMPT[] = "Choice (#/A/M/N/P):";
const char HELP_FIRST_LINE[] = "KEMO 0.90 HELP";

INSTANTIATE_TEST_SUITE_P(
    Screens, KemoEndedAtItsScreens,
    ::testing::Values(EndCase{"EditorClosed", "E", "", "", EDITOR_PROMPT, Way::KillSession},
                      EndCase{"EditorTimeLineClosed", "E", EDITOR_PROMPT, "1\r", "1   __/__/____", Way::KillSession},
                      EndCase{"EditorServerKilled", "E", "", "", EDITOR_PROMPT, Way::KillServer},
                      EndCase{"EditorTerm", "E", "", "", EDITOR_PROMPT, Way::SigTerm},
                      EndCase{"LogViewerClosed", "V", "", "", "log line 60", Way::KillSession},
                      EndCase{"LogViewerTerm", "V", "", "", "log line 60", Way::SigTerm},
                      EndCase{"HelpClosed", "H", "", "", HELP_FIRST_LINE, Way::KillSession},
                      EndCase{"HelpTerm", "H", "", "", HELP_FIRST_LINE, Way::SigTerm},
                      EndCase{"DateDialogueClosed", "S", "", "", "Enter new date", Way::KillSession},
                      EndCase{"DateDialogueTerm", "S", "", "", "Enter new date", Way::SigTerm},
                      EndCase{"TimeQuestionClosed", "S", "Enter new date", "\r", "Enter new time", Way::KillSession}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// One job whose program does not exist is tried at every idle pass; the
// idle keys keep working all the while.
TEST_F(KemoInTmux, MenuKeyWorksEveryTimeWhileAJobKeepsFailingToStart) {
    const time_t due = std::time(nullptr) + 2;
    write_schedule(job_line(1, start_in(2), "H:\\+no-such-program-here"));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    // From its due second on the job is tried at every idle pass.
    ASSERT_TRUE(wait_for([&] { return std::time(nullptr) > due; }));
    for (int round = 1; round <= 10; ++round) {
        ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE) && !shows(MENU_TITLE); })) << screen();
        keys("M");
        ASSERT_TRUE(wait_for([&] { return shows(MENU_TITLE); }, 3s)) << "round " << round << ": the key was lost\n"
                                                                     << screen();
        keys("'*'");
    }
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE) && !shows(MENU_TITLE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
}

}  // namespace
