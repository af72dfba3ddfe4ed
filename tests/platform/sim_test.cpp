/*
 * Checks how the simulated PC handles time, interrupts, keyboard and its own lifetime, reading the
 * results back from the BIOS data area, DOS calls and interrupt handlers. A shared fixture hooks
 * the user tick, so each delivered tick leaves the count it saw in a vector that the tests
 * compare. A tick arrives at once, at sti() if interrupts were off, or after a running handler
 * returns. The tests on VirtualClock need no PC and check the arithmetic alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/layout.h"
#include "platform/sim/sim_pc.h"
#include "platform/sim/virtual_clock.h"

namespace kemo {
namespace {

constexpr LocalMicros SECOND = 1'000'000;

// Records the BIOS tick count each time the user tick runs.
class Ticks : public ::testing::Test {
protected:
    void SetUp() override {
        // The BIOS timer interrupt calls vector 0x1C after raising the count, so the first tick
        // after 09:00 records at_nine + 1.
        sim.machine.set_vector(0x1C, sim.machine.add_code(0x5000, "recorder", [this](Regs&) {
            seen.push_back(sim.machine.mem.read32(layout::TIMER_COUNT));
        }));
    }
    SimPc sim;
    std::vector<uint32_t> seen;
};

TEST_F(Ticks, ATickCountsInTheBiosDataAreaAndRaisesTheUserTick) {
    const uint32_t at_nine = uint32_t(9 * 3600 * 37287ull / 2048);  // ticks since midnight at 09:00
    EXPECT_EQ(sim.machine.mem.read32(layout::TIMER_COUNT), at_nine);
    sim.tick(2);
    EXPECT_EQ(seen, (std::vector<uint32_t>{at_nine + 1, at_nine + 2}));
}

TEST_F(Ticks, TicksAreDeferredWhileInterruptsAreDisabledAndDeliveredInOrderAtSti) {
    const uint32_t c0 = sim.machine.mem.read32(layout::TIMER_COUNT);
    cli();
    sim.tick(3);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(sim.pending_interrupts(), 3u);
    // Three ticks last 164775.93 microseconds, rounded down to 164775, the same as 3 * 54925. With
    // a fourth tick the fractions would add up to one more.
    EXPECT_EQ(sim.now() - micros_from_civil(SimPc::default_start()), 3 * 54925);  // time went on
    sti();
    EXPECT_EQ(seen, (std::vector<uint32_t>{c0 + 1, c0 + 2, c0 + 3}));
    EXPECT_EQ(sim.pending_interrupts(), 0u);
}

TEST_F(Ticks, ATickInsideAHandlerWaitsForItsReturn) {
    std::vector<uint32_t> order;
    const FarPtr h = sim.machine.add_code(0x5000, "busy handler", [&](Regs&) {
        // Entering an interrupt handler turns interrupts off and this one never calls sti(), so
        // the tick stays pending and seen is still empty on the next line.
        sim.tick(1);
        order.push_back(uint32_t(seen.size()));
    });
    sim.machine.set_vector(0x60, h);
    Regs r;
    sim.machine.raise(0x60, r);
    EXPECT_EQ(order, (std::vector<uint32_t>{0}));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Ticks, HaltDeliversATickUnlessTheTestHooksIt) {
    sim.machine.halt();
    EXPECT_EQ(seen.size(), 1u);
    int hooked = 0;
    sim.set_halt_hook([&] { ++hooked; });
    sim.machine.halt();
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(sim.halts(), 2u);
}

TEST_F(Ticks, AGuestComputesWithoutAnyDosRequest) {
    sim.create_root_program({}, "C:\\KEMO.EXE", "");
    int requests = 0;
    sim.install_guest("C:\\BUSY.EXE", [&](Guest& g) {
        const FarPtr dos_entry = g.machine().vector(0x21);
        g.machine().set_vector(0x21, g.add_code("count", [&, dos_entry](Regs& r) {
            ++requests;
            g.machine().far_jump(dos_entry, r);
        }));
        g.compute(19);
        // Putting the old vector back before the guest returns keeps DOS requests made after its
        // body out of the count.
        g.machine().set_vector(0x21, dos_entry);
    });
    ASSERT_TRUE(sim.run("C:\\BUSY.EXE"));
    EXPECT_EQ(seen.size(), 19u);
    EXPECT_EQ(requests, 0);
}

TEST(VirtualTime, EveryTickIs2048Over37287SecondsWithoutDrift) {
    VirtualClock clock;
    clock.set_start(1000);
    clock.add_ticks(1);
    EXPECT_EQ(clock.now(), 1000 + 54925);  // 54925.397... rounded down
    // The total is now 37287 ticks, exactly 2048 seconds. Adding 54925 microseconds per tick would
    // fall 11525 short, so the clock must round the total and not each tick.
    clock.add_ticks(37287 - 1);
    EXPECT_EQ(clock.now(), 1000 + 2048 * SECOND);
    clock.add_ticks(37287ull * 1'000'000);
    EXPECT_EQ(clock.now(), 1000 + 2048 * SECOND * 1'000'001);
}

TEST(VirtualTime, DosDateAndTimeFollowTheVirtualClock) {
    SimPc sim;
    Dos dos = sim.api();
    const DosDate d = dos.get_date();
    EXPECT_EQ(d.year, 1990);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 20);
    EXPECT_EQ(d.weekday, 6);  // a Saturday

    sim.tick(19);  // 1.0436 s
    DosTime t = dos.get_time();
    EXPECT_EQ(t.hour, 9);
    EXPECT_EQ(t.second, 1);
    EXPECT_EQ(t.hundredths, 4);

    const uint32_t count = sim.machine.mem.read32(layout::TIMER_COUNT);
    sim.advance_seconds(3600);
    t = dos.get_time();
    EXPECT_EQ(t.hour, 10);
    EXPECT_EQ(sim.machine.mem.read32(layout::TIMER_COUNT), count);  // no tick

    // Setting the time also sets the tick count anew, here to 1573008 for second 86398, while
    // advance_seconds() left the count alone.
    sim.set_local_time(2024, 2, 29, 23, 59, 58);
    EXPECT_EQ(dos.get_date().day, 29);
    t = dos.get_time();
    EXPECT_EQ(t.hour * 3600 + t.minute * 60 + t.second, 86398);
    EXPECT_EQ(t.hundredths, 0);
    EXPECT_EQ(sim.machine.mem.read32(layout::TIMER_COUNT), uint32_t(86398 * 37287ull / 2048));
}

TEST(SimKeyboard, ShiftStateAndTheKeyboardBreak) {
    SimPc sim;
    sim.set_shift(SCROLL_LOCK | SHIFT_LEFT);
    EXPECT_EQ(sim.bios_api().shift_flags(), 0x12);
    EXPECT_EQ(sim.machine.mem.read8(layout::KBD_FLAGS), 0x12);

    int breaks = 0;
    sim.machine.set_vector(0x1B, sim.machine.add_code(0x5000, "break", [&](Regs&) { ++breaks; }));
    cli();
    sim.ctrl_break();
    EXPECT_EQ(breaks, 0);
    sti();
    EXPECT_EQ(breaks, 1);

    sim.type("A\r");
    EXPECT_EQ(sim.bios_api().read_key(), 0x1E41);
    EXPECT_EQ(sim.bios_api().read_key(), 0x1C0D);
}

TEST(SimLifetime, TheSimIsTheActiveMachineWhileItLivesAndCleansUp) {
    std::string dir;
    {
        SimPc sim;
        EXPECT_EQ(active_machine(), &sim.machine);
        // Copied out because the path is still needed after the block has destroyed sim.
        dir = sim.temp_dir();
        sim.write_file("C:\\A.TXT", "abc");
        EXPECT_EQ(sim.read_file("c:\\a.txt"), "abc");
        const std::string d = sim.add_drive('D');
        EXPECT_EQ(sim.drive_root('d'), d);
        EXPECT_EQ(sim.drive_root('C'), dir + "/C");
        sim.write_file("D:\\B.TXT", "b");
        EXPECT_TRUE(std::filesystem::exists(d + "/B.TXT"));
    }
    EXPECT_EQ(active_machine(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace kemo
