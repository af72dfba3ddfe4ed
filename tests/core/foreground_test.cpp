// The foreground loop, with the whole executive running on the sim: the
// keys of the idle screen, the command interpreter and the jobs that wait
// for it, and the menu pass while no schedule is usable.
#include "core/foreground.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/screen_save.h"
#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

class ForegroundTest : public test::SimExecutiveTest {
protected:
    void SetUp() override {
        SimExecutiveTest::SetUp();
        sim.install_guest("C:\\COMMAND.COM", [this](Guest& g) {
            ++shell_runs;
            // Offset 80h of the PSP holds the length of the command tail, so 0 means the shell was
            // started without arguments.
            shell_tail_count = g.machine().mem.read8(FarPtr(g.psp(), 0x80));
            if (shell) shell(g);
        });
        sim.faults().on_open = [this](const std::string& path, uint8_t access) {
            if (access == 0x80 && path.find("KEMO.VTS") != std::string::npos) ++screen_loads;
            // The hook only watches; returning DOS_OK lets the open go ahead.
            return uint16_t(DOS_OK);
        };
    }

    int shell_runs = 0;
    // Starts at a value other than 0, so that a shell that did not run cannot pass for one with an
    // empty tail.
    uint8_t shell_tail_count = 0xFF;
    std::function<void(Guest&)> shell;
    int screen_loads = 0;
};

// JobStep stands for a key that brings up neither the menu nor the shell, and is checked by the
// absence of both.
enum class Action { Menu, Shell, JobStep };

struct KeyCase {
    bool stripe;  // Scroll Lock left on
    char key;
    Action action;
};

class IdleKeyTest : public ForegroundTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(IdleKeyTest, KeyActsAsFoldedWhileTheStripeIsRequested) {
    const KeyCase& c = GetParam();
    // The file is there from the start, so its absence at the end shows that "!" removed it.
    sim.write_file("C:\\KEMO.VTS", std::string(test::SCREEN_IMAGE_BYTES, ' '));
    bool menu = false;
    script = [&] {
        // The script is timed by the halt count: the shift state is settled at 2, the key comes at
        // 5 and the end at 40, which leaves the key's action time to show.
        const uint64_t h = sim.halts();
        if (h == 2 && !c.stripe) sim.set_shift(0);  // Quiet Mode
        if (h == 5) sim.type(std::string(1, c.key));
        // The menu waits with its box on the screen; "!" ends it there too.
        menu = menu || sim.row_text(1).find("KEMO 0.90 Menu") != std::string::npos;
        if (h == 40) sim.type("!");
    };
    const ExecutiveEnd end = run();

    EXPECT_EQ(end.exit_code, 0);
    EXPECT_FALSE(sim.read_file("C:\\KEMO.VTS").has_value());  // "!" deleted it
    EXPECT_EQ(menu, c.action == Action::Menu);
    EXPECT_EQ(shell_runs, c.action == Action::Shell ? 1 : 0);
    if (c.action == Action::Shell) {
        EXPECT_EQ(shell_tail_count, 0);
    }
}

// While the stripe is requested, m and d act like M and D. In Quiet Mode only the capitals work,
// and the small letters count as any other key.
INSTANTIATE_TEST_SUITE_P(Keys, IdleKeyTest,
                         ::testing::Values(KeyCase{true, 'm', Action::Menu}, KeyCase{true, 'M', Action::Menu},
                                           KeyCase{true, 'd', Action::Shell}, KeyCase{true, 'D', Action::Shell},
                                           KeyCase{true, 'x', Action::JobStep},
                                           KeyCase{false, 'm', Action::JobStep}, KeyCase{false, 'M', Action::Menu},
                                           KeyCase{false, 'd', Action::JobStep}, KeyCase{false, 'D', Action::Shell}),
                         [](const auto& info) {
                             // Setting bit 20h makes a letter small, so 'm' and 'M' both end in
                             // "m" and the lower_ or upper_ part keeps the names unique.
                             return std::string(info.param.stripe ? "Stripe_" : "Quiet_") +
                                    (info.param.key >= 'a' ? "lower_" : "upper_") + char(info.param.key | 0x20);
                         });

