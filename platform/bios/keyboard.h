// The keyboard BIOS (interrupt 16h): a buffer of key words (ASCII in the low
// byte, scan code in the high byte; function and cursor keys have ASCII 0)
// and the shift flag byte at 0040:0017.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/machine.h"

namespace kemo {

class BiosKeyboard {
public:
    explicit BiosKeyboard(Machine& m) : m_(m) {}

    // Points vector 16h at the keyboard BIOS.
    void install();
    // Interrupt 16h: 00h waits for a key and takes it, 01h looks at the next
    // one (ZF set when there is none), 02h gives the shift flags. 10h-12h,
    // the enhanced-keyboard forms, answer the same.
    void service(Regs& r);

    // The buffer's room: 4 KiB of key words. A PC's holds 15 keys; this
    // takes a pasted screenful, and a paste of megabytes cannot grow it.
    static constexpr size_t CAPACITY = 2048;

    // What the keyboard interrupt does with a key: appends it to the buffer,
    // or drops it when the buffer is full (as the PC does). May be called
    // from another thread. Returns whether the key was kept.
    bool push(uint16_t key);
    bool has_key() const;
    uint16_t peek() const;  // 0 when empty
    uint16_t take();        // 0 when empty
    void clear();
    size_t pending() const;

    uint8_t shift_flags() const;
    void set_shift_flags(uint8_t flags);

private:
    Machine& m_;
    mutable std::mutex lock_;
    std::deque<uint16_t> keys_;
};

// The key word a US keyboard gives for an ASCII character (scan code from
// the key's position; 0 for characters no single key makes).
uint16_t key_word_for(uint8_t ascii);

}  // namespace kemo
