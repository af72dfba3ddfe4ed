// The installation's tests' fixture: the installed executive
// (installed_executive.h) with helpers for memory blocks, resident
// programs, the screen and the vectors of start time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/kernel.h"
#include "platform/dos/memory_blocks.h"
#include "platform/sim/sim_pc.h"
#include "tests/supervisor/installed_executive.h"

namespace kemo::test {

class InterruptsTest : public InstalledExecutive {
protected:
    std::optional<MemoryBlocks::Block> block(uint16_t seg) {
        const Result<MemoryBlocks::Block> b = sim.dos().memory.block(seg);
        if (!b || b.value.owner == 0) return std::nullopt;
        return b.value;
    }

    uint16_t resident_guest(const std::string& path, std::function<void(Guest&)> before = {}) {
        uint16_t psp = 0;
        launch(path, [&](Guest& g) {
            psp = g.psp();
            if (before) before(g);
            g.dos().keep_resident(0, 0x20);
        });
        return psp;
    }

    // The screen's non-blank rows, trimmed.
    std::vector<std::string> screen_lines() {
        std::vector<std::string> out;
        for (uint8_t row = 0; row < 25; ++row) {
            std::string text = sim.row_text(row);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
            if (!text.empty()) out.push_back(text);
        }
        return out;
    }

    void expect_all_vectors_as_at_start() {
        for (int n = 0; n < 256; ++n) EXPECT_EQ(m.vector(uint8_t(n)), vectors_at_start[n]) << "vector " << n;
    }
};

}  // namespace kemo::test
