// The whole executive on the sim: started as a program with its command
// tail, it builds its schedule, installs its handlers, idles with its
// stripe, runs due jobs as guests, aborts overrunning ones and terminates
// with every vector restored.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/screen_save.h"
#include "base/state.h"
#include "platform/sim/sim_executive.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"
#include "core/start_up.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

// The PC timer ticks about 18.2 times a second, so 19 is a whole-tick upper bound for one second.
// Waits and upper limits built on it are never too short; lower limits use 18 instead.
constexpr uint32_t TICKS_PER_SECOND_ROUNDED_UP = 19;

using ExecutiveTest = test::SimExecutiveTest;

// The script polls while the executive runs: it takes the tick at which JOBHEAD first becomes
// non-zero as the release, and the guest takes the tick at which it starts. Equal ticks show that
// the idle pass starts a released job without waiting.
TEST_F(ExecutiveTest, JobDueInThreeSecondsStartsAtTheIdlePassAfterItsRelease) {
    struct Seen {
        bool ran = false;
        uint64_t at_tick = 0;
        std::string directory, name;
        uint8_t tail_count = 0;
    } seen;
    sim.install_guest("C:\\TOOLS\\PROG.EXE", [&](Guest& g) {
        seen.ran = true;
        seen.at_tick = sim.ticks();
        seen.directory = std::string(1, char('A' + g.dos().current_disk())) + ":\\" + g.dos().get_directory(0).value;
        seen.name = g.dos_path();
        seen.tail_count = g.machine().mem.read8(FarPtr(g.psp(), 0x80));
        g.dos().print("job output$");
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE /X /Y", "01/20/1990,09:00:03"));

    const uint64_t start = sim.ticks();
    uint64_t released_at = 0;
    std::optional<std::string> saved;
    CursorPos cursor;
    script = [&] {
        if (released_at == 0 && STATE.JOBHEAD != 0) released_at = sim.ticks();
        // The saved screen and the cursor must be read before "!" is typed, because termination
        // removes KEMO.VTS. Waiting for the stripe makes sure the executive is idle again after
        // the job.
        if (seen.ran && !typed && tb_test(TB_DRAWN)) {
            saved = sim.read_file("C:\\KEMO.VTS");
            cursor = CursorPos::from_word(VID_CURSOR);
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();

    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.at_tick, released_at);  // no tick between release and start
    // A start three seconds ahead must take at least 3 * 18 = 54 ticks and at most 4 * 19 = 76;
    // the spare second covers a run that begins partway through a clock second.
    EXPECT_GE(released_at - start, 3 * 18u);
    EXPECT_LE(released_at - start, 4 * TICKS_PER_SECOND_ROUNDED_UP);
    EXPECT_EQ(seen.directory, "C:\\TOOLS");
    EXPECT_EQ(seen.name, "PROG.EXE");
    EXPECT_EQ(seen.tail_count, 62);

    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), test::SCREEN_IMAGE_BYTES);
    // The job started on a cleared screen with the cursor on row 1.
    EXPECT_EQ(image_row(*saved, 1, 10), "job output");
    EXPECT_EQ(cursor, (CursorPos{2, 0}));
    EXPECT_EQ(end.exit_code, 0);
}

// Jobs 1 and 2 are due first and can never start, yet job 3 behind them still has to run. Removing
// KEMO.RTS after that leaves job 4 without its record when it comes due, and the executive is
// expected to turn to the menu.
TEST_F(ExecutiveTest, FailingJobsNeverStartAndAVanishedScheduleOpensTheMenu) {
    int good_runs = 0, bad_runs = 0;
    sim.install_guest("C:\\TOOLS\\GOOD.EXE", [&](Guest&) { ++good_runs; });
    sim.install_guest("C:\\TOOLS\\BAD.EXE", [&](Guest&) { ++bad_runs; });
    put_record(schedule, 1, record(1, "C:\\TOOLS\\BAD.EXE", "01/20/1990,09:00:01"));    // no "+": E0h
    put_record(schedule, 2, record(2, "C:\\NOWHERE+BAD.EXE", "01/20/1990,09:00:01"));  // E5h
    put_record(schedule, 3, record(3, "C:\\TOOLS+GOOD.EXE", "01/20/1990,09:00:02"));
    put_record(schedule, 4, record(4, "C:\\TOOLS+GOOD.EXE", "01/20/1990,09:00:06"));

    // The idle poll reads the shift state; the menu does not.
    int shift_reads = 0, reads_at_first_menu = -1;
    // The old INT 16h vector is kept so that the counting handler can jump on to it; without that
    // jump no key or shift state would reach the executive. Function 02h is the shift state
    // request.
    const FarPtr keyboard = sim.machine.vector(0x16);
    sim.machine.set_vector(0x16, sim.machine.add_code(0x9000, "shift reads", [&, keyboard](Regs& r) {
        if (r.ah() == 0x02) ++shift_reads;
        sim.machine.far_jump(keyboard, r);
    }));
    int menu_passes = 0;
    script = [&] {
        // Once job 3 has run, the compiled schedule goes away.
        if (good_runs == 1 && sim.read_file("C:\\KEMO.RTS")) std::filesystem::remove(sim.host_path("C:\\KEMO.RTS"));
    };
    // This hook only watches: it answers DOS_OK for every path, so no open is made to fail. It
    // counts menu passes and ends the run at the third.
    sim.faults().on_open = [&](const std::string& path, uint8_t access) {
        // The menu step puts the screen back with a read-only open.
        if (tb_test(TB_MENU) && access == 0x80 && path.find("KEMO.VTS") != std::string::npos) {
            if (++menu_passes == 1) reads_at_first_menu = shift_reads;
            if (menu_passes == 3) {
                EXPECT_EQ(shift_reads, reads_at_first_menu);  // no idle pass meanwhile
                // With TB_MENU cleared the executive can leave the menu, and the condition that is
                // always true then ends the run at the next chance.
                tb_clear(TB_MENU);
                terminate_when([] { return true; });
            }
        }
        return uint16_t(DOS_OK);
    };
    const ExecutiveEnd end = run();

    EXPECT_EQ(good_runs, 1);  // job 4 came due after the schedule had gone
    EXPECT_EQ(bad_runs, 0);
    EXPECT_EQ(menu_passes, 3);
    EXPECT_EQ(end.exit_code, 0);
}

// The boot file sets PATH and PROMPT but no COMSPEC. No key is typed and no end condition is set,
// so the executive has to end by itself; started is still true because the program did begin
// before it gave up.
TEST_F(ExecutiveTest, BootModeWithoutComspecInTheBootEnvironmentSaysSoAndEndsWithOne) {
    launch.tail = " bo";
    sim.write_file(home_file("KEMO.IBE"), "PATH=C:\\\r\nPROMPT=$P$G\r\n");
    const ExecutiveEnd end = run();
    EXPECT_TRUE(end.started);
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_TRUE(screen_shows("KEMO: the environment names no command interpreter")) << sim.row_text(1);
}

// The guest computes for 6 * 19 = 114 ticks against a limit of two seconds. went_on shows that
// computing is not cut short, while request_answered stays false because the create call never
// returns to the guest.
TEST_F(ExecutiveTest, OverrunningJobEndsAtItsNextDosRequest) {
    bool went_on = false, request_answered = false;
    uint8_t code = 0xFF;
    sim.install_guest("C:\\TOOLS\\LONG.EXE", [&](Guest& g) {
        g.compute(6 * TICKS_PER_SECOND_ROUNDED_UP);  // well past its 2 seconds
        went_on = true;
        g.dos().create("C:\\AFTER.TXT");
        request_answered = true;
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+LONG.EXE", "01/20/1990,09:00:01", "00000,00:00:02"));
    terminate_when([&] {
        // 0xFF marks a code not yet fetched. DOS hands out a program's return code once, so the
        // guard keeps later polls from asking again and overwriting it. The cast keeps the low
        // byte, the code itself.
        if (went_on && code == 0xFF) code = uint8_t(sim.api().return_code());
        return went_on;
    });
    run();

    EXPECT_TRUE(went_on);
    EXPECT_FALSE(request_answered);
    EXPECT_FALSE(sim.read_file("C:\\AFTER.TXT").has_value());  // the request was not carried out
    EXPECT_EQ(code, test::RUN_TIME_USED_CODE);
}

// The limit passes while INNER.EXE runs inside OUTER.EXE. The inner date request never returns,
// but exec returns to the outer program, whose own create must then succeed. That works only if
// the abort is used up by one program, which the final check of TB_ABORT confirms.
TEST_F(ExecutiveTest, OverrunEndsTheJobsInnerProgramAndTheJobGoesOn) {
    bool inner_went_on = false, inner_answered = false, outer_done = false;
    sim.install_guest("C:\\TOOLS\\INNER.EXE", [&](Guest& g) {
        g.compute(6 * TICKS_PER_SECOND_ROUNDED_UP);
        inner_went_on = true;
        g.dos().get_date();
        inner_answered = true;
    });
    sim.install_guest("C:\\TOOLS\\OUTER.EXE", [&](Guest& g) {
        g.exec("C:\\TOOLS\\INNER.EXE");
        const Result<uint16_t> file = g.dos().create("C:\\OUTER.TXT");
        if (file) g.dos().close(file.value);
        outer_done = true;
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+OUTER.EXE", "01/20/1990,09:00:01", "00000,00:00:02"));
    terminate_when([&] { return outer_done; });
    run();

    EXPECT_TRUE(inner_went_on);
    EXPECT_FALSE(inner_answered);
    EXPECT_TRUE(outer_done);
    EXPECT_TRUE(sim.read_file("C:\\OUTER.TXT").has_value());
    EXPECT_FALSE(tb_test(TB_ABORT));
}

TEST_F(ExecutiveTest, TerminateRestoresEveryVectorAndSaysGoodbye) {
    // The root program exists before the vectors are copied, so at_start is the state the
    // executive itself finds.
    sim.create_root_program(launch.env, "C:\\COMMAND.COM", "");
    const std::array<FarPtr, 256> at_start = vectors();
    // A screen file is planted here so that its absence after the run proves it was removed.
    sim.write_file("C:\\KEMO.VTS", std::string(test::SCREEN_IMAGE_BYTES, 'x'));
    int stripe_polls = 0;
    // Comparing vector 21h with its starting value matters: without it, an executive that never
    // installed a handler would pass the comparison of all 256 vectors at the end.
    terminate_when([&] {
        stripe_polls += tb_test(TB_DRAWN);
        // The handlers are in place while the executive idles.
        return stripe_polls == 3 && sim.machine.vector(0x21) != at_start[0x21];
    });
    const ExecutiveEnd end = run();

    EXPECT_TRUE(end.started);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_FALSE(sim.read_file("C:\\KEMO.VTS").has_value());
    const std::array<FarPtr, 256> at_end = vectors();
    for (int n = 0; n < 256; ++n) EXPECT_EQ(at_end[size_t(n)], at_start[size_t(n)]) << "vector " << n;
    EXPECT_TRUE(screen_shows("Interrupt vectors restored."));
    EXPECT_TRUE(screen_shows("Thank you for using KEMO."));
    EXPECT_TRUE(sim.sim_backend().faults.empty());
    EXPECT_TRUE(sim.machine.faults().empty());
}

}  // namespace
}  // namespace kemo
