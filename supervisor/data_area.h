// The executive's data area: one block of PC memory, allocated at start,
// that holds what other programs and DOS requests must find in the PC's
// memory. It begins with the signature that the residency query hands out,
// followed by the staging region in which the launcher lays out the
// load-and-execute parameter block, the command tail, the two FCBs and the
// program path for each 4Bh request (and in which the line input lets DOS
// fill its buffer).
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// Segment of the data area; 0 until init_data_area() has run.
extern uint16_t DATA_SEG;

// "KEMO Ver. " at offset 0, then the version "0.90" at offset 10.
inline constexpr char SIGNAT[] = "KEMO Ver. ";
inline constexpr char MY_VER[] = "0.90";

namespace data_area {
constexpr uint16_t SIGNAT_OFF = 0;
constexpr uint16_t MY_VER_OFF = 10;
constexpr uint16_t PARS_OFF = 16;      // 14 bytes
constexpr uint16_t CMDTAIL_OFF = 32;   // 82 bytes
constexpr uint16_t FCB1_OFF = 114;     // 37 bytes
constexpr uint16_t FCB2_OFF = 151;     // 37 bytes
constexpr uint16_t PATH_OFF = 192;     // program path, NUL included
constexpr uint16_t PATH_ROOM = 256;
constexpr uint16_t SIZE = PATH_OFF + PATH_ROOM;
constexpr uint16_t PARAGRAPHS = (SIZE + 15) / 16;
}  // namespace data_area

inline FarPtr data_ptr(uint16_t offset) { return FarPtr(DATA_SEG, offset); }

// Allocates the data area with DOS function 48h on the active machine,
// writes the signature and version, and points the launcher's parameter
// block (PARS, PARAM_BLOCK) at the staging region. Returns DOS's failure when
// the memory cannot be had; DATA_SEG then stays as it was.
Status init_data_area();
// Lays the data area out at a segment the caller owns: the first bytes
// (at least data_area::SIZE) zeroed, the signature and version written and
// the launcher's parameter block pointed into the staging region.
void init_data_area_at(uint16_t seg, uint16_t bytes);

}  // namespace kemo
