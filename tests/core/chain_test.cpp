// Programs that write vectors 21h, 1Bh and 1Ch directly, one after the
// other: the executive stays first, each program's handler is called exactly
// once per request, newest first, and no chain becomes circular.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/state.h"
#include "core/tick.h"
#include "tests/core/installed_core.h"
#include "supervisor/chains.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"

namespace kemo {
namespace {

using test::Hook;
using test::InstalledCore;

constexpr uint8_t DOS_VECTOR = 0x21;
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr uint8_t TICK_VECTOR = 0x1C;

// The later a program hooks, the earlier its handler is called, so the expected call order counts
// down: names(3, "D") gives D3, D2, D1.
std::vector<std::string> names(int count, const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = count; i >= 1; --i) out.push_back(prefix + std::to_string(i));
    return out;  // newest first
}

// How the writers come: each one put behind the executive before the next
// writes (a tick in between), or all of them writing before one tick.
struct Writers {
    int count;
    bool tick_between;
};

// Test names must be unique and alphanumeric, so Writers{2, false} becomes "2OneTick".
std::string writers_name(const ::testing::TestParamInfo<Writers>& info) {
    return std::to_string(info.param.count) + (info.param.tick_between ? "TickBetween" : "OneTick");
}

// The parameter sets how many programs write the vector and whether a tick passes after each. The
// tests drive it through nested_writers, where every writer is still running when the innermost
// one acts, or resident_writers, where each has already gone resident.
class ChainTest : public InstalledCore, public ::testing::WithParamInterface<Writers> {
protected:
    // Guest i hooks the vector directly and runs guest i + 1 inside itself;
    // the innermost one runs `innermost`. Each then goes resident or ends.
    void nested_writers(uint8_t vector, const std::string& prefix, bool stay_resident,
                        std::function<void(Guest&)> innermost) {
        const Writers w = GetParam();
        // The loop only installs the programs; nothing runs until the launch of number 1 below. By
        // then every path that exec will ask for exists.
        for (int i = w.count; i >= 1; --i) {
            const std::string path = "C:\\" + prefix + std::to_string(i) + ".COM";
            const bool last = i == w.count;
            // For the last guest this names a program that is not installed, but that guest takes
            // the `last` branch and does not use it.
            const std::string next = "C:\\" + prefix + std::to_string(i + 1) + ".COM";
            // The capture is by value because the guest runs after this pass of the loop, and its
            // path, next and last, are gone.
            sim.install_guest(path, [=, this](Guest& g) {
                g.dos().get_psp();
                hook_directly(g, vector, prefix + std::to_string(i));
                // The tick is what lets the executive get back in front. With Writers{3, true} it
                // happens after each of the three writes; with Writers{3, false} only the
                // innermost guest lets time pass, so one tick finds three handlers stacked up.
                if (w.tick_between || last) g.compute(1);
                // The outer guests are still waiting in exec here, so all the hooks are in place
                // while `innermost` runs.
                if (last) innermost(g);
                else EXPECT_TRUE(g.exec(next));
                // Guests go resident from the inside out, the innermost first, since each gets
                // here only when its child has returned.
                if (stay_resident) g.dos().keep_resident(0, 0x10);
            });
        }
        // A failed ASSERT leaves only this helper; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(LAUNCH_CHILD(("C:\\" + prefix + "1.COM").c_str(), PARAM_BLOCK));
    }

    // One after the other: each goes resident before the next starts.
    void resident_writers(uint8_t vector, const std::string& prefix) {
        const Writers w = GetParam();
        for (int i = 1; i <= w.count; ++i) {
            ASSERT_TRUE(launch("C:\\" + prefix + std::to_string(i) + ".COM", [=, this](Guest& g) {
                g.dos().get_psp();
                hook_directly(g, vector, prefix + std::to_string(i));
                if (w.tick_between) g.compute(1);
                g.dos().keep_resident(0, 0x10);
            }));
        }
        // Without tick_between none of the programs let a tick pass themselves, so this one makes
        // sure at least one follows the last write.
        sim.tick();
    }

