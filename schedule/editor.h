// The schedule editor: a full-screen dialogue over the working file
// KEMO.TMP (open in FILE_HANDLE) that lists the schedule twenty records at a
// time and changes one job at a time: the time line digit by digit in place,
// then the command as a line of its own. Every change goes to the file at
// once; the caller decides what becomes of the file when the user leaves.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The banner (79 characters), CR LF, the prompt (19 characters) and four
// spaces that blank the previous answer.
inline constexpr char SCHED_HEAD[] =
    "<< KEMO Schedule:  (1,2,3,..,255)  (A)bort  (M)enu  (N)ext 20  (P)revious 20 >>\r\n"
    "Choice (#/A/M/N/P):    $";
constexpr int SCHED_BANNER_WIDTH = 79;
static_assert(SCHED_HEAD[SCHED_BANNER_WIDTH] == '\r');

// An LF (the heading goes one row below the cursor), the column heading and
// CR LF.
inline constexpr char TAB_HEAD[] =
    "\n#   START              DURATION       PERIOD         PTY TSR PATH+COMMAND ARG\r\n$";
static_assert(TAB_HEAD[1 + 4] == 'S' && TAB_HEAD[1 + 23] == 'D' && TAB_HEAD[1 + 38] == 'P' &&
              TAB_HEAD[1 + 53] == 'P' && TAB_HEAD[1 + 57] == 'T' && TAB_HEAD[1 + 61] == 'P');

// The screen rows of the editor.
constexpr uint8_t EDITOR_BANNER_ROW = 0;
constexpr uint8_t EDITOR_PROMPT_ROW = 1;  // also the time line of the job being edited
constexpr uint8_t EDITOR_COMMAND_ROW = 2;
constexpr uint8_t EDITOR_HEADING_ROW = 3;
constexpr uint8_t EDITOR_LIST_ROW = 4;    // first of up to 20 records
constexpr uint8_t EDITOR_ANSWER_COL = 20;

constexpr int EDITOR_PAGE_RECORDS = 20;
constexpr uint16_t EDITOR_PAGE_BYTES = 2800;  // 20 records of 140 bytes

// Where the list starts when the editor is entered again: set by paging and
// by choosing a job; used while that record still lies wholly in the file.
extern uint16_t LAST_POINTER;

// Runs the editor on the file in FILE_HANDLE (KEMO.TMP, read and write),
// with the home directory current. Returns only when the user leaves:
// failure for (A)bort, success for (M)enu.
Status SCHED_EDITOR();

// Lists up to 20 records from FILE_POINTER at the cursor, one per line: the
// time part and the first 19 characters of the command.
void SHOW_EVENTS();

// Puts LAST_POINTER back to its value at load.
void reset_editor();

}  // namespace kemo
