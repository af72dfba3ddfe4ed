// The DOS service interceptor with the whole executive installed, where the
// real tick body runs the delay manager and watches vector 21h: a job's run
// time used up ends the program at its next request, and a program that
// writes vector 21h itself is recorded. The rest of the interceptor is
// tests/supervisor/interceptor_test.cpp.
#include "supervisor/interceptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/state.h"
#include "tests/core/installed_core.h"
#include "tests/supervisor/interceptor_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using InterceptorWithTickTest = test::WithWholeExecutive<test::InterceptorTest>;

// --- the gate ---------------------------------------------------------------

struct AbortCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // only characters that GoogleTest accepts there.
    const char* name;
    // Called inside the running guest once the abort flag is already set; it must make a DOS
    // request, since the test expects control not to come back from it.
    std::function<void(Guest&)> request;
};

class RunTimeAbortWithTick : public InterceptorWithTickTest, public ::testing::WithParamInterface<AbortCase> {};

// The flag alone stops nothing: the program computes on with TB_ABORT set, and its next request
// ends it before `answered` is reached. The flag must be clear afterwards, or it would still be
// pending for a later program.
TEST_P(RunTimeAbortWithTick, NextRequestOfAnyKindEndsTheProgramWithF0) {
    run_time_used_up_at_next_step();
    bool computed_on = false, answered = false;
    // Read before the launch so that the SetVector case, which asks for 1234:0000, can be shown to
    // have changed nothing.
    const FarPtr vector_60 = m.vector(0x60);
    ASSERT_TRUE(launch("C:\\LONGJOB.EXE", [&](Guest& g) {
        g.compute(3 * 19);
        computed_on = true;  // no DOS request: the program goes on
        EXPECT_TRUE(tb_test(TB_ABORT));
        GetParam().request(g);
        answered = true;
    }));
    EXPECT_TRUE(computed_on);
    EXPECT_FALSE(answered);
    // In the TerminateWithOwnCode case this also shows that the program's own code 5 is replaced.
    EXPECT_EQ(return_word(), test::RUN_TIME_USED_CODE);
    EXPECT_FALSE(tb_test(TB_ABORT));
    EXPECT_FALSE(sim.read_file("C:\\MADE.TXT")) << "the request is not carried out";
    EXPECT_EQ(m.vector(0x60), vector_60);
    EXPECT_EQ(tsr_count(), 0);
}

// Create, SetVector, TerminateWithOwnCode and KeepResident would each leave a trace that the test
// body checks; GetDate leaves none and rests on `answered` and the return word.
INSTANTIATE_TEST_SUITE_P(
    Requests, RunTimeAbortWithTick,
    ::testing::Values(AbortCase{"Create", [](Guest& g) { g.dos().create("C:\\MADE.TXT"); }},
                      AbortCase{"GetDate", [](Guest& g) { g.dos().get_date(); }},
                      AbortCase{"SetVector", [](Guest& g) { g.dos().set_vector(0x60, FarPtr(0x1234, 0)); }},
                      AbortCase{"TerminateWithOwnCode", [](Guest& g) { g.dos().terminate(5); }},
                      AbortCase{"KeepResident", [](Guest& g) { g.dos().keep_resident(0, 0x10); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Ending INNER.EXE must use up the abort. If the flag outlived it, the shell's next request would
// end the shell too, and neither OUTER.TXT nor the code 3 would appear.
TEST_F(InterceptorWithTickTest, AbortEndsTheInnermostProgramAndTheJobGoesOn) {
    run_time_used_up_at_next_step();
    sim.install_guest("C:\\INNER.EXE", [](Guest& g) {
        g.compute(3 * 19);
        g.dos().create("C:\\INNER.TXT");
    });
    uint16_t inner_end = 0;
    ASSERT_TRUE(launch("C:\\SHELL.EXE", [&](Guest& g) {
        EXPECT_TRUE(g.exec("C:\\INNER.EXE"));
        inner_end = g.dos().return_code();
        g.dos().create("C:\\OUTER.TXT");
        g.dos().terminate(3);
    }));
    EXPECT_EQ(inner_end, test::RUN_TIME_USED_CODE);
    EXPECT_FALSE(sim.read_file("C:\\INNER.TXT"));
    EXPECT_TRUE(sim.read_file("C:\\OUTER.TXT"));
    EXPECT_EQ(return_word(), 3);
}

// Two reasons to end the program meet here, the used-up run time and the break, and the break's
// code must win over RUN_TIME_USED_CODE.
TEST_F(InterceptorWithTickTest, AbortPendingWhenThePromptClosesEndsTheProgramWithFE) {
    run_time_used_up_at_next_step();
    ASSERT_TRUE(launch("C:\\LONGJOB.EXE", [&](Guest& g) {
        g.compute(3 * 19);
        sim.set_shift(SHIFT_RIGHT);
        sim.ctrl_break();
        // Shift is held only while the break arrives, then let go before the next request.
        sim.set_shift(0);
        g.dos().create("C:\\MADE.TXT");
    }));
    EXPECT_EQ(return_word(), test::ABORTED_CODE);
    EXPECT_FALSE(sim.read_file("C:\\MADE.TXT"));
    EXPECT_FALSE(tb_test(TB_ABORT));
}

TEST_F(InterceptorWithTickTest, DirectDosWriterIsRecordedAndDroppedWhenItEndsWithoutStaying) {
    uint16_t psp = 0;
    ASSERT_TRUE(launch("C:\\HOOKER.EXE", [&](Guest& g) {
        psp = g.psp();
        g.dos().get_psp();
        hook_directly(g, 0x21, "hooker");
        // The direct write makes no DOS request, so the program has to run on for a tick before
        // the tick body can notice the changed vector.
        g.compute(1);
        // Guards the read of entry 1, the first one in use; a failed ASSERT here leaves only the
        // guest's lambda, not the whole test.
        ASSERT_EQ(tsr_count(), 1);
        EXPECT_EQ(PSP_TSR[1], psp);
    }));
    EXPECT_EQ(tsr_count(), 0) << "its memory went back to DOS at its end";
}

}  // namespace
}  // namespace kemo
