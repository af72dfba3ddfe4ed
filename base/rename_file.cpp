#include "base/rename_file.h"

#include "platform/dos_api.h"

namespace kemo {

namespace {

// Where an existing target waits while the rename runs: its name with the
// last character replaced by '~' (KEMO.RTS -> KEMO.RT~).
std::string aside_name(const std::string& path) {
    std::string aside = path;
    if (!aside.empty()) aside.back() = '~';
    return aside;
}

}  // namespace

Status RENAME_FILE(const std::string& old_path, const std::string& new_path) {
    Dos dos = active_dos();
    const Result<uint16_t> opened = dos.open(old_path, OPEN_READ);
    if (!opened) return opened.status;
    const Status closed = dos.close(opened.value);
    if (!closed) return closed;

    // DOS renames never replace, so an existing new_path makes room by
    // moving aside rather than being deleted: if the rename is then refused
    // it goes back, and new_path is never left missing.
    const std::string aside = aside_name(new_path);
    dos.unlink(aside);  // a leftover of an interrupted earlier call
    const Status moved = dos.rename(new_path, aside);
    if (!moved && moved.code != DOS_FILE_NOT_FOUND) return moved;
    const Status renamed = dos.rename(old_path, new_path);
    if (!renamed) {
        if (moved) dos.rename(aside, new_path);
        return renamed;
    }
    if (moved) dos.unlink(aside);
    return renamed;
}

}  // namespace kemo
