/*
 * Reads the current drive and directory into a caller's buffer, and clears the screen by setting
 * its video mode again.
 */
#include "console/screen_util.h"

#include <cstring>

#include "platform/dos_api.h"
#include "supervisor/launcher.h"

namespace kemo {

Status CAPTURE_PATH(char* buffer) {
    Dos dos = active_dos();
    // Bytes 1 and 2 keep whatever the caller put there.
    buffer[0] = char('A' + dos.current_disk());
    const Result<std::string> dir = dos.get_directory(0);
    if (!dir) return dir.status;
    if (dir.value.size() + 1 > size_t(CAPTURE_PATH_ROOM - 3)) {
        buffer[3] = '\0';
        return Status::failure(DOS_PATH_NOT_FOUND);
    }
    std::memcpy(buffer + 3, dir.value.c_str(), dir.value.size() + 1);
    return Status::success();
}

void CLEAR_TEXT() { active_bios().set_mode(CSV_TAB[0].VID_MODE); }

}  // namespace kemo
