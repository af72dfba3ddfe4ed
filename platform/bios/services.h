// The small BIOS services: the timer interrupt (08h) that counts ticks in the
// BIOS data area and raises the user tick (1Ch), the equipment list (11h),
// the memory size (12h), the system services (15h) of a PC/AT without a
// cassette, and the do-nothing handlers of the keyboard break (1Bh) and the
// user tick (1Ch).
#pragma once

#include <cstdint>

#include "platform/machine.h"

namespace kemo {

struct PcConfig;

// Ticks in a day: the BIOS count wraps to 0 there and notes the midnight.
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

// Writes the equipment word and memory size into the BIOS data area and
// points the vectors at the handlers.
void install_bios_services(Machine& m, const PcConfig& config);

}  // namespace kemo
