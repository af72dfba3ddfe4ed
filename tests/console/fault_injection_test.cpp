// Fault injection at every file call of the schedule build and of the
// screen save: each run fails exactly one call (the k-th), for every k up
// to one past the number of calls a clean run makes. Whatever fails,
// KEMO.RTS holds the old or the new schedule, never a mix or a part of one,
// and the user's schedule source survives as KEMO.IUS, as KEMO.BAK, or
// compiled into KEMO.RTS. The editor's commit path, which needs the whole
// executive, is tests/core/edit_commit_fault_test.cpp.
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
#include "schedule/schedule_maker.h"
#include "tests/schedule/schedule_records.h"
#include "tests/schedule/schedule_test_support.h"
#include "tests/support/file_fault_plan.h"

namespace kemo {
namespace {

using test::FaultPlan;
using test::jobs_in;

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
        for (const char* name : {"KEMO.IUS", "KEMO.RTS", "KEMO.BAK", "KEMO.TMP"}) remove(name);
        sim.write_file("KEMO.RTS", old_compiled);
        sim.write_file("KEMO.IUS", NEW_SOURCE);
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
    const std::string new_compiled = file("KEMO.RTS").value_or("");
    ASSERT_EQ(jobs_in(new_compiled), (std::set<int>{1, 3}));
    ASSERT_GT(clean.calls, 5);

    for (int k = 1; k <= clean.calls + 1; ++k) {
        FaultPlan plan;
        plan.fail_at = k;
        build(plan);
        SCOPED_TRACE("failed call " + std::to_string(k) + ": " + plan.failed);
        const std::optional<std::string> rts = file("KEMO.RTS");
        ASSERT_TRUE(rts.has_value()) << "KEMO.RTS is missing";
        ASSERT_TRUE(rts == old_compiled || rts == new_compiled) << "KEMO.RTS is neither schedule";
        EXPECT_TRUE(rts == new_compiled || file("KEMO.IUS") == NEW_SOURCE || file("KEMO.BAK") == NEW_SOURCE)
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
        sim.write_file("KEMO.RTS", rts);
        sim.write_file("KEMO.IUS", ius);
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
        EXPECT_EQ(sim.read_file("KEMO.RTS"), rts);
        EXPECT_EQ(sim.read_file("KEMO.IUS"), ius);
    }
}

}  // namespace
}  // namespace kemo
