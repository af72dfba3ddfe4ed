// Schedule reloads on the sim: a reload asked from outside while there is
// no usable schedule, one with nothing new, one made while a job runs (as
// the break prompt's menu makes it), and reloads every second that must
// not move the time base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/state.h"
#include "base/storage.h"
#include "schedule/schedule_reload.h"
#include "platform/machine.h"
#include "supervisor/launcher.h"
#include "tests/core/sim_executive_fixture.h"
#include "tests/schedule/schedule_records.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;
using test::time_part;
using Kind = Machine::Note::Kind;

constexpr uint32_t TICKS_PER_SECOND_ROUNDED_UP = 19;

class ReloadTest : public test::SimExecutiveTest {
protected:
    void SetUp() override {
        test::SimExecutiveTest::SetUp();
        sim.machine.set_note_hook([this](const Machine::Note& n) { notes.push_back(n); });
    }
    size_t count(Kind kind) const {
        size_t n = 0;
        for (const Machine::Note& note : notes) n += note.kind == kind;
        return n;
    }
    // A periodic job's record: start, run time allowed, period.
    static std::string periodic(int job, const std::string& command, const std::string& start,
                                const std::string& duration, const std::string& period) {
        return time_part(job, start, duration, period) + test::command_part(command);
    }
    std::vector<Machine::Note> notes;
};

