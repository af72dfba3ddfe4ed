/*
 * Models the video BIOS by reading and writing the BIOS data area and video memory. Interrupt 10h
 * enters at service, which picks a method by AH. set_mode lays down the state that the others
 * build on: mode, column count, page size, active page and cursors. Since these are read afresh
 * from the data area at each use, a program that changes them there directly also changes what the
 * next call does. teletype ties the parts together, taking the active page's cursor, writing
 * through cell, scrolling when needed and storing the cursor again.
 */
#include "platform/bios/video.h"

#include "platform/layout.h"
#include "platform/pc.h"

namespace kemo {

namespace {

constexpr uint8_t BEL = 0x07, BS = 0x08, LF = 0x0A, CR = 0x0D;
constexpr uint16_t BLANK_CELL = 0x0720;  // space on light grey
constexpr uint16_t GRAPHICS_SEG = 0xA000;
constexpr uint16_t CGA_GRAPHICS_BYTES = 0x4000;
constexpr FarPtr CRTC_PORT(0x0040, 0x0063);
constexpr FarPtr ROWS_MINUS_ONE(0x0040, 0x0084);

bool is_text(uint8_t mode) { return mode <= 3 || mode == 7; }

// Mode 6 and unlisted modes count as 80 columns.
uint8_t columns_of(uint8_t mode) {
    switch (mode) {
        case 0: case 1: case 4: case 5: case 0x0D: case 0x13: return 40;
        default: return 80;
    }
}

uint16_t segment_of(uint8_t mode) {
    if (mode == 7) return layout::MONO_SEG;
    if (mode <= 6) return layout::COLOUR_SEG;
    return GRAPHICS_SEG;
}

}  // namespace

// Equipment bits 4 and 5 both set mean a monochrome display, which ega_info reports later.
BiosVideo::BiosVideo(Machine& m, const PcConfig& config)
    : m_(m), ega_present_(config.ega_present), mono_((config.equipment & 0x30) == 0x30) {}

void BiosVideo::install() {
    m_.set_vector(0x10, m_.add_code(layout::BIOS_CODE_SEG, "BIOS video", [this](Regs& r) { service(r); }));
}

uint8_t BiosVideo::mode() const { return m_.mem.read8(layout::VIDEO_MODE); }
uint8_t BiosVideo::columns() const { return uint8_t(m_.mem.read16(layout::VIDEO_COLUMNS)); }
uint8_t BiosVideo::active_page() const { return m_.mem.read8(layout::ACTIVE_PAGE); }
uint16_t BiosVideo::segment() const { return segment_of(mode()); }
bool BiosVideo::text_mode() const { return is_text(mode()); }
uint8_t BiosVideo::page_count() const { return text_mode() ? TEXT_PAGES : 1; }

void BiosVideo::set_mode(uint8_t requested) {
    // Bit 7 is a flag and not part of the number: 83h sets mode 3 and leaves the characters on the
    // screen.
    const bool keep_memory = requested & 0x80;
    const uint8_t mode = requested & 0x7F;
    Memory& mem = m_.mem;
    mem.write8(layout::VIDEO_MODE, mode);
    mem.write16(layout::VIDEO_COLUMNS, columns_of(mode));
    mem.write16(layout::VIDEO_PAGE_SIZE, is_text(mode) ? layout::PAGE_BYTES : CGA_GRAPHICS_BYTES);
    mem.write16(layout::VIDEO_PAGE_START, 0);
    mem.write8(layout::ACTIVE_PAGE, 0);
    mem.write16(CRTC_PORT, mode == 7 ? 0x3B4 : 0x3D4);
    mem.write8(ROWS_MINUS_ONE, ROWS - 1);
    // All eight cursors go home, even in graphics modes, which have just one page.
    for (uint8_t p = 0; p < TEXT_PAGES; ++p) mem.write16(layout::CURSOR_POS + uint16_t(2 * p), 0);
    if (keep_memory) return;
    const FarPtr base(segment_of(mode), 0);
    // Text modes blank all eight pages, so a later page switch shows no leftovers. Graphics modes
    // up to 6 get zero bytes, and higher modes are not cleared.
    if (is_text(mode)) {
        for (uint32_t i = 0; i < uint32_t(TEXT_PAGES) * layout::PAGE_BYTES; i += 2)
            mem.write16(base + uint16_t(i), BLANK_CELL);
    } else if (mode <= 6) {
        mem.fill(base, 0, CGA_GRAPHICS_BYTES);
    }
}

CursorPos BiosVideo::cursor(uint8_t page) const {
    // The mask keeps the index within the eight stored cursors, so page 9 reads the cursor of page
    // 1.
    return CursorPos::from_word(m_.mem.read16(layout::CURSOR_POS + uint16_t(2 * (page & 7))));
}

void BiosVideo::set_cursor(uint8_t page, CursorPos pos) {
    m_.mem.write16(layout::CURSOR_POS + uint16_t(2 * (page & 7)), pos.word());
}

void BiosVideo::set_page(uint8_t page) {
    if (page >= page_count()) return;
    m_.mem.write8(layout::ACTIVE_PAGE, page);
    m_.mem.write16(layout::VIDEO_PAGE_START, uint16_t(page * m_.mem.read16(layout::VIDEO_PAGE_SIZE)));
}

// Does no range check, so callers must pass a position on the screen. With 80 columns, page 0, row
// 1, column 2 lies at offset (80 + 2) * 2 = 164.
FarPtr BiosVideo::cell(uint8_t page, uint8_t row, uint8_t col) const {
    return FarPtr(segment(), uint16_t(page * layout::PAGE_BYTES + (row * columns() + col) * 2));
}

void BiosVideo::scroll_up(uint8_t page, uint8_t fill_attribute) {
    if (!text_mode()) return;
    Memory& mem = m_.mem;
    const uint8_t cols = columns();
    // Rows are copied from the top down, so each is read before it is overwritten.
    for (uint8_t row = 1; row < ROWS; ++row)
        for (uint8_t col = 0; col < cols; ++col)
            mem.write16(cell(page, uint8_t(row - 1), col), mem.read16(cell(page, row, col)));
    // Attribute 07h gives the cell 0720h: the attribute in the high byte, the space in the low.
    for (uint8_t col = 0; col < cols; ++col)
        mem.write16(cell(page, ROWS - 1, col), uint16_t((fill_attribute << 8) | ' '));
}

// BS, CR and LF only adjust pos or new_line, and the cursor is stored once at the end. BEL returns
// early because it leaves the cursor alone.
void BiosVideo::teletype(uint8_t c) {
    const uint8_t page = active_page();
    CursorPos pos = cursor(page);
    bool new_line = false;
    switch (c) {
        case BEL:
            ++bells_;
            m_.mem.note_video_change();  // a frame rings it
            return;
        case BS:
            if (pos.col > 0) --pos.col;
            break;
        case CR:
            pos.col = 0;
            break;
        // LF keeps the column; it takes a CR to return to column 0.
        case LF:
            new_line = true;
            break;
        default:
            if (text_mode()) m_.mem.write8(cell(page, pos.row, pos.col), c);
            // A character in column 79 of 80 is written first, then the cursor wraps at once to
            // column 0 of the next line.
            if (++pos.col >= columns()) {
                pos.col = 0;
                new_line = true;
            }
            break;
    }
    if (new_line) {
        // On the last row the cursor stays put and the text moves up. After a wrap the column is
        // already 0, so the attribute comes from the first cell of that row.
        if (pos.row + 1 < ROWS) {
            ++pos.row;
        } else {
            // The new bottom line takes the attribute of the cell the cursor
            // stands on, as the PC BIOS does.
            const uint8_t attr = text_mode() ? m_.mem.read8(cell(page, pos.row, pos.col) + 1) : 0;
            scroll_up(page, attr);
        }
    }
    set_cursor(page, pos);
}

void BiosVideo::ega_info(Regs& r) const {
    if (!ega_present_) return;  // BL stays 10h: no EGA answered
    r.set_bh(mono_ ? 1 : 0);    // monochrome or colour monitor
    r.set_bl(3);                // 256 KiB on the adapter
    r.set_ch(0);                // feature bits
    r.set_cl(mono_ ? 0x0B : 0x09);  // switches: enhanced colour or mono display
}

void BiosVideo::service(Regs& r) {
    // An interrupt is entered with interrupts off; turning them on lets ticks and keys through
    // during the call.
    m_.sti();
    switch (r.ah()) {
        case 0x00:
            set_mode(r.al());
            break;
        case 0x02:
            set_cursor(r.bh(), CursorPos{r.dh(), r.dl()});
            break;
        case 0x03: {
            const CursorPos pos = cursor(r.bh());
            // DX takes the packed cursor word, with the row in DH and the column in DL.
            r.dx = pos.word();
            r.cx = 0x0607;  // cursor shape: the default underline
            break;
        }
        case 0x05:
            set_page(r.al());
            break;
        case 0x0E:
            teletype(r.al());
            break;
        case 0x0F:
            r.set_al(mode());
            r.set_ah(columns());
            r.set_bh(active_page());
            break;
        case 0x12:
            // Function 12h is split further by BL, and just 10h is answered.
            if (r.bl() == 0x10) ega_info(r);
            break;
        default:
            break;  // other functions are not modelled and change nothing
    }
}

}  // namespace kemo
