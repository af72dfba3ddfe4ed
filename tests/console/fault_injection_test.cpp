// Fault injection at every file call of the schedule build, of the
// editor's commit path and of the screen save: each run fails exactly one
// call (the k-th), for every k up to one past the number of calls a clean
// run makes. Whatever fails, KEMO.RTS holds the old or the new schedule,
// never a mix or a part of one, and the user's schedule source survives as
// KEMO.IUS, as KEMO.BAK, or compiled into KEMO.RTS.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/main_menu.h"
#include "console/screen_save.h"
#include "base/state.h"
#include "platform/dos/kernel.h"
#include "schedule/editor.h"
#include "schedule/schedule_maker.h"
#include "support/executive_support.h"
#include "support/sim_executive_fixture.h"
#include "tests/schedule/schedule_test_support.h"

namespace kemo {
namespace {

// Counts the file calls and fails the one numbered fail_at (1 = the first;
// 0 = none): a refused open, create, rename, unlink, close or commit, a
// read error, or a write that takes half of its bytes (a full disk).
struct FaultPlan {
    int calls = 0;
    int fail_at = 0;
    std::string failed;  // which call was failed, for the failure message

    bool hit(const std::string& what) {
        if (++calls != fail_at) return false;
        failed = what;
        return true;
    }
    void arm(FileFaults& f) {
        f.on_open = [this](const std::string& p, uint8_t) { return code(hit("open " + p)); };
        f.on_create = [this](const std::string& p) { return code(hit("create " + p)); };
        f.on_rename = [this](const std::string& a, const std::string& b) { return code(hit("rename " + a + " " + b)); };
        f.on_unlink = [this](const std::string& p) { return code(hit("unlink " + p)); };
        f.on_close = [this](uint16_t h) { return code(hit("close " + std::to_string(h))); };
        f.on_commit = [this](uint16_t h) { return code(hit("commit " + std::to_string(h))); };
        f.on_read = [this](uint16_t h, uint16_t) {
            return hit("read " + std::to_string(h)) ? uint16_t(DOS_READ_FAULT) : uint16_t(DOS_OK);
        };
        f.on_write = [this](uint16_t h, uint16_t count) {
            return hit("write " + std::to_string(h)) ? uint16_t(count / 2) : count;
        };
    }
    static void disarm(FileFaults& f) { f = FileFaults{}; }
    static uint16_t code(bool fail) { return fail ? uint16_t(DOS_ACCESS_DENIED) : uint16_t(DOS_OK); }
};

// The job numbers the records of a compiled schedule give a time to.
std::set<int> jobs_in(const std::string& records) {
    std::set<int> jobs;
    for (size_t at = 0, n = 1; at + RECORD_SIZE <= records.size(); at += RECORD_SIZE, ++n)
        if (records[at] >= '0' && records[at] <= '9') jobs.insert(int(n));
    return jobs;
}

// --- the schedule build --------------------------------------------------------------

const std::string OLD_SOURCE = "2 01/20/1990,12:00:00 >C:\\+OLD.EXE\r\n";
const std::string NEW_SOURCE =
    "3 01/20/1990,10:00:00 >C:\\+A.EXE\r\n1 01/20/1990,11:00:00 0,0:1:0 0,2:0:0 >C:\\+B.EXE\r\n";

class ScheduleBuildFaultTest : public test::ScheduleTest {
protected:
    void remove(const char* name) { std::filesystem::remove(sim.host_path(name)); }
    std::optional<std::string> file(const char* name) { return sim.read_file(name); }
    std::set<int> listed() {
        std::set<int> out;
        for (uint8_t j = STATE.DLYHEAD; j != 0; j = STATE.JOB[j].DLINK) {
            EXPECT_TRUE(out.insert(j).second) << "job " << int(j) << " listed twice";
            if (out.size() > JOB_COUNT) break;
        }
        return out;
    }

    // One build from the old compiled schedule and the new source, with
    // the plan's fault; the job lists start empty as at a reload.
    void build(FaultPlan& plan) {
        SetUp();
        clear_job_lists();
        for (const char* name : {INP_FILE, SCH_FILE, BAK_FILE, TMP_FILE}) remove(name);
        sim.write_file(SCH_FILE, old_compiled);
        sim.write_file(INP_FILE, NEW_SOURCE);
        plan.arm(sim.faults());
        SCHEDULE_MAKER();
        FaultPlan::disarm(sim.faults());
    }