    // Clears the call records but leaves the handlers installed. The counters previous_break_calls
    // and previous_tick_calls are not reset, so tests must compare those with an earlier value or
    // with the running total.
    void forget_calls() {
        call_order.clear();
        call_functions.clear();
        for (Hook& h : hooks) {
            h.calls = 0;
            h.functions.clear();
        }
    }
};

// --- the DOS vector --------------------------------------------------------------

TEST_P(ChainTest, DirectDosWritersEachSeeARequestOnceAfterTheExecutive) {
    const int count = GetParam().count;
    nested_writers(DOS_VECTOR, "D", true, [&](Guest&) {});
    EXPECT_TRUE(in_code_segment(m.vector(DOS_VECTOR)));
    // Each writer's keep-resident request adds one record and each retaking of the vector by a
    // tick adds another: three writers give 3 + 3 = 6 with ticks between and 3 + 1 = 4 with a
    // single tick.
    const int retakes = GetParam().tick_between ? count : 1;
    EXPECT_EQ(tsr_count(), count + retakes) << "recorded by the tick and by the keep-resident request";

    forget_calls();
    sim.api().get_date();
    EXPECT_EQ(order_of(0x62), names(count, "D")) << "the body ran once: one PSP request of its own";
    EXPECT_EQ(order_of(0x2A), names(count, "D"));
    // The order matters too: the executive asks for the PSP before it passes the date request on,
    // so each handler sees 62h and then 2Ah, once each. A circular chain would show repeats here.
    for (const Hook& h : hooks) EXPECT_EQ(h.functions, (std::vector<uint8_t>{0x62, 0x2A})) << h.name;
    EXPECT_EQ(dos_requests_for(0x2A).size(), 1u);
}

TEST_P(ChainTest, SequentialResidentDosWritersChainNewestFirst) {
    const int count = GetParam().count;
    resident_writers(DOS_VECTOR, "S");
    forget_calls();
    // Running a program may bring other DOS requests with it, so the checks below pick out 2Ch
    // alone.
    ASSERT_TRUE(launch("C:\\ASK.EXE", [](Guest& g) { g.dos().get_time(); }));
    EXPECT_EQ(order_of(0x2C), names(count, "S"));
    EXPECT_EQ(dos_requests_for(0x2C).size(), 1u);
}

// --- the break vector ---------------------------------------------------------

TEST_P(ChainTest, DirectBreakWritersEachSeeABreakOnceAfterTheExecutive) {
    const int count = GetParam().count;
    // Once a program has ended, breaks reach the handler of start time.
    ASSERT_TRUE(launch("C:\\FIRST.EXE", [](Guest&) {}));
    // These guests end instead of going resident, so the breaks have to be made inside the
    // innermost one, while every hook still belongs to a running program.
    nested_writers(BREAK_VECTOR, "B", false, [&](Guest& g) {
        EXPECT_TRUE(in_code_segment(m.vector(BREAK_VECTOR)));
        forget_calls();
        sim.ctrl_break();
        EXPECT_EQ(call_order, names(count, "B"));
        // One break passes through all the writers and comes out once at the handler that was
        // there before the executive.
        EXPECT_EQ(previous_break_calls, 1);

        // With Shift it is the executive's alone.
        forget_calls();
        sim.set_shift(SHIFT_LEFT);
        sim.ctrl_break();
        sim.set_shift(0);
        EXPECT_TRUE(call_order.empty());
        // Shift-Ctrl-Break only clears TB_CHILD; the prompt itself waits for the next DOS request,
        // and resuming from it sets the bit again.
        EXPECT_FALSE(tb_test(TB_CHILD));
        g.dos().get_psp();  // the break prompt, which resumes at once
        EXPECT_TRUE(tb_test(TB_CHILD));
    });
    // Still one after all guests have ended: the break with Shift did not reach the old handler
    // either.
    EXPECT_EQ(previous_break_calls, 1);
}

// --- the tick vector ------------------------------------------------------------

TEST_P(ChainTest, ResidentTickWritersEachSeeATickOnceAfterTheExecutive) {
    const int count = GetParam().count;
    nested_writers(TICK_VECTOR, "T", true, [](Guest&) {});
    EXPECT_TRUE(in_code_segment(m.vector(TICK_VECTOR)));

    forget_calls();
    // Ticks have already passed while the writers were installed, so only the difference counts.
    const int before = previous_tick_calls;
    // The countdown falls by one each time the executive's tick work runs. Entering it twice in
    // one tick would leave 8 instead of 9.
    STATE.TICK = 10;
    sim.tick();
    EXPECT_EQ(STATE.TICK, 9) << "the executive's tick work ran once";
    EXPECT_EQ(call_order, names(count, "T"));
    EXPECT_EQ(previous_tick_calls, before + 1);

    // The delay manager's tick goes no further than the executive.
    forget_calls();
    // From 1 the countdown runs out on this very tick.
    STATE.TICK = 1;
    sim.tick();
    EXPECT_TRUE(call_order.empty());
    EXPECT_EQ(previous_tick_calls, before + 1);
}

TEST_P(ChainTest, SequentialResidentTickWritersChainNewestFirst) {
    const int count = GetParam().count;
    resident_writers(TICK_VECTOR, "R");
    forget_calls();
    // Set only after the writers have run, because their ticks count it down as well; 10 keeps
    // this tick clear of the delay manager's.
    STATE.TICK = 10;
    sim.tick();
    EXPECT_EQ(STATE.TICK, 9);
    EXPECT_EQ(call_order, names(count, "R"));
}

// A single nested writer would run the same with tick_between false, as the last guest computes in
// either case.
INSTANTIATE_TEST_SUITE_P(Writers, ChainTest,
                         ::testing::Values(Writers{1, true}, Writers{2, true}, Writers{3, true}, Writers{2, false},
                                           Writers{3, false}),
                         writers_name);

// --- mixed and undone ------------------------------------------------------------

class ChainRepair : public InstalledCore {};

// One handler goes in through the DOS request and a later one straight into the vector. Both must
// see each request once, with the newer direct writer first.
TEST_F(ChainRepair, HandlerSetThroughDosStaysBehindALaterDirectWriter) {
    ASSERT_TRUE(launch("C:\\VIADOS.COM", [&](Guest& g) {
        hook_through_dos(g, DOS_VECTOR, "via dos");
        g.dos().keep_resident(0, 0x10);
    }));
    ASSERT_TRUE(launch("C:\\DIRECT.COM", [&](Guest& g) {
        g.dos().get_psp();
        hook_directly(g, DOS_VECTOR, "direct");
        g.compute(1);
        g.dos().keep_resident(0, 0x10);
    }));
    call_order.clear();
    call_functions.clear();
    sim.api().get_date();
    EXPECT_EQ(order_of(0x2A), (std::vector<std::string>{"direct", "via dos"}));
    EXPECT_EQ(order_of(0x62), (std::vector<std::string>{"direct", "via dos"}));
}

TEST_F(ChainRepair, BreakWriterThatPutsBackWhatItFoundLeavesTheChain) {
    ASSERT_TRUE(launch("C:\\FIRST.EXE", [](Guest&) {}));
    ASSERT_TRUE(launch("C:\\UNHOOK.EXE", [&](Guest& g) {
        Hook& h = hook_directly(g, BREAK_VECTOR, "unhook");
        // The tick puts the executive in front of the new handler, so the break below goes through
        // both.
        g.compute(1);
        sim.ctrl_break();
        EXPECT_EQ(h.calls, 1);
        // h.next is what the vector held when the hook went in. Writing it back drops the hook and
        // also whatever the executive has put in front of it since.
        g.machine().set_vector(BREAK_VECTOR, h.next);  // its own clean-up
        g.compute(1);
        // After the tick the vector is at the executive's first entry again, not at a further one
        // added for a writer that has gone.
        EXPECT_EQ(m.vector(BREAK_VECTOR), BREAK_ENTRIES.front());
        sim.ctrl_break();
        EXPECT_EQ(h.calls, 1);
        // One break came through the hook and one without it, and each reached the old handler
        // once.
        EXPECT_EQ(previous_break_calls, 2);
        sim.set_shift(SHIFT_RIGHT);
        sim.ctrl_break();
        sim.set_shift(0);
        EXPECT_FALSE(tb_test(TB_CHILD)) << "the executive sees Shift-Ctrl-Break again";
    }));
}

TEST_F(ChainRepair, DosWriterThatPutsBackWhatItFoundLeavesTheChainUnrecordedAgain) {
    ASSERT_TRUE(launch("C:\\UNHOOK.EXE", [&](Guest& g) {
        g.dos().get_psp();
        Hook& h = hook_directly(g, DOS_VECTOR, "unhook");
        g.compute(1);
        g.machine().set_vector(DOS_VECTOR, h.next);
        g.compute(1);
        EXPECT_EQ(m.vector(DOS_VECTOR), DOS_ENTRIES.front());
        // The one record is from the tick that found the hook; the tick after the clean-up adds
        // none.
        EXPECT_EQ(tsr_count(), 1);
        h.calls = 0;
        g.dos().get_date();
        EXPECT_EQ(h.calls, 0);
        g.dos().keep_resident(0, 0x10);
    }));
    sim.api().get_date();
    // One date request came from the guest and one from the line above, and neither reached DOS
    // twice.
    EXPECT_EQ(dos_requests_for(0x2A).size(), 2u);
}

}  // namespace
}  // namespace kemo
