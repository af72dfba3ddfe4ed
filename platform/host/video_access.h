// How the host's terminal thread reaches the modelled video memory: under
// the interrupt lock, which the host backend provides through VideoLock, and
// with the cursor shape the BIOS keeps in its data area.
#pragma once

#include <cstdint>

#include "platform/dos_api.h"
#include "platform/machine.h"
#include "platform/types.h"

namespace kemo {

// The lock every write into video memory from outside the executive's own
// thread takes. On host it is the interrupt lock (what cli()/sti() stand
// for); tests use NoVideoLock.
class VideoLock {
public:
    virtual ~VideoLock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

class NoVideoLock final : public VideoLock {
public:
    void lock() override {}
    void unlock() override {}
};

class VideoLockGuard {
public:
    explicit VideoLockGuard(VideoLock& l) : l_(l) { l_.lock(); }
    ~VideoLockGuard() { l_.unlock(); }
    VideoLockGuard(const VideoLockGuard&) = delete;
    VideoLockGuard& operator=(const VideoLockGuard&) = delete;

private:
    VideoLock& l_;
};

namespace screen {

constexpr uint8_t COLUMNS = 80;
constexpr uint8_t ROWS = 25;
constexpr uint16_t PAGE_CELLS = COLUMNS * ROWS;
constexpr uint16_t PAGE_IMAGE_BYTES = PAGE_CELLS * 2;
constexpr uint8_t DEFAULT_ATTRIBUTE = 0x07;

// BIOS data area word 0040:0060: cursor end scan line (low byte) and start
// scan line (high byte). Bit 5 of the start line set hides the cursor, as
// video function 01h with CH = 20h does on the PC.
constexpr FarPtr CURSOR_SHAPE(0x0040, 0x0060);
constexpr uint16_t CURSOR_SHAPE_VISIBLE = 0x0607;
constexpr uint16_t CURSOR_SHAPE_HIDDEN = 0x2607;

inline bool cursor_visible(const Memory& mem) { return (mem.read8(CURSOR_SHAPE + 1) & 0x20) == 0; }
inline void set_cursor_visible(Memory& mem, bool on) {
    mem.write16(CURSOR_SHAPE, on ? CURSOR_SHAPE_VISIBLE : CURSOR_SHAPE_HIDDEN);
}

}  // namespace screen

}  // namespace kemo
