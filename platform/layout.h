// Where things live in the modelled PC's 1 MiB.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo::layout {

// BIOS data area (segment 0040h).
constexpr uint16_t BIOS_DATA_SEG = 0x0040;
constexpr FarPtr KBD_FLAGS(0x0040, 0x0017);       // shift state byte
constexpr FarPtr VIDEO_MODE(0x0040, 0x0049);      // current video mode
constexpr FarPtr VIDEO_COLUMNS(0x0040, 0x004A);   // columns on screen (word)
constexpr FarPtr VIDEO_PAGE_SIZE(0x0040, 0x004C); // bytes per page (word)
constexpr FarPtr VIDEO_PAGE_START(0x0040, 0x004E);// offset of the active page (word)
constexpr FarPtr CURSOR_POS(0x0040, 0x0050);      // 8 words, column low, row high
constexpr FarPtr ACTIVE_PAGE(0x0040, 0x0062);
constexpr FarPtr TIMER_COUNT(0x0040, 0x006C);     // ticks since midnight (dword)

// Code of the modelled DOS kernel and of the BIOS. No bytes live there; the
// segments only give their handlers distinct far addresses.
constexpr uint16_t DOS_CODE_SEG = 0x0070;
constexpr uint16_t BIOS_CODE_SEG = 0xF000;

// Scratch space that the typed DOS facade uses to pass buffers and strings
// in memory. Each facade call takes a slice on top of the ones in use, so a
// request made inside another request never overwrites the outer one's data.
constexpr uint16_t SCRATCH_SEG = 0x0100;
constexpr uint32_t SCRATCH_SIZE = 0x10000;

// The arena of the DOS memory-block allocator, in paragraphs.
constexpr uint16_t ARENA_FIRST_SEG = 0x1100;
constexpr uint16_t ARENA_END_SEG = 0xA000;

// Text video memory.
constexpr uint16_t MONO_SEG = 0xB000;
constexpr uint16_t COLOUR_SEG = 0xB800;
constexpr uint16_t PAGE_BYTES = 4096;

}  // namespace kemo::layout
