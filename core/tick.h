// The user timer tick (interrupt 1Ch). On every tick the handler keeps the
// executive first on the DOS service and keyboard-break vectors, counts the
// tick, and on every 19th tick advances REALTIME and runs the delay manager;
// on two fixed ticks of each 19-tick step it draws and removes the activity
// indicator in the top right corner. Every tick but the one that runs the
// delay manager is passed on to CHAIN_TIME.
#pragma once

#include "base/storage.h"

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The tick's chain data (TIMER_INT, TIMER_I1, TIMER_BUFFER, CHAIN_TIME,
// TICK_ENTRIES) lies with the other chains in supervisor/interrupts.h.

// The activity indicator: "-", "=", the triple bar F0h, "=".
inline constexpr uint8_t CLK_SYM[4] = {'-', '=', 0xF0, '='};
// LAST_SYM, TOP_RIGHT, the indicator cell and the countdown values that
// draw and remove it: base/storage.h.
constexpr uint8_t TICKS_PER_STEP = 19;

// Registers TIMER_INT (with its fresh entries) and TIMER_I1 in the code
// segment and points TIMER_BUFFER at TIMER_I1. Part of installation, which
// calls it through HOOKS.register_tick_code.
void register_tick_code();

// The tick keeps no state of its own: the indicator's (LAST_SYM,
// TOP_RIGHT) is base/'s storage, the chain's addresses are supervisor/'s.

}  // namespace kemo
