/*
 * Works on the active machine through DOS, BIOS and direct video memory, taking the foreground
 * mode, page and segment from entry 0 of CSV_TAB.
 */
#include "base/screen_util.h"

#include <cstring>

#include "base/storage.h"
#include "platform/dos_api.h"
#include "platform/machine.h"

namespace kemo {

Status CAPTURE_PATH(char* buffer) {
    Dos dos = active_dos();
    buffer[0] = char('A' + dos.current_disk());
    const Result<std::string> dir = dos.get_directory(0);
    if (!dir) return dir.status;
    // After the three-byte prefix 64 bytes remain: 63 characters and the NUL fit, 64 do not.
    if (dir.value.size() + 1 > size_t(CAPTURE_PATH_ROOM - 3)) {
        buffer[3] = '\0';
        return Status::failure(DOS_PATH_NOT_FOUND);
    }
    std::memcpy(buffer + 3, dir.value.c_str(), dir.value.size() + 1);
    return Status::success();
}

void CLEAR_TEXT() { active_bios().set_mode(CSV_TAB[0].VID_MODE); }

void PUT_STRIPE(uint8_t attribute) {
    Memory& mem = active_machine()->mem;
    const uint16_t seg = CSV_TAB[0].VID_SEG;
    // Attributes follow their characters, at odd offsets 1 to 159.
    for (uint16_t cell = 0; cell < 80; ++cell) mem.write8(FarPtr(seg, uint16_t(cell * 2 + 1)), attribute);
}

void SETVIDMODE() {
    Bios bios = active_bios();
    bios.set_mode(CSV_TAB[0].VID_MODE);
    bios.set_page(CSV_TAB[0].VID_PAGE);
}

}  // namespace kemo
