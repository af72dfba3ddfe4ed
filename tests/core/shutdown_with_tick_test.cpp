// The shutdown with the whole executive installed, where the real tick body
// re-takes vector 21h from a program that wrote it and counts the ticks:
// every vector comes back, the tick no longer reaches the executive, and a
// program recorded twice is released once. The rest of the installation
// and shutdown is tests/supervisor/interrupts_test.cpp.
#include "supervisor/interrupts.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/state.h"
#include "supervisor/interceptor.h"
#include "tests/core/installed_core.h"
#include "tests/supervisor/interrupts_fixture.h"

namespace kemo {
namespace {

using ShutdownWithTickTest = test::WithWholeExecutive<test::InterruptsTest>;

TEST_F(ShutdownWithTickTest, ShutdownRestoresVectorsThatProgramsTook) {
    resident_guest("C:\\DOSHOOK.COM", [&](Guest& g) {
        g.dos().get_psp();
        hook_directly(g, 0x21, "dos");
        g.compute(1);
    });
    resident_guest("C:\\TICKHOOK.COM", [&](Guest& g) { hook_directly(g, 0x1C, "tick"); });
    resident_guest("C:\\VIADOS.COM", [&](Guest& g) {
        hook_through_dos(g, 0x1C, "tick via dos");
        hook_through_dos(g, 0x21, "dos via dos");
        g.dos().set_vector(0x60, g.add_code("own 60h", [](Regs&) {}));
    });
    ASSERT_TRUE(launch("C:\\BRKHOOK.EXE", [&](Guest& g) {
        hook_directly(g, 0x1B, "break");
        hook_directly(g, 0x15, "services");
        g.compute(1);
    }));
    RESTORE_INT();
    expect_all_vectors_as_at_start();
    const uint8_t tick = STATE.TICK;
    sim.tick(40);
    EXPECT_EQ(STATE.TICK, tick) << "the tick no longer reaches the executive";
}

TEST_F(ShutdownWithTickTest, ShutdownReleasesAProgramRecordedTwiceOnce) {
    const uint16_t twice = resident_guest("C:\\TWICE.COM", [&](Guest& g) {
        g.dos().get_psp();
        hook_directly(g, 0x21, "twice");
        g.compute(1);
    });
    ASSERT_EQ(tsr_count(), 2);
    RESTORE_INT();
    EXPECT_FALSE(block(twice));
    EXPECT_EQ(screen_lines().back(), "Thank you for using KEMO.");
}

}  // namespace
}  // namespace kemo
