// The reset of the bottom layer: every piece of fixed state that base/
// keeps from load to exit. The layer above resets its own state and calls
// this one, so each level's reset covers that level and all below it
// (supervisor/supervisor_reset.h, ..., core/executive.h).
#pragma once

namespace kemo {

// Puts the job table and TB_FLAG (reset_state) and the shared storage
// (reset_storage) back to their values at load and empties the table of
// upward calls (base/hooks.h): whoever needs an upward call fills it again,
// the executive with connect_hooks, a test of a lower layer with its own
// stand-ins.
void reset_base();

}  // namespace kemo
