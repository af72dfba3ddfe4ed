// The executive as a whole: the one routine that knows all of its fixed
// state and the calls that go up the layers.
#pragma once

namespace kemo {

// Fills the table of upward calls (base/hooks.h). Start-up runs it first.
void connect_hooks();

// Connects the hooks and puts every piece of
// the executive's fixed state back to its value at load: the job table and
// TB_FLAG, the shared storage, the chains and handlers, the console's and
// the editor's own variables: for a fresh executive in the tests and tools.
void reset_executive();

}  // namespace kemo
