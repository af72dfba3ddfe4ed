// DOS character input and output (functions 01h, 02h, 06h-0Ch). Output goes
// through the BIOS teletype of the active page (interrupt 10h), input through
// the keyboard BIOS (interrupt 16h), so handlers hooked there see DOS's use.
//
// Buffered line input (0Ah) edits as DOS does: Backspace and Left erase the
// last character on the screen, Esc shows "\" and starts the line again on
// the next row, a character beyond the room rings the bell and is refused,
// and Enter stores CR after the text and the count (CR not counted) in byte
// 1. Control characters are shown as "^X" and Tab as spaces to the next
// multiple of 8. A buffer whose count byte on entry is nonzero and smaller
// than the room, with CR after that many characters, offers that text as a
// template: Right or F1 copies its next character, F3 the rest of it, Del
// skips one; typing a character moves along the template too.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"

namespace kemo {

class DosConsole {
public:
    explicit DosConsole(Machine& m) : m_(m) {}

    // The console functions, by AH.
    void service(Regs& r);

    void write_char(uint8_t c);             // 02h, with Tab expanded
    void write_string(FarPtr dollar_text);  // 09h
    uint8_t read_char();                    // 07h/08h: no echo; extended key = 0, then its scan code
    bool char_waiting();                    // 0Bh
    void flush();                           // 0Ch, AL=00h
    void read_line(FarPtr buffer);          // 0Ah

private:
    void bios_teletype(uint8_t c);
    uint16_t bios_read_key();   // waits
    bool bios_key_waiting();
    // The next key as a word: a pending extended code from 07h comes first.
    uint16_t next_key();

    Machine& m_;
    uint8_t pending_scan_ = 0;  // second half of an extended key read by 07h
};

}  // namespace kemo
