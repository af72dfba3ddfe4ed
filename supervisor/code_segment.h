// The executive's code segment: the segment of every far address at which
// its handlers are registered. The vector watches tell the executive's own
// entries from other programs' handlers by this segment alone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/types.h"

namespace kemo {

// Set by start-up to a segment inside the executive's own memory block
// (tests set it themselves), before the handlers are registered.
extern uint16_t CODE_SEG;

inline bool in_code_segment(FarPtr p) { return p.seg == CODE_SEG; }

// Registers native code at the next free offset of CODE_SEG on the active
// machine and returns its far address. Offsets grow in the order of
// registration, so code registered later lies above code registered earlier.
FarPtr add_executive_code(const std::string& name, NativeCode code);

}  // namespace kemo
