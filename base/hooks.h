// The calls that go up the layers. Each folder includes only the folders
// below it (docs/ARCHITECTURE.md); the three places where a lower routine
// must run a higher one call through this table, which connect_hooks
// (core/executive.h) fills before anything runs (start-up and
// reset_executive call it), as the platform's callbacks are wired from app/.
// reset_base (base/base_reset.h) empties it; a test of a layer below core
// fills the entries it needs with stand-ins of its own. An empty entry is a
// fault of the wiring, not a condition the callers handle.
#pragma once

#include <cstdint>

namespace kemo {

struct ExecutiveHooks {
    // The interceptor (supervisor/) opens the break prompt, console's
    // BREAK_OPTION, and acts on its answer.
    uint8_t (*BREAK_OPTION)() = nullptr;
    // Installation (supervisor/, LOAD_INTERRUPTS) registers the tick handler
    // of core/tick.h.
    void (*register_tick_code)() = nullptr;
    // The menu (console/) ends the executive through the foreground loop's
    // terminate step, core's MAIN3; it does not return.
    void (*MAIN3)() = nullptr;
};

extern ExecutiveHooks HOOKS;

}  // namespace kemo
