// The executive's shared storage besides the job table and TB_FLAG
// (base/state.h): the context stack, the load-and-execute parameter block
// and its buffers, the paths captured at start and the flags the console and
// the foreground loop share. Like STATE it is fixed storage from load to
// exit; reset_storage puts it back to its values at load.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The context stack of launches (supervisor/launcher.h, LAUNCH_CHILD).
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

// The paths captured at start (core/start_up.h, START_UP).
// Segment of the executive's own program prefix, stored first thing.
extern uint16_t PSPSEG;

// Drive and directory current at start: drive letter, ":\", the directory.
constexpr int HOME_DIR_SIZE = 67;
extern char HOME_DIR[HOME_DIR_SIZE];

// The help file: the executive's own full path with "EPD" for its last
// three characters ("KEMO.EPD" until start-up sets it).
constexpr int TEXT_FILE_SIZE = 78;
constexpr int OWN_PATH_ROOM = 67;  // an own path must fit here, NUL included
extern char TEXT_FILE[TEXT_FILE_SIZE];

// The screen-save file (console/screen_save.h).
// Path of the screen-save file, NUL-terminated: "A:\KEMO.VTS" at load;
// start-up puts the home drive's letter in front.
constexpr int VIDEO_FILE_SIZE = 12;
extern char VIDEO_FILE[VIDEO_FILE_SIZE];

// A termination asked for while the menu is open (console/main_menu.h).
// Set by "!" in a menu opened from the break prompt, where a program still
// waits in its DOS request: the menu sets TB_ABORT as well and leaves, the
// break prompt ends with abort, the program is ended with FEh, and once no
// child runs any more (depth 0) the foreground loop runs the terminate step.
extern std::atomic<bool> TERMINATE_PENDING;

// The tick's activity indicator (core/tick.cpp draws it on the last cell of
// the top row): the character drawn last, and the character (low byte) and
// attribute (high byte) it covers. The screen save puts the covered cell in
// place of the indicator.
extern uint8_t LAST_SYM;
extern uint16_t TOP_RIGHT;
// The indicator cell: row 0, column 79 of the foreground video segment.
constexpr uint16_t INDICATOR_CHAR_OFF = 158;
constexpr uint16_t INDICATOR_ATTR_OFF = 159;
// The tick countdown values on which the indicator is drawn and removed.
constexpr uint8_t TICK_DRAW = 12;
constexpr uint8_t TICK_REMOVE = 4;

// Puts all of the above back to its values at load. PARAM_BLOCK and the far
// pointers in PARS keep pointing at the data area.
void reset_storage();

}  // namespace kemo
