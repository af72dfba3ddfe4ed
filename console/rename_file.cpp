/*
 * Opens and closes the source to prove it exists before deleting the target, so a missing source
 * never costs the existing file.
 */
#include "console/rename_file.h"

#include "platform/dos_api.h"

namespace kemo {

Status RENAME_FILE(const std::string& old_path, const std::string& new_path) {
    Dos dos = active_dos();
    const Result<uint16_t> opened = dos.open(old_path, OPEN_READ);
    if (!opened) return opened.status;
    const Status closed = dos.close(opened.value);
    if (!closed) return closed;
    dos.unlink(new_path);  // new_path need not exist
    return dos.rename(old_path, new_path);
}

}  // namespace kemo
