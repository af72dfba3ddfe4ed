// Small screen and directory helpers shared by start-up, the interrupt
// installation, the idle screen, the break prompt, the menu and the editor.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// Room CAPTURE_PATH needs: drive letter, ":\", at most 63 characters of
// directory and the closing NUL.
constexpr int CAPTURE_PATH_ROOM = 67;

// Fills a buffer of at least 67 bytes whose second and third characters
// already hold ":\" with the current drive and directory: the drive letter
// into the first character, the directory of that drive (no drive, no
// leading "\", NUL-terminated) from the fourth on; a root directory leaves
// the drive letter and ":\" alone. Returns the status of the directory
// request. A directory too long for the buffer is refused with
// DOS_PATH_NOT_FOUND and leaves just the drive and ":\", so a caller never
// works with a cut path.
Status CAPTURE_PATH(char* buffer);

// Clears the screen by setting the foreground video mode (the cursor goes
// home). Unlike SETVIDMODE it does not select the display page.
void CLEAR_TEXT();

// The attribute of the idle stripe and of the editor's head: black on light
// grey.
constexpr uint8_t STRIPE_ATTRIBUTE = 0x70;

// Gives the 80 cells of the top row of the foreground video segment the
// attribute; the characters stay.
void PUT_STRIPE(uint8_t attribute);

// Sets the foreground video mode (clearing the screen, cursor home) and
// makes the foreground page the active page.
void SETVIDMODE();

}  // namespace kemo
