// Saving the text screen into the screen-save file and putting a screen
// image back from a file. The image is the first 4000 bytes of the
// foreground video segment: 25 rows of 80 cells, each a character and its
// attribute, top row first, with no header.
#pragma once

#include <cstdint>

#include "base/storage.h"
#include "platform/types.h"

namespace kemo {

constexpr uint16_t SCREEN_BYTES = 4000;


// Cursor that belongs to the saved screen: row in the high byte, column in
// the low byte. Whoever saves a screen sets it; whoever restores one moves
// the cursor there.
extern uint16_t VID_CURSOR;

// Video mode 7 or a mode from 0 to 3.
constexpr bool is_text_mode(uint8_t mode) { return mode == 7 || mode <= 3; }

// Writes the screen into VIDEO_FILE (opened write-only and private, or
// created new), at the start of the file, without truncating it. The file
// never holds the activity indicator: while it shows, the cell it covers
// is saved in its place. Waits for the delay-list lock and holds it across
// the write. Failure when the file can neither be opened nor
// created; otherwise the status of the close.
Status VIDEO_SAVE();

// Reads up to 4000 bytes of the file at path straight into the foreground
// video segment. Failure (screen untouched) when the file cannot be opened;
// success otherwise, whatever the read gave.
Status VIDEO_LOAD(const char* path);

// What follows a program's end in the foreground, after a job and after the
// command interpreter: in a text mode, CR LF, the foreground page's cursor
// into VID_CURSOR and the screen into the file; in any other mode the file
// is deleted so that no stale screen comes back later.
void KEEP_LAST_SCREEN();

// A copy of the foreground screen in the executive's own storage: the 4000
// bytes of the foreground video segment and the foreground page's cursor.
// It puts a screen back exactly as it was without a file, as the dispatcher
// does when the program it prepared the screen for could not be loaded.
struct ScreenImage {
    uint8_t cells[SCREEN_BYTES];
    uint16_t cursor = 0;
};
void take_screen_image(ScreenImage& image);
void put_screen_image(const ScreenImage& image);

// Puts VIDEO_FILE and VID_CURSOR back to their values at load.
void reset_screen_save();

}  // namespace kemo
