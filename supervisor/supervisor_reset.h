// The reset of supervisor/ and everything below it: the memory image's
// segments, the chains and handler addresses, the interceptor's variables,
// then base/ (base/base_reset.h).
#pragma once

namespace kemo {

// Runs reset_base, then puts the handler addresses (reset_interrupts), the
// interceptor (reset_interceptor), the chains (reset_chains), DATA_SEG and
// CODE_SEG back to their values at load. The table of upward calls is left empty.
void reset_supervisor();

}  // namespace kemo
