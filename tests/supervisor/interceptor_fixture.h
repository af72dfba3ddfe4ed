// The interceptor's tests' fixture: the installed executive
// (installed_executive.h) with helpers for the run time, memory blocks and
// resident programs.
#pragma once

#include <optional>
#include <string>

#include "base/state.h"
#include "platform/dos/kernel.h"
#include "platform/dos/memory_blocks.h"
#include "platform/sim/sim_pc.h"
#include "tests/supervisor/installed_executive.h"

namespace kemo::test {

class InterceptorTest : public InstalledExecutive {
protected:
    uint16_t return_word() { return sim.api().return_code(); }

    // A job of run time 0 is running: the first delay-manager run with a
    // second elapsed raises the abort request.
    void run_time_used_up_at_next_step() {
        STATE.RUNNING = 1;
        STATE.RUNNING_TIMER = 0;
    }

    std::optional<MemoryBlocks::Block> block(uint16_t seg) {
        const Result<MemoryBlocks::Block> b = sim.dos().memory.block(seg);
        if (!b) return std::nullopt;
        return b.value;
    }

    // Runs a guest that goes resident with 31h and returns its PSP.
    uint16_t resident_guest(const std::string& path, uint16_t paragraphs = 0x20) {
        uint16_t psp = 0;
        launch(path, [&](Guest& g) {
            psp = g.psp();
            g.dos().keep_resident(0, paragraphs);
        });
        return psp;
    }
};

}  // namespace kemo::test
