/*
 * Counts timer ticks in the BIOS data area and answers the equipment and memory size requests from
 * that same area, so a value a program writes there is what the next request returns.
 */
#include "platform/bios/services.h"

#include "platform/layout.h"
#include "platform/pc.h"

namespace kemo {

namespace {

constexpr FarPtr EQUIPMENT_WORD(0x0040, 0x0010);
constexpr FarPtr MEMORY_KIB(0x0040, 0x0013);
constexpr FarPtr MIDNIGHT_FLAG(0x0040, 0x0070);
constexpr uint16_t BASE_MEMORY_KIB = 640;

// With the count at 1800AFh the next tick reaches 1800B0h, so 0 is stored and the midnight flag
// becomes 1.
void timer(Machine& m, Regs&) {
    uint32_t count = m.mem.read32(layout::TIMER_COUNT) + 1;
    if (count >= TICKS_PER_DAY) {
        count = 0;
        m.mem.write8(MIDNIGHT_FLAG, 1);
    }
    // Stored before 1Ch is raised, so a user tick handler reads the new count.
    m.mem.write32(layout::TIMER_COUNT, count);
    // The user tick gets registers of its own; what its handler leaves in them does not reach the
    // registers of interrupt 08h.
    Regs user;
    m.raise(0x1C, user);
}

}  // namespace

void install_bios_services(Machine& m, const PcConfig& config) {
    const uint16_t seg = layout::BIOS_CODE_SEG;
    m.mem.write16(EQUIPMENT_WORD, config.equipment);
    m.mem.write16(MEMORY_KIB, BASE_MEMORY_KIB);

    m.set_vector(0x08, m.add_code(seg, "BIOS timer", [&m](Regs& r) { timer(m, r); }));
    m.set_vector(0x11, m.add_code(seg, "BIOS equipment", [&m](Regs& r) { r.ax = m.mem.read16(EQUIPMENT_WORD); }));
    m.set_vector(0x12, m.add_code(seg, "BIOS memory size", [&m](Regs& r) { r.ax = m.mem.read16(MEMORY_KIB); }));
    // A PC/AT BIOS has no cassette: every request, the cassette read 02h
    // included, fails with AH = 86h.
    m.set_vector(0x15, m.add_code(seg, "BIOS system services", [](Regs& r) {
        r.set_ah(0x86);
        r.set_carry(true);
    }));
    m.set_vector(0x1B, m.add_code(seg, "BIOS keyboard break (IRET)", [](Regs&) {}));
    m.set_vector(0x1C, m.add_code(seg, "BIOS user tick (IRET)", [](Regs&) {}));
}

}  // namespace kemo
