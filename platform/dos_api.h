// The typed facade for DOS and BIOS requests. Every call builds the
// registers and raises the interrupt through its vector, so a request made
// here passes whatever handlers are installed, the executive's own included.
// Buffers and strings travel through a scratch slice of the PC's memory;
// calls that take a FarPtr work on that memory directly.
#pragma once

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/types.h"

namespace kemo {

struct DosDate {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1;
    uint8_t weekday = 0;  // 0 = Sunday; ignored when setting
};

struct DosTime {
    uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

struct CursorPos {
    uint8_t row = 0, col = 0;
    uint16_t word() const { return uint16_t((row << 8) | col); }
    static CursorPos from_word(uint16_t w) { return CursorPos{uint8_t(w >> 8), uint8_t(w)}; }
    bool operator==(const CursorPos&) const = default;
};

struct VideoMode {
    uint8_t mode = 3, page = 0, columns = 80;
};

// Access modes of DOS function 3Dh.
enum OpenMode : uint8_t {
    OPEN_READ = 0x00,
    OPEN_WRITE = 0x01,
    OPEN_READ_WRITE = 0x02,
    OPEN_NO_INHERIT = 0x80,
};

enum SeekMethod : uint8_t { SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

class Dos {
public:
    explicit Dos(Machine& m) : m_(m) {}

    Machine& machine() { return m_; }

    // Raises interrupt 21h with the given registers.
    void call(Regs& r) { m_.raise(0x21, r); }

    // --- console ---
    void put_char(uint8_t c);                       // 02h
    uint8_t read_key();                             // 07h (no echo, waits)
    bool key_waiting();                             // 0Bh
    void flush_keys();                              // 0Ch, AL=00h
    void print(const std::string& dollar_text);     // 09h; the text carries its own "$"
    void print_at(FarPtr dollar_text);              // 09h on memory
    // 0Ah on a buffer in memory: byte 0 room, byte 1 count, text from byte 2.
    void buffered_input(FarPtr buffer);

    // --- drives and directories ---
    uint8_t select_disk(uint8_t drive);             // 0Eh; returns the number of drives
    uint8_t current_disk();                         // 19h; 0 = A
    Status set_directory(const std::string& path);  // 3Bh
    // 47h: drive 0 = current, 1 = A. The directory without drive or leading "\".
    Result<std::string> get_directory(uint8_t drive);

    // --- files ---
    Result<uint16_t> create(const std::string& path, uint16_t attributes = 0);      // 3Ch
    Result<uint16_t> create_new(const std::string& path, uint16_t attributes = 0);  // 5Bh
    Result<uint16_t> open(const std::string& path, uint8_t mode);                    // 3Dh
    Status close(uint16_t handle);                                                   // 3Eh
    Result<uint16_t> read(uint16_t handle, void* buffer, uint16_t count);            // 3Fh
    Result<uint16_t> read_to(uint16_t handle, FarPtr buffer, uint16_t count);        // 3Fh
    Result<uint16_t> write(uint16_t handle, const void* data, uint16_t count);       // 40h
    Result<uint16_t> write_from(uint16_t handle, FarPtr data, uint16_t count);       // 40h
    Status unlink(const std::string& path);                                          // 41h
    Result<uint32_t> seek(uint16_t handle, uint8_t method, int32_t offset);          // 42h
    // The bytes from the file position to the end (42h three times: where it
    // stands, the end, back). A read loop that takes no more than this ends
    // even on a file that keeps growing.
    Result<uint32_t> bytes_left(uint16_t handle);
    Status rename(const std::string& from, const std::string& to);                   // 56h
    Status commit(uint16_t handle);                                                  // 68h

    // --- date and time ---
    DosDate get_date();                                                             // 2Ah
    // 2Bh / 2Dh: AL comes back 00h (accepted) or FFh (refused). subfunction is
    // the byte passed in AL (the executive's guard carries a check byte there).
    uint8_t set_date(uint16_t year_word, uint16_t month_day_word, uint8_t subfunction = 0);
    DosTime get_time();                                                             // 2Ch
    uint8_t set_time(uint16_t hour_minute_word, uint16_t second_hundredths_word, uint8_t subfunction = 0);

    // --- vectors ---
    void set_vector(uint8_t n, FarPtr handler);     // 25h
    FarPtr get_vector(uint8_t n);                   // 35h

    // --- memory and processes ---
    Result<uint16_t> allocate(uint16_t paragraphs);          // 48h; on failure value = largest free
    Status release(uint16_t segment);                        // 49h
    Result<uint16_t> resize(uint16_t segment, uint16_t paragraphs);  // 4Ah; failure value = largest possible
    // 4Bh/00h: param_block points at the load-and-execute parameter block.
    Status exec(const std::string& path, FarPtr param_block);
    Status exec_at(FarPtr path, FarPtr param_block);
    // 4Bh/00h for a program started from outside the executive (a test, a
    // first program): the parameter block, the command tail (a space usually
    // leads it; at most 126 characters) and the path are laid out at area,
    // which needs 0x200 bytes. env_seg 0 passes a copy of the current one.
    Status exec_with_tail(FarPtr area, const std::string& path, const std::string& tail, uint16_t env_seg);
    [[noreturn]] void terminate(uint8_t code);                      // 4Ch
    [[noreturn]] void keep_resident(uint8_t code, uint16_t paragraphs);  // 31h
    uint16_t return_code();                                  // 4Dh: AH how, AL code
    uint16_t get_psp();                                      // 62h

private:
    Machine& m_;
};

class Bios {
public:
    explicit Bios(Machine& m) : m_(m) {}

    // --- video (10h) ---
    void set_mode(uint8_t mode);                             // 00h
    void set_cursor(uint8_t page, CursorPos pos);           // 02h
    CursorPos get_cursor(uint8_t page);                     // 03h
    void set_page(uint8_t page);                            // 05h
    void teletype(uint8_t c);                               // 0Eh
    VideoMode get_mode();                                   // 0Fh
    // 12h/10h: BX and CX of the answer; (0, 0) style answers mean no EGA.
    uint16_t ega_info_bx();
    uint16_t ega_info_cx();
    bool ega_present();  // non-zero feature and switch word

    // --- keyboard (16h) ---
    uint16_t read_key();        // 00h: scan code high, ASCII low
    bool key_available();       // 01h
    uint8_t shift_flags();      // 02h

    // --- equipment (11h), system services (15h) ---
    uint16_t equipment();
    void system_services(Regs& r) { m_.raise(0x15, r); }

private:
    Machine& m_;
};

// Shift flag bits of the BIOS keyboard flag byte.
enum ShiftFlag : uint8_t {
    SHIFT_RIGHT = 0x01,
    SHIFT_LEFT = 0x02,
    SHIFT_CTRL = 0x04,
    SHIFT_ALT = 0x08,
    SCROLL_LOCK = 0x10,
};

}  // namespace kemo

namespace kemo {
// Facades on the active machine, for the executive's own requests.
inline Dos active_dos() { return Dos(*active_machine()); }
inline Bios active_bios() { return Bios(*active_machine()); }
}  // namespace kemo
