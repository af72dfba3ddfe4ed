// Child launching and the context stack. Every program the executive starts
// goes through LAUNCH_CHILD, which records each launch in CSV_TAB; the depth
// of that stack says whether the executive holds the console (depth 0) or a
// child runs. Entry 0 of the table holds the foreground video state.
//
// Also here: the load-and-execute parameter block that all launches share,
// its buffers (which double as scratch buffers for the schedule routines and
// the line input), and SELECT_PATH.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// One context record, 8 bytes.
struct CSV {
    uint16_t STKPTR = 0;       // resumption point of the launch (see LAUNCH_CHILD)
    uint16_t STKSEG = 0;
    uint16_t VID_SEG = 0xB000; // text video memory of the recorded state
    uint8_t VID_MODE = 0;
    uint8_t VID_PAGE = 0;
};
static_assert(sizeof(CSV) == 8);

constexpr int CSV_ENTRIES = 64;
// Entries 1 to 63 are contexts; a launch at depth 63 has no room left.
constexpr uint16_t CSV_MAX_IND = (CSV_ENTRIES - 1) * sizeof(CSV);

// Entry 0: its first word is CSV_IND (byte offset of the top context, 8 per
// launch in progress) and its video fields are the foreground video state.
extern CSV CSV_TAB[CSV_ENTRIES];
inline uint16_t& CSV_IND = CSV_TAB[0].STKPTR;

// The DOS load-and-execute parameter block: environment segment (0 = a copy
// of the executive's), then far pointers to the command tail and the FCBs.
struct ExecParams {
    uint16_t ENV_SEG = 0;
    FarPtr TAIL;
    FarPtr FCB_1;
    FarPtr FCB_2;
};
static_assert(sizeof(ExecParams) == 14);

extern ExecParams PARS;
// Far address of PARS as staged in the data area: what callers pass.
extern FarPtr PARAM_BLOCK;

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// Count byte, at most 80 characters, CR (not counted).
constexpr int CMDTAIL_SIZE = 82;
extern uint8_t CMDTAIL[CMDTAIL_SIZE];
constexpr int FCB_SIZE = 37;
extern uint8_t FCB1[FCB_SIZE];
extern uint8_t FCB2[FCB_SIZE];
// 80 bytes of command or text, then one byte that stays 0.
constexpr int PNAME_SIZE = 80;
extern uint8_t PNAME[PNAME_SIZE + 1];

// Full path of the command interpreter, inside the environment block in use.
extern FarPtr COMSPEC_PNAME;

// Starts a program and returns once it has ended (success), or at once with
// DOS's failure and error code when it cannot be loaded. `program` is a
// NUL-terminated path in PC memory (COMSPEC_PNAME) or in the executive's own
// storage (the program part of PNAME); `block` is PARAM_BLOCK or another
// parameter block in PC memory. With PARAM_BLOCK the current PARS, CMDTAIL,
// FCB1 and FCB2 are staged into the data area for the request.
//
// A launch at full depth (63 contexts in progress) fails with
// DOS_INSUFFICIENT_MEMORY (8) without changing anything: there is no room for
// its context, which is what running out of memory for a load means to the
// callers, who all handle every failure alike. The same code is returned when
// the data area has not been set up.
Status LAUNCH_CHILD(FarPtr program, FarPtr block);
Status LAUNCH_CHILD(const char* program, FarPtr block);

// Makes a drive and directory current: empty does nothing; "X:" selects the
// drive (either case) and then sets the directory to the whole string; a ':'
// after a non-letter fails at once (DOS_INVALID_DRIVE). Any other string is
// made current as a directory on the current drive, whatever its second
// character: relative names ("DATA", "..") and rooted ones ("\DATA") work
// as DOS would take them, and DOS's verdict is the result.
Status SELECT_PATH(const char* path);

// Puts the context stack, the parameter block and the buffers back to their
// values at load (for a fresh start and for tests). PARAM_BLOCK and the far
// pointers in PARS keep pointing at the data area.
void reset_launcher();

}  // namespace kemo
