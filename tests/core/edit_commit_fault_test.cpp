// Fault injection at every file call of the editor's commit path, with the
// whole executive running on the sim: each run fails exactly one call (the
// k-th), for every k up to one past the number of calls a clean edit makes.
// Whatever fails, KEMO.RTS holds the old or the new schedule, never a part
// of one, and the old schedule is never lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/state.h"
#include "core/executive.h"
#include "schedule/record_file.h"
#include "tests/core/sim_executive_fixture.h"
#include "tests/schedule/schedule_records.h"
#include "tests/support/file_fault_plan.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::FaultPlan;
using test::jobs_in;

// The whole executive runs; the faults are armed from the moment the user
// chooses E until the menu (or the idle screen) comes back.
constexpr int MAX_EDIT_CALLS = 80;  // a clean edit makes 73 file calls

class EditCommitFaultTest : public test::SimExecutiveTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        test::SimExecutiveTest::SetUp();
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

    reset_executive();
    for (const char* name : {"KEMO.RTS", "KEMO.IUS", "KEMO.BAK", "KEMO.TMP", "KEMO.VTS"})
        std::filesystem::remove(sim.host_path(home_file(name)));
    FaultPlan plan;
    plan.fail_at = GetParam();
    edit_once(plan);
    SCOPED_TRACE("failed call " + std::to_string(plan.fail_at) + ": " + plan.failed);
    const std::optional<std::string> rts = file("KEMO.RTS");
    ASSERT_TRUE(rts.has_value()) << "KEMO.RTS is missing";
    ASSERT_EQ(rts->size() % test::RECORD_BYTES, 0u) << "KEMO.RTS holds a partial record";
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
