// The idle screen: the one-line stripe on the top row that names the idle
// choices, shown while Scroll Lock is on or a Shift key is held, and the
// key poll the foreground loop makes after every wake-up. The small screen
// routines other screens share (PUT_STRIPE, SETVIDMODE) are in
// base/screen_util.h.
#pragma once

#include <cstdint>

#include "base/screen_util.h"

namespace kemo {

// 79 characters, CR LF, "$": the choices (48 characters), the maker's
// notice (28) and the closing " >>". Column 79 of the top row is left to
// the activity indicator.
inline constexpr char IDLE_SCR[] = "<< KEMO 0.90:  (D)OS  (M)enu  (!)Terminate      "
                                   "Job executive for Linux     "
                                   " >>\r\n$";
constexpr int IDLE_SCR_WIDTH = 79;
static_assert(sizeof IDLE_SCR - 1 == IDLE_SCR_WIDTH + 3);
static_assert(IDLE_SCR[47] == ' ' && IDLE_SCR[48] == 'J' && IDLE_SCR[76] == ' ' && IDLE_SCR[77] == '>');

constexpr uint8_t SHOW_STRIPE_MASK = 0x13;  // either Shift, or Scroll Lock
constexpr uint8_t HOLD_STRIPE_MASK = 0x03;  // either Shift

struct IdleOption {
    bool key = false;  // a character was read
    uint8_t ch = 0;    // as DOS gave it, not folded
};

// One poll of the idle screen: puts up or takes away the stripe as the
// shift state asks, then returns a typed character, or no key. While a
// Shift key is held it waits for a character or the release.
IdleOption GET_IDLE_OPTION();

}  // namespace kemo
