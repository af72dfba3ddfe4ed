/*
 * Key, bell and command-tail helpers for prompts; the timed wait checks for an end request, a key
 * and the deadline in turn, halting once per round.
 */
#include "console/prompt_keys.h"

#include <cstring>

#include "base/state.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "supervisor/interceptor.h"
#include "supervisor/launcher.h"

namespace kemo::prompt_keys {

namespace {

constexpr uint8_t BELL = 0x07;
constexpr uint8_t CR = 0x0D;

uint16_t realtime_low() {
    InterruptsOff off;
    return uint16_t(STATE.REALTIME);
}

// The signed difference survives the 16-bit wrap: 65500 plus 190 ticks gives deadline 154, so 153
// yields -1 (wait) and 154 yields 0 (reached).
bool deadline_reached(uint16_t deadline) { return int16_t(uint16_t(realtime_low() - deadline)) >= 0; }

}  // namespace

void flush_keys() {
    Regs r;
    r.ax = 0x0C00;
    call_int21_vec(r);
}

bool key_waiting() {
    Regs r;
    r.ax = 0x0B00;
    call_int21_vec(r);
    return r.al() == 0xFF;
}

uint8_t read_key() {
    Regs r;
    r.ax = 0x0700;
    call_int21_vec(r);
    return r.al();
}

void ring_bell() { active_dos().put_char(BELL); }

void set_tail(const char* text) {
    const size_t n = std::strlen(text);
    // The count leaves out the closing CR: " /C" stores 3.
    CMDTAIL[0] = uint8_t(n);
    std::memcpy(CMDTAIL + 1, text, n);
    CMDTAIL[1 + n] = CR;
}

std::optional<uint8_t> wait_for_key(uint16_t ticks, bool halt_first) {
    const uint16_t deadline = uint16_t(realtime_low() + ticks);
    for (;;) {
        if (halt_first) active_machine()->halt();
        if (end_requested()) return std::nullopt;
        if (key_waiting()) return read_key();
        // Tested after the key, so one that arrives with the last tick still counts.
        if (deadline_reached(deadline)) return std::nullopt;
        if (!halt_first) active_machine()->halt();
    }
}

}  // namespace kemo::prompt_keys
