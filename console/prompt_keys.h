// What the executive's own prompts (the break prompt and the menu) share:
// their key test and key read, which go straight to INT21_VEC past the
// interceptor, the bell, the command tail of their DOS shell, and the
// ten-second wait on the tick count.
#pragma once

#include <cstdint>
#include <optional>

namespace kemo::prompt_keys {

void flush_keys();   // DOS 0Ch/00h
bool key_waiting();  // DOS 0Bh
uint8_t read_key();  // DOS 07h
void ring_bell();    // through the interceptor, which lets it pass

// CMDTAIL := count, text, CR.
void set_tail(const char* text);

// A key, or nothing once REALTIME has reached or passed the low 16 bits of
// its value at the start plus ticks: ticks that arrive late and together
// cannot step over the deadline. Both change only at an interrupt, so the
// wait halts between its tests (first, when halt_first is set). Nothing,
// at once, when the executive is to end (end_requested()).
std::optional<uint8_t> wait_for_key(uint16_t ticks, bool halt_first);

}  // namespace kemo::prompt_keys
