/*
 * Carries out the DOS console functions by raising the video and keyboard interrupts. Output goes
 * character by character to the BIOS teletype, with tabs expanded on the way in most functions.
 * Input comes as key words; a key without an ASCII code is handed out in two reads, and its scan
 * code waits in pending_scan_ in between. The readers, the waiting test and the flush must all
 * respect that byte, or the second half of a key would be lost or turn up in later input.
 */
#include "platform/dos/console.h"

#include <vector>

#include "platform/layout.h"

namespace kemo {

namespace {

constexpr uint8_t BEL = 0x07, BS = 0x08, TAB = 0x09, LF = 0x0A, CR = 0x0D, ESC = 0x1B;
constexpr uint8_t SCAN_F1 = 0x3B, SCAN_F3 = 0x3D, SCAN_LEFT = 0x4B, SCAN_RIGHT = 0x4D, SCAN_DEL = 0x53;
constexpr uint32_t MAX_STRING = 0x10000;

}  // namespace

void DosConsole::bios_teletype(uint8_t c) {
    Regs r;
    r.set_ah(0x0E);
    r.set_al(c);
    r.set_bh(m_.mem.read8(layout::ACTIVE_PAGE));
    m_.raise(0x10, r);
}

uint16_t DosConsole::bios_read_key() {
    Regs r;
    r.set_ah(0x00);
    m_.raise(0x16, r);
    return r.ax;
}

bool DosConsole::bios_key_waiting() {
    Regs r;
    r.set_ah(0x01);
    m_.raise(0x16, r);
    return !r.zero();
}

// Rebuilds the full key word when an earlier read_char has delivered just the 0 of a function key,
// so line input still recognises the key.
uint16_t DosConsole::next_key() {
    if (pending_scan_) {
        const uint16_t key = uint16_t(pending_scan_ << 8);
        pending_scan_ = 0;
        return key;
    }
    return bios_read_key();
}

void DosConsole::write_char(uint8_t c) {
    if (c != TAB) {
        bios_teletype(c);
        return;
    }
    const uint8_t page = m_.mem.read8(layout::ACTIVE_PAGE);
    const uint8_t col = m_.mem.read8(layout::CURSOR_POS + uint16_t(2 * (page & 7)));
    // Spaces up to the next multiple of 8: from column 10 six are written, from column 8 eight.
    // The count is fixed before the first space moves the cursor.
    for (int n = 8 - col % 8; n > 0; --n) bios_teletype(' ');
}

void DosConsole::write_string(FarPtr text) {
    // The offset wraps within the segment, so a string without '$' ends after 64 KiB instead of
    // running forever.
    for (uint32_t i = 0; i < MAX_STRING; ++i) {
        const uint8_t c = m_.mem.read8(text + uint16_t(i));
        if (c == '$') return;
        write_char(c);
    }
}

uint8_t DosConsole::read_char() {
    if (pending_scan_) {
        const uint8_t scan = pending_scan_;
        pending_scan_ = 0;
        return scan;
    }
    const uint16_t key = bios_read_key();
    const uint8_t ascii = uint8_t(key);
    // F1 gives 0 on this call and 3Bh on the next. Key word 0, the answer to an end request,
    // leaves nothing pending.
    if (ascii == 0) pending_scan_ = uint8_t(key >> 8);
    return ascii;
}

bool DosConsole::char_waiting() { return pending_scan_ != 0 || bios_key_waiting(); }

void DosConsole::flush() {
    // The waiting half of a function key counts as typed input and is dropped too.
    pending_scan_ = 0;
    while (bios_key_waiting()) bios_read_key();
}

void DosConsole::read_line(FarPtr buffer) {
    Memory& mem = m_.mem;
    const uint8_t room = mem.read8(buffer);
    if (room == 0) return;
    // The size byte includes the closing CR, so a room of 1 accepts an empty line and nothing
    // else.
    const size_t max_chars = room - 1u;

    std::string tmpl;
    const uint8_t given = mem.read8(buffer + 1);
    // The buffer's old content serves as the editing template just when it looks like an earlier
    // answer: a count that fits and a CR right after the text.
    if (given > 0 && given < room && mem.read8(buffer + uint16_t(2 + given)) == CR) {
        for (uint8_t i = 0; i < given; ++i) tmpl.push_back(char(mem.read8(buffer + uint16_t(2 + i))));
    }

    std::string line;
    std::vector<uint8_t> widths;  // screen cells each character's echo took
    size_t tpos = 0;              // next template character

    // Returns the number of cells used, so that erase can take back the same number. Ctrl-C shows
    // as ^C and counts 2; a tab counts the spaces it took.
    auto echo = [&](uint8_t c) -> uint8_t {
        if (c == TAB) {
            const uint8_t page = mem.read8(layout::ACTIVE_PAGE);
            const uint8_t col = mem.read8(layout::CURSOR_POS + uint16_t(2 * (page & 7)));
            const uint8_t n = uint8_t(8 - col % 8);
            for (uint8_t i = 0; i < n; ++i) bios_teletype(' ');
            return n;
        }
        if (c < 0x20) {
            bios_teletype('^');
            bios_teletype(uint8_t(c + 0x40));
            return 2;
        }
        bios_teletype(c);
        return 1;
    };
    // A full line rings the bell and leaves both the line and the template position as they are.
    auto add = [&](uint8_t c) {
        if (line.size() >= max_chars) {
            bios_teletype(BEL);
            return false;
        }
        line.push_back(char(c));
        widths.push_back(echo(c));
        // Typed characters step through the template as well, so F1 or F3 continues after the
        // characters they replaced.
        ++tpos;
        return true;
    };
    auto erase = [&] {
        if (line.empty()) return;
        // BS moves the cursor without clearing, so each cell needs back, blank and back again.
        for (uint8_t i = 0; i < widths.back(); ++i) {
            bios_teletype(BS);
            bios_teletype(' ');
            bios_teletype(BS);
        }
        line.pop_back();
        widths.pop_back();
        if (tpos > 0) --tpos;
    };

    while (true) {
        // Tested on each pass because an end request makes the key wait return 0. That word
        // matches no editing key below, so the loop comes round to this test.
        if (m_.end_requested()) {
            // The executive is to end: the line is given up, an empty one
            // comes back.
            mem.write8(buffer + 2, CR);
            mem.write8(buffer + 1, 0);
            bios_teletype(CR);
            return;
        }
        const uint16_t key = next_key();
        const uint8_t ascii = uint8_t(key);
        if (ascii == 0) {
            switch (uint8_t(key >> 8)) {
                case SCAN_RIGHT:
                case SCAN_F1:
                    if (tpos < tmpl.size()) add(uint8_t(tmpl[tpos]));
                    break;
                // The size test stops the copy at a full line, so no bell rings.
                case SCAN_F3:
                    while (tpos < tmpl.size() && line.size() < max_chars) add(uint8_t(tmpl[tpos]));
                    break;
                case SCAN_LEFT:
                    erase();
                    break;
                case SCAN_DEL:
                    // Skips a template character without putting it in the line.
                    if (tpos < tmpl.size()) ++tpos;
                    break;
                default:
                    break;
            }
            continue;
        }
        switch (ascii) {
            case CR:
                // The count leaves out the CR: for "DIR" it is 3, the text starts at offset 2 and
                // the CR lies at offset 5.
                mem.copy_in(buffer + 2, line.data(), line.size());
                mem.write8(buffer + uint16_t(2 + line.size()), CR);
                mem.write8(buffer + 1, uint8_t(line.size()));
                bios_teletype(CR);
                return;
            case BS:
                erase();
                break;
            // Gives up the typed text and starts again on a new screen row. The template stays,
            // and copying begins at its first character.
            case ESC:
                bios_teletype('\\');
                bios_teletype(CR);
                bios_teletype(LF);
                line.clear();
                widths.clear();
                tpos = 0;
                break;
            default:
                add(ascii);
                break;
        }
    }
}

void DosConsole::service(Regs& r) {
    switch (r.ah()) {
        case 0x01: {
            const uint8_t c = read_char();
            // The 0 that announces a function key is not echoed.
            if (c) write_char(c);
            r.set_al(c);
            break;
        }
        case 0x02:
            write_char(r.dl());
            r.set_al(r.dl());
            break;
        case 0x06:
            if (r.dl() == 0xFF) {
                // Looking first keeps this function from blocking. For a function key AL is 0 with
                // ZF clear, and the next call delivers the scan code.
                const bool waiting = char_waiting();
                r.set_zero(!waiting);
                r.set_al(waiting ? read_char() : 0);
            } else {
                // Goes straight to the teletype, so a tab is not expanded here, unlike in 02h.
                bios_teletype(r.dl());
                r.set_al(r.dl());
            }
            break;
        case 0x07:
        case 0x08:
            r.set_al(read_char());
            break;
        case 0x09:
            write_string(r.ds_dx());
            r.set_al('$');
            break;
        case 0x0A:
            read_line(r.ds_dx());
            break;
        case 0x0B:
            r.set_al(char_waiting() ? 0xFF : 0x00);
            break;
        case 0x0C: {
            flush();
            const uint8_t then = r.al();
            // 0Ch is not among the functions accepted, so the call below nests one level at most.
            // Any other number just flushes and returns AL = 0.
            if (then == 0x01 || then == 0x06 || then == 0x07 || then == 0x08 || then == 0x0A) {
                r.set_ah(then);
                service(r);
            } else {
                r.set_al(0);
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace kemo
