// The main menu, opened from the idle screen, from the break prompt and on
// every pass of the foreground loop while no usable schedule exists. It
// offers a DOS shell, the schedule editor, the help text, Quiet Mode, the
// date and time, a return to the previous screen and termination, plus the
// log viewer that the box does not show. Also here: the paged file viewer.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/storage.h"
#include "platform/types.h"

namespace kemo {

// The menu box: twelve lines of 26 characters, each with CR LF, then one
// more LF, so that the cursor ends on row 13, column 0.
inline constexpr char MENU_PROMPT[] =
    ".------------------------.\r\n"
    "|     KEMO 0.90 Menu     |\r\n"
    "+------------------------+\r\n"
    "|   D...DOS              |\r\n"
    "|   E...Edit Schedule    |\r\n"
    "|   H...Help             |\r\n"
    "|   Q...Quiet Mode       |\r\n"
    "|   S...Set Date & Time  |\r\n"
    "|                        |\r\n"
    "|   *...Previous Screen  |\r\n"
    "|   !...Terminate KEMO   |\r\n"
    "`------------------------'\r\n"
    "\n$";
constexpr int MENU_BOX_WIDTH = 26;
constexpr int MENU_BOX_LINES = 12;
static_assert(sizeof MENU_PROMPT - 1 == MENU_BOX_LINES * (MENU_BOX_WIDTH + 2) + 2);

// The log file, relative to the home directory. The executive only reads it.
constexpr int LOG_FILE_SIZE = 22;
inline constexpr char LOG_FILE[LOG_FILE_SIZE] = "KEMO.LOG";

// Advances of REALTIME's low 16 bits the menu waits for a choice: ten of
// the tick handler's steps of 19, about ten seconds.
constexpr uint16_t MENU_WAIT = 190;

// Lines the viewer shows before it waits for a key, and its block size.
constexpr int VIEWER_PAGE_LINES = 24;
constexpr uint16_t VIEWER_BLOCK = 79;


// Shows the menu and acts on the choices. Returns when the user leaves it
// ("*", "Q", ten seconds without a key, or "!" while a child waits), and
// at once when the editor's working copy can be neither opened nor created.
// At depth 0, "!" terminates the executive and does not return.
void MAIN_MENU();

// Shows the file at path from byte offset start, a page of 24 screen rows
// at a time on a cleared screen (a line longer than the screen is wide
// takes the rows it wraps over), with a key wait after each page: "Q" or
// Esc leaves, "B", PgUp or Up goes back a page, Home to the first and End
// to the last, any other key on to the next page, and past the last page
// out. from_last_page: the last page is shown first (the log's newest
// lines).
void SHOW_FILE(const char* path, uint16_t start, bool from_last_page = false);

// An end asked from outside the console (an end signal, the terminal
// lost): the foreground loop runs the terminate step at its next turn, and
// a running outermost child is ended at its next DOS request, as "!" over
// it does. Runs under the interrupt lock.
void request_terminate();

// Puts TERMINATE_PENDING back to its value at load.
void reset_main_menu();

}  // namespace kemo
