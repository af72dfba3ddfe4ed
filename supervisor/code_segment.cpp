/*
 * Registers handlers under one shared segment; CODE_SEG is read at each call.
 */
#include "supervisor/code_segment.h"

#include <utility>

namespace kemo {

uint16_t CODE_SEG = 0;

FarPtr add_executive_code(const std::string& name, NativeCode code) {
    return active_machine()->add_code(CODE_SEG, name, std::move(code));
}

}  // namespace kemo
