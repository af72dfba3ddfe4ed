// The child-output path: any bytes a child writes to its pty, interpreted by
// VtermScreen into the modelled video memory. Each input starts from a blank
// screen and a fresh terminal; the BIOS cursor must stay on the screen.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/bios/video.h"
#include "platform/host/vterm_screen.h"

using namespace kemo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) return -1;
    SimPc& sim = fuzz::sim();
    static NoVideoLock lock;
    for (uint8_t row = 0; row < 25; ++row)
        for (uint8_t col = 0; col < 80; ++col) {
            sim.machine.mem.write8(sim.video().cell(0, row, col), ' ');
            sim.machine.mem.write8(sim.video().cell(0, row, col) + 1, 0x07);
        }
    sim.video().set_cursor(0, CursorPos{0, 0});
    size_t replied = 0;
    {
        VtermScreen term(sim, lock, [&](const char*, size_t n) { replied += n; });
        // In two chunks, so that sequences split across reads are covered.
        const size_t half = size / 2;
        term.feed(reinterpret_cast<const char*>(data), half);
        term.feed(reinterpret_cast<const char*>(data) + half, size - half);
    }
    const CursorPos at = sim.cursor(0);
    if (at.row > 24 || at.col > 79) __builtin_trap();
    return 0;
}
