// Start-up: the executive's entry point. It decides whether the executive
// may start at all (Alt held, a copy already installed), records the
// foreground video state, reads the command line and finds the command
// interpreter, captures the home directory, builds the schedule, installs
// the handlers and enters the foreground loop.
//
// The command line has one option, "bo" (boot mode): the environment passed
// to every child, and searched for COMSPEC, is then read from KEMO.IBE into
// the boot environment block, and the command interpreter runs KEMOAUTO.BAT
// at start.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The boot-mode environment file, in the current directory at start.
inline constexpr char BOOT_FILE[] = "KEMO.IBE";

// The command tail that runs the start-up batch: count 16, the text, and a
// NUL where the closing CR goes once the batch file has been found.
inline constexpr uint8_t AUTOBAT[18] = {16,  ' ', '/', 'C', ' ', 'K', 'E', 'M', 'O',
                                        'A', 'U', 'T', 'O', '.', 'B', 'A', 'T', 0};
constexpr int AUTOBAT_NAME_OFF = 5;  // after the count and " /C "

// The messages for an installed copy; their first "0.90" names the
// installed copy's version before they are shown.
inline constexpr char KEMO_BUSY[] = "\r\nKEMO 0.90 already running.\r\n$";
inline constexpr char NO_COMSPEC_MSG[] =
    "\r\nKEMO: the environment names no command interpreter (no COMSPEC=; in boot mode in KEMO.IBE).\r\n$";
inline constexpr char KEMO_DIFF[] = "Terminate KEMO 0.90 before starting KEMO 0.90\r\n$";
constexpr int KEMO_VER1_OFF = 7;
constexpr int KEMO_VER2_OFF = 15;
constexpr int VERSION_CHARS = 4;

// Program entry. Ends the executive with exit code 0 (Alt held, a copy
// installed, no COMSPEC or own path, the current directory unreadable) or
// enters the foreground loop; never returns.
[[noreturn]] void START_UP();

// Reads the command tail and chooses the environment: the boot block when
// "bo" or "BO" follows the leading spaces and KEMO.IBE gave something,
// else the executive's own. Finds COMSPEC in it (COMSPEC_PNAME) and the
// executive's own path (TEXT_FILE). Failure when either is missing.
Status CMD_DECODER();

// Reads KEMO.IBE into the boot environment block, lines becoming
// NUL-terminated strings, closed by an empty one. Failure when the file
// cannot be opened or gives no byte.
Status GET_ENVIR();


}  // namespace kemo
