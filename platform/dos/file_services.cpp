// The file and directory functions of interrupt 21h, over the file layer.
// Handles 0-2 (the console) write through the BIOS teletype and read as at
// the end of the input; 3 and 4 (auxiliary port, printer) take any output.
#include <vector>

#include "platform/dos/kernel.h"
#include "platform/pc.h"

namespace kemo {

namespace {

constexpr size_t PATH_MAX_BYTES = 256;
constexpr uint16_t LAST_DEVICE_HANDLE = 4;
constexpr uint16_t DIRECTORY_BYTES = 64;

std::string path_at(const Memory& mem, FarPtr p) { return mem.read_string(p, PATH_MAX_BYTES); }

}  // namespace

// The index is the function number a program passes in AH. Each handler takes its arguments from
// the registers and ends in dos_ok or dos_fail.
void DosKernel::add_file_services() {
    table_[0x3B] = &DosKernel::set_directory;
    table_[0x3C] = &DosKernel::create;
    table_[0x3D] = &DosKernel::open;
    table_[0x3E] = &DosKernel::close;
    table_[0x3F] = &DosKernel::read;
    table_[0x40] = &DosKernel::write;
    table_[0x41] = &DosKernel::unlink;
    table_[0x42] = &DosKernel::seek;
    table_[0x47] = &DosKernel::get_directory;
    table_[0x56] = &DosKernel::rename;
    table_[0x5B] = &DosKernel::create_new;
    table_[0x68] = &DosKernel::commit;
}

// Shared end of create, create_new and open. A failed call records no owner; a successful one ties
// the new handle to the current owner until close erases the entry.
void DosKernel::note_opened(const Result<uint16_t>& handle, Regs& r) {
    if (!handle) return dos_fail(r, handle.status.code);
    file_owner_[handle.value] = current_owner();
    r.ax = handle.value;
    dos_ok(r);
}

void DosKernel::set_directory(Regs& r) {
    const Status s = files.set_directory(path_at(m_.mem, r.ds_dx()));
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

// DL is 0 for the current drive and 1 for A. The text has no drive letter or leading backslash, so
// a root directory gives an empty string.
void DosKernel::get_directory(Regs& r) {
    const Result<std::string> dir = files.get_directory(r.dl());
    if (!dir) return dos_fail(r, dir.status.code);
    // Cut to 63 characters, which leaves one of the 64 bytes for a terminating zero.
    const std::string text = dir.value.substr(0, DIRECTORY_BYTES - 1);
    m_.mem.write_string(r.ds_si(), text);
    r.ax = 0x0100;  // what DOS leaves in AX
    dos_ok(r);
}

void DosKernel::create(Regs& r) { note_opened(files.create(path_at(m_.mem, r.ds_dx()), r.cx), r); }

void DosKernel::create_new(Regs& r) { note_opened(files.create_new(path_at(m_.mem, r.ds_dx()), r.cx), r); }

void DosKernel::open(Regs& r) { note_opened(files.open(path_at(m_.mem, r.ds_dx()), r.al()), r); }

void DosKernel::close(Regs& r) {
    const Status s = files.close(r.bx);
    // The owner entry goes even when close reports an error, because the file layer has given up
    // the handle by then and may hand out the same number again.
    file_owner_.erase(r.bx);
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

void DosKernel::read(Regs& r) {
    if (r.bx <= LAST_DEVICE_HANDLE && !files.is_file_handle(r.bx)) {
        r.ax = 0;  // the console input is at its end
        return dos_ok(r);
    }
    // Program memory changes only after the read succeeds, and only by the bytes obtained: with CX
    // = 512 and 100 bytes left in the file, 100 are copied and AX is 100.
    std::vector<uint8_t> data(r.cx);
    const Result<uint16_t> got = files.read(r.bx, data.data(), r.cx);
    if (!got) return dos_fail(r, got.status.code);
    m_.mem.copy_in(r.ds_dx(), data.data(), got.value);
    r.ax = got.value;
    dos_ok(r);
}

void DosKernel::write(Regs& r) {
    if (r.bx <= LAST_DEVICE_HANDLE && !files.is_file_handle(r.bx)) {
        if (r.bx <= 2) {
            for (uint16_t i = 0; i < r.cx; ++i) console.write_char(m_.mem.read8(r.ds_dx() + i));
        }
        // Output to handles 3 and 4 is dropped but still counted as written in full.
        r.ax = r.cx;
        return dos_ok(r);
    }
    // CX = 0 must reach the file layer too, since there it sets the file's end at the current
    // position.
    std::vector<uint8_t> data(r.cx);
    m_.mem.copy_out(data.data(), r.ds_dx(), r.cx);
    const Result<uint16_t> put = files.write(r.bx, data.data(), r.cx);
    if (!put) return dos_fail(r, put.status.code);
    r.ax = put.value;
    dos_ok(r);
}

void DosKernel::unlink(Regs& r) {
    const Status s = files.unlink(path_at(m_.mem, r.ds_dx()));
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

void DosKernel::seek(Regs& r) {
    // CX is the high half: FFFFh:FFF0h is -16, which from the end of a 100-byte file gives 84.
    // Method 0 reads the same bits as unsigned.
    const int32_t offset = int32_t((uint32_t(r.cx) << 16) | r.dx);
    const Result<uint32_t> pos = files.seek(r.bx, r.al(), offset);
    if (!pos) return dos_fail(r, pos.status.code);
    r.ax = uint16_t(pos.value);
    r.dx = uint16_t(pos.value >> 16);
    dos_ok(r);
}

void DosKernel::rename(Regs& r) {
    const Status s = files.rename(path_at(m_.mem, r.ds_dx()), path_at(m_.mem, FarPtr(r.es, r.di)));
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

void DosKernel::commit(Regs& r) {
    const Status s = files.commit(r.bx);
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

}  // namespace kemo
