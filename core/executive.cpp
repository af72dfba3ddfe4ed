/*
 * Points the HOOKS table at routines of higher layers and resets the executive's state.
 */
#include "core/executive.h"

#include "base/hooks.h"
#include "console/break_option.h"
#include "console/console_reset.h"
#include "core/clock_follow.h"
#include "core/foreground.h"
#include "core/tick.h"

namespace kemo {

void connect_hooks() {
    HOOKS.BREAK_OPTION = BREAK_OPTION;
    HOOKS.register_tick_code = register_tick_code;
    HOOKS.MAIN3 = MAIN3;
}

void reset_executive() {
    reset_console();
    // A LOOKED_AT left from an earlier run could make FOLLOW_CLOCK skip its first look.
    reset_clock_follow();
    connect_hooks();
}

}  // namespace kemo
