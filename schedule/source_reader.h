// The input routines shared by the schedule compiler, the schedule editor
// and the date and time dialogue. INP_HANDLE decides where input comes from:
// a DOS handle (file mode: the schedule source, read through the 80 bytes of
// PNAME, nothing echoed) or 0 (keyboard mode: DOS console input with echo).
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// 0: keyboard mode; otherwise the handle of the open schedule source.
extern uint16_t INP_HANDLE;
// File mode: index in PNAME of the next unread byte, and the number of
// unread bytes from there on (always inside the 80 bytes).
extern uint16_t INP_POINTER;
extern uint16_t INP_COUNT;

constexpr uint16_t INPUT_BUFFER_SIZE = 80;

// "\r\n$", printed by SEND_CRLF.
inline constexpr char CRLF[] = "\r\n$";

constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;

// Reads up to 80 bytes of the source into the start of the input buffer.
// Leaves INP_POINTER and INP_COUNT alone.
Result<uint16_t> FILE_READ();

// Moves the unread bytes to the buffer start and fills the rest from the
// source. A failed read adds nothing.
void REFILL_BUFFER();

// One character: a key (keyboard mode; always succeeds) or the next source
// byte (file mode; failure at the end of input or on a read error).
Result<uint8_t> GET_BYTE();

// File mode: skips the rest of the current line (up to its CR and one LF
// after it, or up to an LF alone) and the leading spaces of the next.
// Afterwards the next line's first non-space byte starts the buffer;
// INP_COUNT 0 means the end of the source.
void NEXT_LINE();

// Reads one line into CMDTAIL: byte 1 the length, the text from byte 2.
// Keyboard mode: DOS buffered input limited by byte 0, then CR LF.
// File mode: the bytes up to a CR or an LF (the last byte copied counts as
// the line end).
void GET_DATA();

// How TIME_EDIT ended.
struct TimeEdit {
    bool accepted = false;
    bool end_of_input = false;  // rejected because the source ended
    uint8_t ch = 0;             // the character that ended the walk
    uint8_t pos = 0;            // template position at that moment
    // File mode, for diagnostics (source offsets, 0: did not happen): just
    // after a space that moved the walk from the START part on to DURATION
    // or PERIOD, and where the characters discarded after the template's
    // end began.
    uint32_t start_left_by_space = 0;
    uint32_t discarded_from = 0;
};

// Fills the time part in the record buffer (already loaded with the
// record's present time part) by walking TIME_PARAM; see the source text
// rules. In keyboard mode the screen follows the walk: the cursor must stand
// at the start of the line that shows the time part.
TimeEdit TIME_EDIT();

// The walk over the template: position p (0 to 60) and the last character
// passed.
struct TimeWalk {
    uint8_t p = 0;
    uint8_t last = 0;
};

// Passes position p: its record-buffer character becomes the last passed
// one, p advances, and in keyboard mode the character is printed.
void LINE_ECHO(TimeWalk& walk);

// Prints CR LF (DOS string output).
void SEND_CRLF();

// File mode: the reads take no more of the source than it holds from the
// present position at this call, so a source that grows while it is read
// (or never ends) is read to that size and no further. Fails when the size
// cannot be had; unbound_source() lets the reads go on to the end again.
Status bound_source();
void unbound_source();

// Source offset of the next unread byte in file mode, counted from the
// first FILE_READ after reset_source_offset(). Used for diagnostics only.
uint32_t source_offset();
void reset_source_offset();

// Puts INP_HANDLE, INP_POINTER and INP_COUNT, the source offset and the
// source bound back to their values at load.
void reset_source_reader();

}  // namespace kemo
