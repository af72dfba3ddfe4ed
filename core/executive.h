// The executive as a whole: the one routine that knows all of its fixed
// state and the calls that go up the layers. Each layer below has its own
// reset of that layer and the ones under it (console/console_reset.h down
// to base/base_reset.h); this is core's.
#pragma once

namespace kemo {

// Fills the table of upward calls (base/hooks.h). Start-up runs it first.
void connect_hooks();

// Puts every piece of the executive's fixed state back to its value at
// load: the console's reset (which runs the resets of schedule/,
// supervisor/ and base/ in turn: the editor's variables, the chains and
// handlers, the job table and TB_FLAG, the shared storage), then core's own
// (the tick handler, the clock follower), and connects the hooks: for a
// fresh executive in the tests and tools.
void reset_executive();

}  // namespace kemo
