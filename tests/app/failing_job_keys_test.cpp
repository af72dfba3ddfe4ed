// A job whose program cannot be loaded is tried again at every idle pass.
// Those failed attempts must leave the idle screen alone: a key typed at
// the idle screen meanwhile is acted on, never thrown away.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

constexpr char STRIPE_START[] = "<< KEMO 0.90:  (D)OS  (M)enu  (!)Terminate";
constexpr char MENU_TITLE[] = "|     KEMO 0.90 Menu     |";
constexpr uint64_t ONE_SECOND = 19;  // ticks, rounded up

using FailingJobTest = test::SimExecutiveTest;

TEST_F(FailingJobTest, MenuKeyOpensTheMenuWithinASecondEveryTimeWhileTheJobKeepsFailing) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+MISSING.EXE", "01/20/1990,09:00:01"));
    int attempts = 0;
    sim.faults().on_open = [&](const std::string& path, uint8_t) {
        if (path.find("KEMO.RTS") != std::string::npos && STATE.RUNNING.load() != 0) ++attempts;
        return uint16_t(DOS_OK);
    };

    constexpr int ROUNDS = 12;
    int opened = 0;
    int attempts_at_key = 0;
    uint64_t typed_at = 0;
    bool in_menu = false;
    bool gave_up = false;
    uint64_t slowest = 0;
    std::string stripe_row;
    script = [&] {
        if (in_menu) {
            if (screen_shows(MENU_TITLE)) return;  // the menu waits for its key
            in_menu = false;
        }
        if (typed_at != 0) {
            if (screen_shows(MENU_TITLE)) {
                slowest = std::max(slowest, sim.ticks() - typed_at);
                ++opened;
                typed_at = 0;
                in_menu = true;
                sim.type(opened == ROUNDS ? "!" : "*");
            } else if (sim.ticks() - typed_at > 5 * ONE_SECOND) {
                gave_up = true;  // the key was lost
                typed_at = 0;
            }
            return;
        }
        if (gave_up) {
            // The job goes, so that "!" can end the run.
            STATE.CYCHEAD = STATE.CYCTAIL = STATE.JOBHEAD = STATE.JOBTAIL = STATE.DLYHEAD = 0;
            if (tb_test(TB_DRAWN)) sim.type("!");
            return;
        }
        // A few failed attempts since the last key, then the next one.
        if (attempts >= attempts_at_key + 3) {
            stripe_row = sim.row_text(0);
            attempts_at_key = attempts;
            typed_at = sim.ticks();
            sim.type("M");
        }
    };
    const ExecutiveEnd end = run();

    EXPECT_EQ(opened, ROUNDS) << "keys were lost after " << opened << " menus";
    EXPECT_LE(slowest, ONE_SECOND);
    EXPECT_GE(attempts, 3 * ROUNDS);
    EXPECT_EQ(stripe_row.rfind(STRIPE_START, 0), 0u) << "the failed attempts left the stripe up: " << stripe_row;
    EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
}  // namespace kemo