TEST_F(ReloadTest, WithoutAUsableScheduleAReloadBuildsAtOnceAndTheMenuStopsOpening) {
    int runs = 0;
    sim.install_guest("C:\\TOOLS\\PROG.EXE", [&](Guest&) { ++runs; });
    bool asked = false;
    script = [&] {
        // The first build found no schedule: the menu opens on every pass.
        if (!asked && tb_test(TB_MENU)) {
            asked = true;
            sim.write_file(home_file("KEMO.IUS"), "1   01/20/1990,09:00:30 00000,00:10:00 00000,00:00:00 >"
                                                  "C:\\TOOLS+PROG.EXE\r\n");
            sim.machine.request_reload();
        }
        if (!typed && runs == 1 && tb_test(TB_DRAWN)) {
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run(false);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(count(Kind::ScheduleNotLoaded), 1u);
    EXPECT_EQ(count(Kind::ScheduleLoaded), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(tb_test(TB_MENU));
}

TEST_F(ReloadTest, APlainReloadWithNothingWaitingChangesNothingAndAForcedOneBuilds) {
    put_record(schedule, 1, periodic(1, "C:\\TOOLS+PROG.EXE", "01/20/1990,09:00:30", "00000,00:10:00",
                                     "00000,00:00:07"));
    std::vector<uint32_t> due_before, due_after;
    int stage = 0;
    auto due = [] { return STATE.DOSTIME - uint32_t(STATE.REMAIN) + STATE.JOB[STATE.DLYHEAD].DELAY; };
    script = [&] {
        if (!tb_test(TB_DRAWN)) return;
        if (stage == 0) {
            due_before.push_back(due());
            sim.machine.request_reload();
            stage = 1;
        } else if (stage == 1 && count(Kind::NothingToReload) == 1) {
            due_after.push_back(due());
            sim.machine.request_reload(true);
            stage = 2;
        } else if (stage == 2 && count(Kind::ScheduleLoaded) == 2) {
            due_after.push_back(due());
            stage = 3;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(stage, 3);
    EXPECT_EQ(count(Kind::NothingToReload), 1u);
    EXPECT_EQ(count(Kind::ScheduleLoaded), 2u);  // the start and the forced reload
    // The due instant stays where it was, through both.
    ASSERT_EQ(due_after.size(), 2u);
    EXPECT_EQ(due_after[0], due_before[0]);
    EXPECT_EQ(due_after[1], due_before[0]);
}

TEST_F(ReloadTest, AReloadWhileAJobRunsKeepsItQueuedAndKeepsAJobReleasedMeanwhile) {
    // Job 1 runs 12 s with a period of 10 s; job 2, once only, falls due
    // while job 1 runs. Halfway the menu's reload runs (as from the break
    // prompt).
    bool flag_after_reload = false;
    int runs1 = 0, runs2 = 0;
    uint8_t queued_at_end = 0xFF;
    sim.install_guest("C:\\TOOLS\\LONG.EXE", [&](Guest& g) {
        if (++runs1 > 1) return;
        g.compute(5 * TICKS_PER_SECOND_ROUNDED_UP);
        SELECT_PATH(HOME_DIR);
        SCHEDULE_RELOAD();
        flag_after_reload = (STATE.JOB[1].FLAGS.load() & JF_QUEUED) != 0;
        g.compute(7 * TICKS_PER_SECOND_ROUNDED_UP);
        queued_at_end = STATE.JOBHEAD;
    });
    sim.install_guest("C:\\TOOLS\\ONCE.EXE", [&](Guest&) { ++runs2; });
    put_record(schedule, 1, periodic(1, "C:\\TOOLS+LONG.EXE", "01/20/1990,09:00:01", "00000,00:01:00",
                                     "00000,00:00:10"));
    put_record(schedule, 2, record(2, "C:\\TOOLS+ONCE.EXE", "01/20/1990,09:00:03"));
    terminate_when([&] { return runs2 == 1; });
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(flag_after_reload);
    EXPECT_EQ(queued_at_end, 2);  // job 2 waits; job 1's start at 11 s was not queued
    EXPECT_EQ(runs2, 1);
}

TEST_F(ReloadTest, ReloadsEverySecondLoseNoDueStartOfATwoSecondJob) {
    int runs = 0;
    sim.install_guest("C:\\TOOLS\\PROG.EXE", [&](Guest&) { ++runs; });
    put_record(schedule, 1, periodic(1, "C:\\TOOLS+PROG.EXE", "01/20/1990,09:00:02", "00000,00:10:00",
                                     "00000,00:00:02"));
    uint64_t first = 0;
    uint32_t dostime_at_first = 0;
    script = [&] {
        if (first == 0 && runs == 1) {
            first = sim.ticks();
            dostime_at_first = STATE.DOSTIME;
        }
        if (first == 0) return;
        // A forced reload every 19 ticks for a minute of the time base.
        if ((sim.ticks() - first) % 19 == 0) sim.machine.request_reload(true);
        if (!typed && STATE.DOSTIME >= dostime_at_first + 60 && tb_test(TB_DRAWN)) {
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_GE(count(Kind::ScheduleLoaded), 55u);
    // 30 due seconds in the minute after the first start, the first
    // included; one may meet its start still queued.
    EXPECT_GE(runs, 30);
    EXPECT_LE(runs, 32);
}

TEST_F(ReloadTest, APlainReloadRefusesASourceWithASkippedJobLineAndAForcedOneBuildsIt) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE", "01/21/1990,09:00:00"));
    const std::string source =
        "; a comment is no job line\r\n"
        "2 01/21/1990,09:00:00 >C:\\TOOLS+PROG.EXE\r\n"
        "3 01/21/1990,09:x0:00 >C:\\TOOLS+PROG.EXE\r\n"  // rejected at the "x"
        "4 13/21/1990,09:00:00 >C:\\TOOLS+PROG.EXE\r\n";  // month 13: compiled, not scheduled
    int stage = 0;
    script = [&] {
        if (!tb_test(TB_DRAWN)) return;
        if (stage == 0) {
            sim.write_file(home_file("KEMO.IUS"), source);
            sim.machine.request_reload();
            stage = 1;
        } else if (stage == 1 && count(Kind::ReloadRefused) == 1) {
            sim.machine.request_reload(true);
            stage = 2;
        } else if (stage == 2 && count(Kind::ScheduleLoaded) == 2) {
            stage = 3;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    ASSERT_EQ(stage, 3);
    std::vector<Machine::Note> refused, built;
    for (const Machine::Note& n : notes) {
        if (n.kind == Kind::ReloadRefused) refused.push_back(n);
        if (n.kind == Kind::ScheduleLoaded) built.push_back(n);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value, 1);
    EXPECT_EQ(refused[0].lines,
              (std::vector<std::string>{"KEMO.IUS:3: skipped: job 3: time part rejected at column 17 on character 'x'"}));
    // The forced build: job 2 scheduled, the line and the record named.
    EXPECT_EQ(built[1].value, 1);
    EXPECT_EQ(built[1].lines,
              (std::vector<std::string>{"KEMO.IUS:3: skipped: job 3: time part rejected at column 17 on character 'x'",
                                        "KEMO.IUS: record 4 (job 4, line 4): not scheduled: month 13 above 12"}));
    EXPECT_TRUE(built[0].lines.empty());
}

}  // namespace
}  // namespace kemo
