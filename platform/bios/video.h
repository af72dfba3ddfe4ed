// The video BIOS (interrupt 10h) over text video memory. The BIOS data area
// is the one record of the video state (mode, columns, page size, active
// page, the cursors of the eight pages), so code that reads or writes those
// fields directly sees the same state as the BIOS.
#pragma once

#include <cstdint>

#include "platform/dos_api.h"
#include "platform/machine.h"

namespace kemo {

struct PcConfig;

class BiosVideo {
public:
    static constexpr uint8_t ROWS = 25;
    static constexpr uint8_t TEXT_PAGES = 8;

    BiosVideo(Machine& m, const PcConfig& config);

    // Points vector 10h at the video BIOS.
    void install();
    // Interrupt 10h.
    void service(Regs& r);

    // 00h. Bit 7 of the mode keeps the memory as it is (as on an EGA).
    void set_mode(uint8_t mode);
    uint8_t mode() const;
    uint8_t columns() const;
    uint8_t active_page() const;
    uint16_t segment() const;     // B000h for mode 7, B800h for modes 0-6, A000h above
    bool text_mode() const;       // modes 0-3 and 7: video memory holds characters
    uint8_t page_count() const;   // pages that 05h accepts in this mode

    CursorPos cursor(uint8_t page) const;            // 03h
    void set_cursor(uint8_t page, CursorPos pos);    // 02h
    void set_page(uint8_t page);                     // 05h; a page the mode has not is ignored

    // 0Eh on the active page: writes the character (keeping the cell's
    // attribute) and advances, wrapping at the last column and scrolling at
    // the last row; CR, LF and BS move the cursor; BEL rings and leaves no
    // mark. In a graphics mode only the cursor moves.
    void teletype(uint8_t c);

    // Address of a character cell in text video memory.
    FarPtr cell(uint8_t page, uint8_t row, uint8_t col) const;
    // Times the bell has rung (BEL through the teletype).
    uint32_t bells() const { return bells_; }

private:
    void scroll_up(uint8_t page, uint8_t fill_attribute);
    void ega_info(Regs& r) const;

    Machine& m_;
    const bool ega_present_;
    const bool mono_;
    uint32_t bells_ = 0;
};

}  // namespace kemo
