// The time-line input in keyboard mode on any key sequence. Each input byte
// is a key; 0x00 makes the next byte the scan code of an extended key. When
// the keys run out, Escape is typed at the next wait (it ends the walk), so
// an edit that keeps waiting after that is a hang.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"

using namespace kemo;

namespace {
int halts_this_input = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return -1;
    fuzz::begin_input();
    SimPc& sim = fuzz::sim();
    static const bool hooked = [&] {
        sim.set_halt_limit(UINT64_MAX);
        sim.set_halt_hook([&sim] {
            if (++halts_this_input > 100) __builtin_trap();
            sim.type("\x1b");
        });
        return true;
    }();
    (void)hooked;
    halts_this_input = 0;
    Dos dos = sim.api();
    while (dos.key_waiting()) dos.read_key();

    std::memcpy(record_buffer(), TIME_PARAM, TIME_PART);
    std::memcpy(record_buffer(), "5   ", 4);
    sim.bios_api().set_cursor(0, CursorPos{5, 0});
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && i + 1 < size) sim.press_extended(data[++i]);
        else sim.press_key(uint16_t(data[i]));
    }

    const TimeEdit e = TIME_EDIT();
    if (e.pos > TIME_PART) __builtin_trap();
    // The walk writes digits and underscores only where the template has them.
    for (int i = 0; i < TIME_PART; ++i) {
        const uint8_t c = record_buffer()[i];
        if (TIME_PARAM[i] == '_' ? !(c == '_' || (c >= '0' && c <= '9')) : c != uint8_t(i < 4 ? "5   "[i] : TIME_PARAM[i]))
            __builtin_trap();
    }
    const CursorPos at = sim.cursor();
    if (at.row > 24 || at.col > 79) __builtin_trap();
    while (dos.key_waiting()) dos.read_key();
    return 0;
}
