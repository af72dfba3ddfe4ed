// Shared set-up of the fuzz targets: one simulated PC per process (a fresh
// temporary drive C: each costs a directory, so it is made once and removed
// at exit), and the executive's state put back to its load values before
// every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/state.h"
#include "core/executive.h"
#include "platform/sim/sim_pc.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"
#include "supervisor/data_area.h"

namespace kemo::fuzz {

inline SimPc& sim() {
    static SimPc pc;
    return pc;
}

// Resets the executive and gives it its data area again, in the block the
// first input allocated (allocating one per input would exhaust memory).
inline void begin_input() {
    static uint16_t data_seg = 0;
    SimPc& pc = sim();
    reset_executive();
    if (data_seg == 0) {
        if (!init_data_area()) __builtin_trap();
        data_seg = DATA_SEG;
    } else {
        init_data_area_at(data_seg, data_area::SIZE);
    }
    (void)pc;
}

inline std::string bytes(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace kemo::fuzz
