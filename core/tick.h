// The user timer tick (interrupt 1Ch). On every tick the handler keeps the
// executive first on the DOS service and keyboard-break vectors, counts the
// tick, and on every 19th tick advances REALTIME and runs the delay manager;
// on two fixed ticks of each 19-tick step it draws and removes the activity
// indicator in the top right corner. Every tick but the one that runs the
// delay manager is passed on to CHAIN_TIME.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The tick's chain data (TIMER_INT, TIMER_I1, TIMER_BUFFER, CHAIN_TIME,
// TICK_ENTRIES) lies with the other chains in supervisor/interrupts.h.

// The activity indicator: "-", "=", the triple bar F0h, "=".
inline constexpr uint8_t CLK_SYM[4] = {'-', '=', 0xF0, '='};
extern uint8_t LAST_SYM;    // the indicator character drawn last
extern uint16_t TOP_RIGHT;  // character (low) and attribute (high) found under it

// The indicator cell: row 0, column 79 of the foreground video segment.
constexpr uint16_t INDICATOR_CHAR_OFF = 158;
constexpr uint16_t INDICATOR_ATTR_OFF = 159;
// The countdown values on which the indicator is drawn and removed.
constexpr uint8_t TICK_DRAW = 12;
constexpr uint8_t TICK_REMOVE = 4;
constexpr uint8_t TICKS_PER_STEP = 19;

// Registers TIMER_INT (with its fresh entries) and TIMER_I1 in the code
// segment and points TIMER_BUFFER at TIMER_I1. Part of installation, which
// calls it through HOOKS.register_tick_code.
void register_tick_code();

// Puts the tick handler's own variables (LAST_SYM, TOP_RIGHT) back to their
// values at load; the tick chain's addresses are supervisor/'s
// (reset_interrupts).
void reset_tick();

}  // namespace kemo
