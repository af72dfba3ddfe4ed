// The executive's memory image, as DOS loads it: one memory block holding
// the program prefix, then the data area, then the code.
//
//   PSPSEG            program prefix (256 bytes)
//   DATA_SEG          = PSPSEG + 10h: signature and version, the launcher's
//                     staging region (supervisor/data_area.h), the 256-byte
//                     stack, the 1024-byte boot environment block
//   DATA_SEG + 108    the code segment, whose handlers stay resident
//
// The boot environment block lies directly above the stack and below the
// code, and is zero at load.
#pragma once

#include <cstdint>

#include "supervisor/data_area.h"

namespace kemo::exec_image {

constexpr uint16_t PSP_PARAGRAPHS = 0x10;
constexpr uint16_t STACK_OFF = (data_area::SIZE + 15) / 16 * 16;
constexpr uint16_t STACK_SIZE = 256;
constexpr uint16_t BOOT_ENV_OFF = STACK_OFF + STACK_SIZE;
constexpr uint16_t BOOT_ENV_SIZE = 1024;
constexpr uint16_t DATA_BYTES = BOOT_ENV_OFF + BOOT_ENV_SIZE;
constexpr uint16_t DATA_PARAGRAPHS = DATA_BYTES / 16;
// The code segment, counted in paragraphs from the program prefix.
constexpr uint16_t CODE_FROM_PSP = PSP_PARAGRAPHS + DATA_PARAGRAPHS;

static_assert(BOOT_ENV_OFF % 16 == 0 && DATA_BYTES % 16 == 0);

// Segment of the boot environment block (valid once the data area is placed).
inline uint16_t boot_env_seg() { return uint16_t(DATA_SEG + BOOT_ENV_OFF / 16); }

// Lays the image out over the memory block of the program prefix at psp:
// DATA_SEG and CODE_SEG take their places, and the data area its content at
// load (signature and version, everything else zero, the launcher's
// parameter block pointing into its staging region).
void place_image(uint16_t psp);

}  // namespace kemo::exec_image
