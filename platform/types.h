// Basic value types of the PC model: far addresses, registers, statuses.
#pragma once

#include <cstdint>

namespace kemo {

// A real-mode address: linear = seg * 16 + off, wrapped to 1 MiB.
struct FarPtr {
    uint16_t off = 0;
    uint16_t seg = 0;

    constexpr FarPtr() = default;
    constexpr FarPtr(uint16_t segment, uint16_t offset) : off(offset), seg(segment) {}

    constexpr uint32_t linear() const { return ((uint32_t(seg) << 4) + off) & 0xFFFFFu; }
    constexpr FarPtr operator+(uint16_t delta) const { return FarPtr(seg, uint16_t(off + delta)); }
    constexpr bool operator==(const FarPtr&) const = default;
    constexpr bool is_null() const { return seg == 0 && off == 0; }
};

// Processor flags the model uses.
enum : uint16_t {
    FLAG_CARRY = 0x0001,
    FLAG_ZERO = 0x0040,
    FLAG_INTERRUPT = 0x0200,
};

// The register set carried by every DOS and BIOS request, as on the PC.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    uint16_t si = 0, di = 0, bp = 0;
    uint16_t ds = 0, es = 0;
    uint16_t flags = FLAG_INTERRUPT;

    uint8_t ah() const { return uint8_t(ax >> 8); }
    uint8_t al() const { return uint8_t(ax); }
    uint8_t bh() const { return uint8_t(bx >> 8); }
    uint8_t bl() const { return uint8_t(bx); }
    uint8_t ch() const { return uint8_t(cx >> 8); }
    uint8_t cl() const { return uint8_t(cx); }
    uint8_t dh() const { return uint8_t(dx >> 8); }
    uint8_t dl() const { return uint8_t(dx); }
    void set_ah(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
    void set_al(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
    void set_bh(uint8_t v) { bx = uint16_t((bx & 0x00FF) | (v << 8)); }
    void set_bl(uint8_t v) { bx = uint16_t((bx & 0xFF00) | v); }
    void set_ch(uint8_t v) { cx = uint16_t((cx & 0x00FF) | (v << 8)); }
    void set_cl(uint8_t v) { cx = uint16_t((cx & 0xFF00) | v); }
    void set_dh(uint8_t v) { dx = uint16_t((dx & 0x00FF) | (v << 8)); }
    void set_dl(uint8_t v) { dx = uint16_t((dx & 0xFF00) | v); }

    bool carry() const { return flags & FLAG_CARRY; }
    void set_carry(bool on) { flags = on ? uint16_t(flags | FLAG_CARRY) : uint16_t(flags & ~FLAG_CARRY); }
    bool zero() const { return flags & FLAG_ZERO; }
    void set_zero(bool on) { flags = on ? uint16_t(flags | FLAG_ZERO) : uint16_t(flags & ~FLAG_ZERO); }

    FarPtr ds_dx() const { return FarPtr(ds, dx); }
    FarPtr es_bx() const { return FarPtr(es, bx); }
    FarPtr ds_si() const { return FarPtr(ds, si); }
};

// DOS error codes that the model reports.
enum DosError : uint16_t {
    DOS_OK = 0,
    DOS_INVALID_FUNCTION = 1,
    DOS_FILE_NOT_FOUND = 2,
    DOS_PATH_NOT_FOUND = 3,
    DOS_TOO_MANY_OPEN_FILES = 4,
    DOS_ACCESS_DENIED = 5,
    DOS_INVALID_HANDLE = 6,
    DOS_MCB_DESTROYED = 7,
    DOS_INSUFFICIENT_MEMORY = 8,
    DOS_INVALID_BLOCK = 9,
    DOS_BAD_ENVIRONMENT = 10,
    DOS_BAD_FORMAT = 11,
    DOS_INVALID_ACCESS = 12,
    DOS_INVALID_DATA = 13,
    DOS_INVALID_DRIVE = 15,
    DOS_REMOVE_CURRENT_DIR = 16,
    DOS_NOT_SAME_DEVICE = 17,
    DOS_NO_MORE_FILES = 18,
    DOS_WRITE_PROTECT = 19,
    DOS_READ_FAULT = 30,
    DOS_GENERAL_FAILURE = 31,
    DOS_SHARING_VIOLATION = 32,
    DOS_DISK_FULL = 39,  // reported by the model's own callers; DOS itself reports a short count
    DOS_FILE_EXISTS = 80,
};

// The outcome of a routine: success, or failure with the DOS error code
// (or one of the executive's own 8-bit failure codes) that caused it.
struct Status {
    bool ok = true;
    uint16_t code = 0;

    static constexpr Status success() { return Status{true, 0}; }
    static constexpr Status failure(uint16_t error) { return Status{false, error}; }
    explicit constexpr operator bool() const { return ok; }
    constexpr bool operator==(const Status&) const = default;
};

// A status together with a value that is meaningful on success.
template <class T>
struct Result {
    Status status;
    T value{};

    static Result success(T v) { return Result{Status::success(), v}; }
    static Result failure(uint16_t error) { return Result{Status::failure(error), T{}}; }
    explicit operator bool() const { return status.ok; }
};

}  // namespace kemo
