// The Shift-Ctrl-Break prompt, opened by the DOS service interceptor inside
// the interrupted program's next DOS request. It offers to abort the
// program, to open a DOS shell, to open the menu, or to resume; ten seconds
// without a key resume. The program's current drive and directory are put
// back on every way out, its screen when it resumes.
#pragma once

#include <cstdint>

namespace kemo {

// The prompt on the top row: 80 characters (the last a space), CR LF, "$".
inline constexpr char BREAK_PROMPT[] =
    "<< KEMO ShiftControlBreak:  (A)bort Program  (D)OS  (M)enu  (R)esume Program >> \r\n$";
static_assert(sizeof BREAK_PROMPT - 1 == 80 + 3);

// 80 spaces, CR LF, "$": written over the prompt when a screen is repaired.
inline constexpr char BLANK_LINE[] =
    "                                                                                \r\n$";
static_assert(sizeof BLANK_LINE - 1 == 80 + 3);

// Dark grey on light grey (blinking where bit 7 blinks), text modes only.
constexpr uint8_t PROMPT_ATTRIBUTE = 0xF8;

// Advances of REALTIME's low 16 bits before the prompt gives up: ten of the
// tick handler's steps of 19, about ten seconds.
constexpr uint16_t PROMPT_WAIT = 190;

// The interrupted program's current drive and directory: the drive letter,
// ":\", the directory, a zero byte. "A:\" and zeros at load.
constexpr int BREAK_DIR_SIZE = 74;
extern char BREAK_DIR[BREAK_DIR_SIZE];

// Runs the prompt and returns the state of TB_ABORT (the TB_ABORT bit, or
// 0). Called only by the DOS service interceptor, with a child running, with
// TB_EXEC set and interrupts enabled. The pending request's registers stay
// with the interceptor and are not touched; the interceptor's own
// per-request variables (INT21_FL, CUR_PSP), which the prompt's nested
// requests overwrite, are put back before the return. The prompt's own
// console requests (key test and read, discarding keys, the prompt and the
// blank line) go straight to INT21_VEC; everything else it does, the bell
// included, passes the interceptor.
//
// The video state of the interrupted program is recorded in the top entry
// of CSV_TAB; its text screen is saved into the screen-save file.
//
// "!" chosen in the menu opened from here (TERMINATE_PENDING) ends the
// prompt as "A" does: the program is ended first, and the executive
// terminates once it is back at depth 0.
uint8_t BREAK_OPTION();

// Puts BREAK_DIR back to its value at load.
void reset_break_option();

}  // namespace kemo