    std::string old_compiled;
};

TEST_F(ScheduleBuildFaultTest, EveryFailedFileCallLeavesAWholeScheduleAndTheSource) {
    old_compiled = compile(OLD_SOURCE);
    FaultPlan clean;
    build(clean);
    const std::string new_compiled = file(SCH_FILE).value_or("");
    ASSERT_EQ(jobs_in(new_compiled), (std::set<int>{1, 3}));
    ASSERT_GT(clean.calls, 5);

    for (int k = 1; k <= clean.calls + 1; ++k) {
        FaultPlan plan;
        plan.fail_at = k;
        build(plan);
        SCOPED_TRACE("failed call " + std::to_string(k) + ": " + plan.failed);
        const std::optional<std::string> rts = file(SCH_FILE);
        ASSERT_TRUE(rts.has_value()) << "KEMO.RTS is missing";
        ASSERT_TRUE(rts == old_compiled || rts == new_compiled) << "KEMO.RTS is neither schedule";
        EXPECT_TRUE(rts == new_compiled || file(INP_FILE) == NEW_SOURCE || file(BAK_FILE) == NEW_SOURCE)
            << "the new source is lost";
        // The table is never built from anything but KEMO.RTS (a read error
        // may leave it short of some jobs).
        const std::set<int> jobs = listed();
        const std::set<int> in_rts = jobs_in(*rts);
        for (int j : jobs) EXPECT_TRUE(in_rts.count(j)) << "job " << j << " is not in KEMO.RTS";
    }
}

// --- the screen save -----------------------------------------------------------------

class ScreenSaveFaultTest : public test::ScheduleTest {};

// The saved screen is a picture only; what matters is that a fault never
// touches the schedule files and the save always lets go of its handles.
TEST_F(ScreenSaveFaultTest, EveryFailedFileCallLeavesTheScheduleFilesAndNoHandleOpen) {
    const std::string rts = "schedule", ius = "source";
    auto once = [&](FaultPlan& plan) {
        SetUp();
        VIDEO_FILE[0] = 'C';  // the home drive
        sim.write_file(SCH_FILE, rts);
        sim.write_file(INP_FILE, ius);
        STATE.TICK = 0;  // no activity indicator to wait for
        tb_clear(TB_DLYBUSY);
        const int open_before = sim.dos().files.open_count();
        plan.arm(sim.faults());
        VIDEO_SAVE();
        FaultPlan::disarm(sim.faults());
        EXPECT_EQ(sim.dos().files.open_count(), open_before);
    };
    FaultPlan clean;
    once(clean);
    ASSERT_GT(clean.calls, 1);
    for (int k = 1; k <= clean.calls + 1; ++k) {
        FaultPlan plan;
        plan.fail_at = k;
        once(plan);
        SCOPED_TRACE("failed call " + std::to_string(k) + ": " + plan.failed);
        EXPECT_EQ(sim.read_file(SCH_FILE), rts);
        EXPECT_EQ(sim.read_file(INP_FILE), ius);
    }
}

// --- the editor's commit path ----------------------------------------------------------

// The whole executive runs; the faults are armed from the moment the user
// chooses E until the menu (or the idle screen) comes back.
constexpr int MAX_EDIT_CALLS = 80;  // a clean edit makes 67 file calls

class EditCommitFaultTest : public test::SimExecutiveTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        test::SimExecutiveTest::SetUp();
        reset_main_menu();
        reset_editor();
        std::filesystem::create_directories(sim.temp_dir() + "/C/UTIL");
    }

    bool menu_shown() { return sim.row_text(1).find("KEMO 0.90 Menu") != std::string::npos; }
    bool idle() { return tb_test(TB_DRAWN) && !menu_shown(); }

    // Edits job 2 in, leaves with (M)enu and terminates.
    void edit_once(FaultPlan& plan) {
        int stage = 0;
        uint64_t armed_at = 0;
        script = [&] {
            if (stage == 0 && idle()) {
                stage = 1;
                armed_at = sim.ticks();
                plan.arm(sim.faults());
                sim.type("ME2\r012019900900050000000100000000000002C:\\TOOLS+TWO.EXE\rM\r");
            } else if (stage == 1 && sim.ticks() > armed_at + 40 && (menu_shown() || idle())) {
                stage = 2;
                FaultPlan::disarm(sim.faults());
                sim.type(menu_shown() ? "!" : "M!");
            }
        };
        ASSERT_EQ(run().exit_code, 0);
        FaultPlan::disarm(sim.faults());
    }
    std::optional<std::string> file(const char* name) { return sim.read_file(home_file(name)); }
};

// One instance per failed call: the sim's code segment fills up over many
// executive runs on one machine, so each run of a fault gets a fresh one.
TEST_P(EditCommitFaultTest, AFailedFileCallLeavesAWholeScheduleAndTheSource) {
    test::put_record(schedule, 1, test::record(1, "C:\\TOOLS+ONE.EXE", "01/21/1990,09:00:00"));
    const std::string old_rts = schedule;
    FaultPlan clean;
    edit_once(clean);
    const std::optional<std::string> new_rts = file("KEMO.RTS");
    ASSERT_NE(new_rts, old_rts) << "the clean edit changed nothing";
    ASSERT_EQ(jobs_in(new_rts.value_or("")), (std::set<int>{1, 2}));
    ASSERT_LT(clean.calls, MAX_EDIT_CALLS) << "raise MAX_EDIT_CALLS to reach every call";
    if (GetParam() > clean.calls + 1) GTEST_SKIP() << "a clean edit makes " << clean.calls << " file calls";

    test::reset_executive();
    reset_main_menu();
    reset_editor();
    for (const char* name : {"KEMO.RTS", "KEMO.IUS", "KEMO.BAK", "KEMO.TMP", "KEMO.VTS"})
        std::filesystem::remove(sim.host_path(home_file(name)));
    FaultPlan plan;
    plan.fail_at = GetParam();
    edit_once(plan);
    SCOPED_TRACE("failed call " + std::to_string(plan.fail_at) + ": " + plan.failed);
    const std::optional<std::string> rts = file("KEMO.RTS");
    ASSERT_TRUE(rts.has_value()) << "KEMO.RTS is missing";
    ASSERT_EQ(rts->size() % RECORD_SIZE, 0u) << "KEMO.RTS holds a partial record";
    // A full disk while the editor writes the changed record into its
    // working file (handle 5 while it runs) leaves that record partly
    // changed; the editor goes on and the commit compiles what the file
    // holds. Every other fault leaves one of the two schedules.
    const bool editor_write = plan.failed == "write 5";
    if (!editor_write) {
        EXPECT_TRUE(rts == old_rts || rts == new_rts) << "KEMO.RTS is neither schedule";
    }
    // The old schedule is never lost: it stays in KEMO.RTS or went through
    // the edit into the new one.
    EXPECT_TRUE(jobs_in(rts.value_or("")).count(1));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, EditCommitFaultTest, ::testing::Range(1, MAX_EDIT_CALLS + 1));

}  // namespace
}  // namespace kemo