TEST_F(ForegroundTest, WithoutUsableScheduleTheMenuRunsWithoutIdling) {
    // The idle poll reads the shift state; the menu does not. The loop goes
    // from menu to menu without an idle pass (the menu itself halts while
    // it waits for a key).
    int shift_reads = 0;
    // The old handler is kept so that the counting one can jump on to it; without that the sim's
    // keyboard would stop answering.
    const FarPtr keyboard = sim.machine.vector(0x16);
    sim.machine.set_vector(0x16, sim.machine.add_code(0x9000, "shift reads", [&, keyboard](Regs& r) {
        if (r.ah() == 0x02) ++shift_reads;
        sim.machine.far_jump(keyboard, r);
    }));
    int reads_at_first_menu = -1;
    // This replaces the fixture's hook, so it has to count screen_loads itself.
    sim.faults().on_open = [&](const std::string& path, uint8_t access) {
        // The count goes up only when access and path match, since && stops before it otherwise.
        // The first load sets the mark that the third is compared with.
        if (access == 0x80 && path.find("KEMO.VTS") != std::string::npos && ++screen_loads == 1)
            reads_at_first_menu = shift_reads;
        if (access == 0x80 && path.find("KEMO.VTS") != std::string::npos && screen_loads == 3) {
            // Two whole menu passes lie between the first load and the third, and an idle poll in
            // either would have raised the count.
            EXPECT_EQ(shift_reads, reads_at_first_menu);
            EXPECT_TRUE(tb_test(TB_MENU));
            tb_clear(TB_MENU);  // what the editor does once a schedule exists
            terminate_when([] { return true; });
        }
        return uint16_t(DOS_OK);
    };
    const ExecutiveEnd end = run(false);
    EXPECT_EQ(screen_loads, 3);
    // Shows that the run did halt, so the unchanged count above does not come from a loop that
    // never waited.
    EXPECT_GT(sim.halts(), 0u);
    EXPECT_EQ(end.exit_code, 0);
}

TEST_F(ForegroundTest, JobReleasedDuringTheShellStartsAfterIt) {
    bool queued_while_shell_ran = false, job_ran = false, shell_over_when_job_ran = false;
    shell = [&](Guest& g) {
        // 95 ticks are a little over five seconds at about 18.2 ticks a second, long enough for
        // the job set for 09:00:02 to be released while the shell is still running.
        g.compute(5 * 19);
        queued_while_shell_ran = STATE.JOBHEAD != 0;
    };
    sim.install_guest("C:\\TOOLS\\JOB.EXE", [&](Guest&) {
        job_ran = true;
        // shell_runs goes up when the shell starts, so it alone would not show that the shell is
        // over. The other flag is set by the shell's last statement, after its wait.
        shell_over_when_job_ran = shell_runs == 1 && queued_while_shell_ran;
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+JOB.EXE", "01/20/1990,09:00:02"));
    bool typed_shell = false;
    script = [&] {
        if (!tb_test(TB_DRAWN) || typed) return;
        if (!typed_shell) {
            typed_shell = true;
            sim.type("D");
        } else if (job_ran) {
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();

    EXPECT_TRUE(queued_while_shell_ran);
    EXPECT_TRUE(job_ran);
    EXPECT_TRUE(shell_over_when_job_ran);
    EXPECT_EQ(end.exit_code, 0);
}

struct ShellScreenCase {
    const char* label;
    uint8_t mode_left;
    bool file_kept;
};

class ShellScreenTest : public ForegroundTest, public ::testing::WithParamInterface<ShellScreenCase> {};

TEST_P(ShellScreenTest, ScreenLeftByTheShellIsKeptOnlyInTextModes) {
    const ShellScreenCase& c = GetParam();
    // Filled with x, so that a file left over from before the shell would not match the expected
    // text.
    sim.write_file("C:\\KEMO.VTS", std::string(test::SCREEN_IMAGE_BYTES, 'x'));
    shell = [&](Guest& g) {
        g.dos().print("shell output$");
        // Mode 3 is not set again, because setting a mode clears the screen and would wipe the
        // text just printed.
        if (c.mode_left != 3) g.bios().set_mode(c.mode_left);
    };
    std::optional<std::string> file;
    CursorPos cursor;
    bool looked = false;
    script = [&] {
        if (sim.halts() == 3) sim.type("D");
        // File and cursor are taken on the first pass after the shell, before the "!" at halt 60,
        // which deletes the file.
        if (shell_runs == 1 && !looked) {
            looked = true;
            file = sim.read_file("C:\\KEMO.VTS");
            cursor = CursorPos::from_word(VID_CURSOR);
        }
        if (looked && sim.halts() == 60) sim.type("!");
    };
    run();
    ASSERT_TRUE(looked);
    EXPECT_EQ(file.has_value(), c.file_kept);
    if (c.file_kept) {
        EXPECT_EQ(image_row(*file, 0, 12), "shell output");
        // The cursor kept is not the place right after the twelve printed characters.
        EXPECT_EQ(cursor, (CursorPos{1, 0}));
    }
}

// Mode 3 is colour text; 4 and 12h are graphics modes, whose screen is not kept, and there the old
// file must be gone as well.
INSTANTIATE_TEST_SUITE_P(Modes, ShellScreenTest,
                         ::testing::Values(ShellScreenCase{"Text", 3, true}, ShellScreenCase{"Cga", 4, false},
                                           ShellScreenCase{"Vga", 0x12, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kemo
