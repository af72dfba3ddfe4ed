// The typed facade for BIOS requests (video 10h, keyboard 16h, equipment 11h).
#include "platform/dos_api.h"

namespace kemo {

namespace {
// Starts a request with the function number in AH. The calls below add their arguments, raise the
// interrupt and read the answer from the same registers.
Regs request(uint8_t ah) {
    Regs r;
    r.set_ah(ah);
    return r;
}
}  // namespace

void Bios::set_mode(uint8_t mode) {
    Regs r = request(0x00);
    r.set_al(mode);
    m_.raise(0x10, r);
}

void Bios::set_cursor(uint8_t page, CursorPos pos) {
    Regs r = request(0x02);
    r.set_bh(page);
    r.dx = pos.word();
    m_.raise(0x10, r);
}

CursorPos Bios::get_cursor(uint8_t page) {
    Regs r = request(0x03);
    r.set_bh(page);
    m_.raise(0x10, r);
    return CursorPos::from_word(r.dx);
}

void Bios::set_page(uint8_t page) {
    Regs r = request(0x05);
    r.set_al(page);
    m_.raise(0x10, r);
}

void Bios::teletype(uint8_t c) {
    Regs r = request(0x0E);
    r.set_al(c);
    m_.raise(0x10, r);
}

VideoMode Bios::get_mode() {
    Regs r = request(0x0F);
    m_.raise(0x10, r);
    // The answer holds the mode in AL, the active page in BH and the column count in AH.
    return VideoMode{r.al(), r.bh(), r.ah()};
}

namespace {
// BL = 10h asks for the adapter information. CX is cleared beforehand because a BIOS without an
// EGA leaves the registers alone, so a CX that is still 0 means no adapter.
Regs ega_request(Machine& m) {
    Regs r = request(0x12);
    r.bx = 0x0010;
    r.cx = 0;
    m.raise(0x10, r);
    return r;
}
}  // namespace

uint16_t Bios::ega_info_bx() { return ega_request(m_).bx; }
uint16_t Bios::ega_info_cx() { return ega_request(m_).cx; }
bool Bios::ega_present() { return ega_request(m_).cx != 0; }

// Waits for a key; 0 comes back when an end request broke the wait.
uint16_t Bios::read_key() {
    Regs r = request(0x00);
    m_.raise(0x16, r);
    return r.ax;
}

// The key stays in the buffer, so a following read_key returns it at once.
bool Bios::key_available() {
    Regs r = request(0x01);
    m_.raise(0x16, r);
    return !r.zero();
}

uint8_t Bios::shift_flags() {
    Regs r = request(0x02);
    m_.raise(0x16, r);
    return r.al();
}

uint16_t Bios::equipment() {
    Regs r;
    m_.raise(0x11, r);
    return r.ax;
}

}  // namespace kemo
