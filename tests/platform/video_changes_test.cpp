// Every way the screen's contents or the BIOS's video state can change moves
// the memory's video change count, which the host's frames go by; writes
// elsewhere (the tick count, a program's memory) leave it where it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/layout.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// Each case checks that the count grows, not by how much, so one change may move it several times.
TEST(VideoChanges, EveryPathThatChangesTheScreenMovesTheCount) {
    struct Case {
        const char* name;
        std::function<void(SimPc&)> change;
    };
    const std::string cells(4000, 'x');
    // Addresses are linear, segment times 16 plus offset, so the segment used does not matter:
    // B7FF:0010 is B8000, the same byte as B800:0000. The word at 9FFF:000F covers 9FFFF and
    // A0000, so just its high byte is in video memory. The 17-byte block starts at B7FF0 and ends
    // on B8000.
    const Case cases[] = {
        {"a cell's character byte", [](SimPc& s) { s.machine.mem.write8(FarPtr(0xB800, 0x0F9E), 'A'); }},
        {"a cell as a word", [](SimPc& s) { s.machine.mem.write16(FarPtr(0xB800, 0), 0x1F41); }},
        {"a cell of the monochrome segment", [](SimPc& s) { s.machine.mem.write16(FarPtr(0xB000, 0x10), 0x0741); }},
        {"a cell reached from another segment", [](SimPc& s) { s.machine.mem.write8(FarPtr(0xB7FF, 0x0010), 'A'); }},
        {"a word whose high byte is video memory's first", [](SimPc& s) { s.machine.mem.write16(FarPtr(0x9FFF, 0x000F), 0x4141); }},
        {"a block copied in", [&](SimPc& s) { s.machine.mem.copy_in(FarPtr(0xB800, 0), cells.data(), cells.size()); }},
        {"a block that ends in video memory", [&](SimPc& s) { s.machine.mem.copy_in(FarPtr(0xB7FF, 0), cells.data(), 17); }},
        {"a fill", [](SimPc& s) { s.machine.mem.fill(FarPtr(0xB800, 0x0A0), ' ', 160); }},
        {"a string", [](SimPc& s) { s.machine.mem.write_string(FarPtr(0xB800, 0x0100), "text"); }},
        {"the BIOS teletype", [](SimPc& s) { s.bios_api().teletype('A'); }},
        {"the BIOS teletype's bell", [](SimPc& s) { s.bios_api().teletype(0x07); }},
        {"the BIOS cursor", [](SimPc& s) { s.bios_api().set_cursor(0, CursorPos{3, 4}); }},
        {"the BIOS page", [](SimPc& s) { s.bios_api().set_page(1); }},
        {"the BIOS mode set, which clears", [](SimPc& s) { s.bios_api().set_mode(3); }},
        {"the cursor shape in the data area", [](SimPc& s) { s.machine.mem.write16(FarPtr(0x0040, 0x0060), 0x2607); }},
        {"the mode byte in the data area", [](SimPc& s) { s.machine.mem.write8(layout::VIDEO_MODE, 7); }},
        {"DOS character output", [](SimPc& s) { s.api().put_char('A'); }},
        {"DOS string output", [](SimPc& s) { s.api().print("hello$"); }},
        {"DOS write to standard output", [](SimPc& s) { s.api().write(1, "hi", 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine for each case keeps one change from affecting the next.
        SimPc sim;
        sim.bios_api().set_cursor(0, CursorPos{24, 0});  // the teletype's line feed scrolls
        // Taken after the cursor is placed, because placing it moves the count as well.
        const uint64_t before = sim.machine.mem.video_changes();
        c.change(sim);
        EXPECT_GT(sim.machine.mem.video_changes(), before);
    }
}

TEST(VideoChanges, ScrollAndClearMoveTheCount) {
    SimPc sim;
    Bios bios = sim.bios_api();
    bios.set_cursor(0, CursorPos{24, 0});
    uint64_t before = sim.machine.mem.video_changes();
    bios.teletype('\n');  // the cursor stays: only the scroll changes anything
    EXPECT_GT(sim.machine.mem.video_changes(), before);
    // Read again so that the increase from the scroll cannot satisfy the check on the mode set.
    before = sim.machine.mem.video_changes();
    bios.set_mode(0x83);  // bit 7: the memory is kept, the state is set again
    EXPECT_GT(sim.machine.mem.video_changes(), before);
}

TEST(VideoChanges, WritesElsewhereLeaveTheCount) {
    SimPc sim;
    Memory& mem = sim.machine.mem;
    const std::string bytes(64, 'x');
    const uint64_t before = mem.video_changes();
    // The tick count and keyboard flags must not count as video state, unlike the mode byte and
    // cursor shape tested above.
    mem.write32(layout::TIMER_COUNT, 12345);
    mem.write8(layout::KBD_FLAGS, 0x10);
    // 9FFF:000E covers 9FFFE and 9FFFF, both still below video memory; one byte higher and the
    // word would reach A0000 and count.
    mem.write16(FarPtr(0x9FFF, 0x000E), 0x4141);  // the last word below A0000h
    mem.copy_in(FarPtr(0x2000, 0), bytes.data(), bytes.size());
    // The fill starts at C0000, so the counted range must have ended by then.
    mem.fill(FarPtr(0xC000, 0), 0, 256);
    mem.write_string(FarPtr(0x3000, 0), "not on screen");
    EXPECT_EQ(mem.video_changes(), before);
}

}  // namespace
}  // namespace kemo
