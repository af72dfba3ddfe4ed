// The Shift-Ctrl-Break prompt, opened by the DOS service interceptor inside
// the interrupted program's next DOS request.
#pragma once

#include <cstdint>

namespace kemo {

// Runs the prompt and returns the state of TB_ABORT (the TB_ABORT bit, or
// 0). It leaves the pending request unchanged.
uint8_t BREAK_OPTION();

}  // namespace kemo
