/*
 * Copies one file to another through the shared PNAME buffer, at most COPY_BLOCK bytes at a time,
 * overwriting whatever PNAME held.
 */
#include "schedule/copy_file.h"

#include "base/storage.h"
#include "platform/dos_api.h"

namespace kemo {

Status COPY_FILE(const char* source, const char* destination) {
    Dos dos = active_dos();
    const Result<uint16_t> from = dos.open(source, OPEN_READ);
    if (!from) return from.status;
    const Result<uint16_t> to = dos.create(destination, 0);
    if (!to) return dos.close(from.value);
    // Copied up to the size the source has now, even if it grows.
    const Result<uint32_t> size = dos.bytes_left(from.value);
    if (!size) {
        dos.close(to.value);
        dos.close(from.value);
        return size.status;
    }
    uint32_t bytes_left = size.value;
    while (bytes_left > 0) {
        const uint16_t block = uint16_t(bytes_left < COPY_BLOCK ? bytes_left : COPY_BLOCK);
        const Result<uint16_t> got = dos.read(from.value, PNAME, block);
        if (!got) break;
        // Capped at the block asked for, so that bytes_left, which is unsigned, cannot wrap below
        // zero.
        const uint16_t n = got.value < block ? got.value : block;
        const Result<uint16_t> put = dos.write(to.value, PNAME, n);
        bytes_left -= n;
        // Any write short of 80 bytes ends the copy: 200 bytes go as 80, 80 and 40, where
        // bytes_left is already 0.
        if (!put || put.value != COPY_BLOCK) break;
    }
    dos.close(to.value);
    return dos.close(from.value);
}

}  // namespace kemo
