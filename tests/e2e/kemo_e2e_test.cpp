// End-to-end tests of the kemo program in an 80x25 tmux window: the idle
// screen, the break prompt, termination and residency.
#include "tmux_harness.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

// The job's start is put off so that the idle stripe can be seen first; with too short a lead the
// job could take the screen before the first wait looks.
TEST_F(KemoInTmux, IdleStripeAndAJobsOutputThatStaysAfterTheJobEnds) {
    write_schedule(job_line(1, start_in(3), "H:\\+/bin/sh -c \"echo output of the job\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(wait_for([&] { return shows("output of the job"); })) << screen();
    // Once it has ended, its screen is saved and the stripe is back over it.
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "KEMO.VTS"); }));
    // Row 0 already held the stripe before the job, so this wait counts only after the one for
    // KEMO.VTS, which shows that the job is over.
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_TRUE(shows("output of the job")) << screen();
    // BEFORE-KEMO stands in row 0 of the terminal's own screen, as the terminate test below checks
    // after kemo has left.
    EXPECT_FALSE(shows("BEFORE-KEMO")) << "the full screen is not the terminal's own";
}

TEST_F(KemoInTmux, BreakPromptOverARunningJobResumesItAndAbortsIt) {
    // The shell writes rc only once the sleep is over, so the file's absence shows the job still
    // sleeping and its content gives the sleep's exit status.
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"echo job is running; sleep 60; echo $? > rc\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return shows("job is running"); })) << screen();

    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("R");
    // The prompt must be gone before the second break, or the next wait for it could match the old
    // one.
    ASSERT_TRUE(wait_for([&] { return !shows(PROMPT); })) << screen();
    EXPECT_FALSE(fs::exists(home_ / "rc"));  // resumed, still sleeping

    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("a");
    // The abort ends the job's innermost program, the sleep, with FEh.
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "rc") && !read_text(home_ / "rc").empty(); })) << screen();
    // FEh is 254. The wait above also asks for a non-empty file because the shell creates rc
    // before echo writes to it.
    EXPECT_EQ(read_text(home_ / "rc"), "254\n");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
}

TEST_F(KemoInTmux, TerminateGivesTheTerminalBackWithTheClosingMessagesAndExitCodeZero) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    ASSERT_TRUE(wait_for([&] { return shows("Thank you for using KEMO."); })) << screen();
    // The rows are read once, after the last message has shown, and the size check keeps r[4] in
    // range.
    const std::vector<std::string> r = rows();
    // The terminal's own screen is back, the messages as lines below it.
    ASSERT_GE(r.size(), 5u) << screen();
    EXPECT_EQ(r[0], "BEFORE-KEMO");
    EXPECT_EQ(r[1], "");
    EXPECT_EQ(r[2], "Interrupt vectors restored.");
    EXPECT_EQ(r[3], "");
    EXPECT_EQ(r[4], "Thank you for using KEMO.");
    EXPECT_FALSE(fs::exists(home_ / "KEMO.VTS"));
}

// The second copy gets a directory of its own, so the refusal cannot come from files shared with
// the first.
TEST_F(KemoInTmux, SecondCopyOfTheSameUserAndInstanceIsRefused) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const fs::path other = home_ / "other";
    fs::create_directory(other);
    // Its standard output is not a terminal: the message is an ordinary line.
    const std::string second = kemo_in(other, "", "</dev/null 2>&1");
    // Being refused counts as a normal end, with exit code 0.
    EXPECT_EQ(second, "\nKEMO 0.90 already running.\nexit 0\n");
    EXPECT_FALSE(fs::exists(other / "KEMO.RTS"));
    EXPECT_TRUE(row_starts(0, STRIPE)) << "the first copy runs on";
}

TEST_F(KemoInTmux, ARuntimeDirectoryOthersCanReachIsRefusedWithCodeOne) {
    write_schedule("");
    const fs::path run = home_ / "run-\xC3\xA9";  // named in UTF-8, and shown so
    fs::create_directory(run);
    // Setting the mode explicitly makes it independent of the umask: 0700 + 0040 + 0010 + 0004 +
    // 0001 = 0755, the value the message must name.
    fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const std::string said = output_of("cd " + quote(home_.string()) + " && XDG_RUNTIME_DIR=" + quote(run.string()) +
                                       " KEMO_INSTANCE=" + quote(instance_) + " " + quote(KEMO_BIN) +
                                       " </dev/null 2>&1; echo \"exit $?\"");
    EXPECT_EQ(said, "kemo: the runtime directory " + run.string() +
                        " cannot be used: its mode is 0755; only its owner may have access (mode 0700)\nexit 1\n");
    EXPECT_FALSE(fs::exists(home_ / "KEMO.RTS")) << "it ended before its schedule";
    EXPECT_TRUE(fs::is_empty(run));
}

TEST_F(KemoInTmux, HelpAndVersionPrintAndLeaveWithoutStarting) {
    for (const char* version : {" --version", " -V"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(output_of(quote(KEMO_BIN) + version), "kemo 0.90\n");
    }
    for (const char* option : {" --help", " -h"}) {
        SCOPED_TRACE(option);
        // Running inside home_ makes any file kemo drops in its working directory show up in the
        // final check, which is why this test writes no schedule.
        const std::string help =
            output_of("cd " + quote(home_.string()) + " && " + quote(KEMO_BIN) + option + "; echo \"exit $?\"");
        // rfind with position 0 matches only at the very start of the text.
        EXPECT_EQ(help.rfind("Usage: kemo [bo]\n", 0), 0u) << help;
        EXPECT_NE(help.find("exit 0"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
