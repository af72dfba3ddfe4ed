/*
 * Queues key words and serves them to programs through interrupt 16h. New keys join at the back
 * and are read from the front, and the queue methods each hold lock_ because a key may arrive from
 * another thread. The shift flags live in the BIOS data area instead. key_word_for uses none of
 * this state: it turns an ASCII character into the word its key press would give.
 */
#include "platform/bios/keyboard.h"

#include <cstring>

#include "platform/layout.h"

namespace kemo {

void BiosKeyboard::install() {
    // The handler captures this, so the object must outlive every use of vector 16h.
    m_.set_vector(0x16, m_.add_code(layout::BIOS_CODE_SEG, "BIOS keyboard", [this](Regs& r) { service(r); }));
}

bool BiosKeyboard::push(uint16_t key) {
    std::lock_guard<std::mutex> g(lock_);
    if (keys_.size() >= CAPACITY) return false;
    keys_.push_back(key);
    return true;
}

bool BiosKeyboard::has_key() const {
    std::lock_guard<std::mutex> g(lock_);
    return !keys_.empty();
}

uint16_t BiosKeyboard::peek() const {
    std::lock_guard<std::mutex> g(lock_);
    return keys_.empty() ? 0 : keys_.front();
}

uint16_t BiosKeyboard::take() {
    std::lock_guard<std::mutex> g(lock_);
    if (keys_.empty()) return 0;
    const uint16_t key = keys_.front();
    keys_.pop_front();
    return key;
}

void BiosKeyboard::clear() {
    std::lock_guard<std::mutex> g(lock_);
    keys_.clear();
}

size_t BiosKeyboard::pending() const {
    std::lock_guard<std::mutex> g(lock_);
    return keys_.size();
}

uint8_t BiosKeyboard::shift_flags() const { return m_.mem.read8(layout::KBD_FLAGS); }

void BiosKeyboard::set_shift_flags(uint8_t flags) { m_.mem.write8(layout::KBD_FLAGS, flags); }

void BiosKeyboard::service(Regs& r) {
    // Interrupts go on before the wait, since a processor halted with them off is not woken by the
    // timer or keyboard.
    m_.sti();
    switch (r.ah()) {
        case 0x00:
        case 0x10:
            // An end request ends the wait: key word 0 when no key came.
            while (!has_key() && !m_.end_requested()) m_.halt();
            r.ax = take();
            break;
        case 0x01:
        case 0x11:
            r.set_zero(!has_key());
            if (!r.zero()) r.ax = peek();
            break;
        case 0x02:
        case 0x12:
            r.set_al(shift_flags());
            break;
        default:
            break;
    }
}

uint16_t key_word_for(uint8_t c) {
    // Scan codes of the US layout, by key row; the shifted character sits at
    // the same place in the second string.
    struct Row {
        const char* plain;
        const char* shifted;
        uint8_t first_scan;
    };
    static const Row rows[] = {
        {"1234567890-=", "!@#$%^&*()_+", 0x02},
        {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
        {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
        {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
    };
    switch (c) {
        case 0x1B: return 0x011B;  // Esc
        case 0x08: return 0x0E08;  // Backspace
        case 0x09: return 0x0F09;  // Tab
        case 0x0D: return 0x1C0D;  // Enter
        case ' ': return 0x3920;
        default: break;
    }
    for (const Row& row : rows) {
        for (const char* set : {row.plain, row.shifted}) {
            // strchr also finds the closing NUL, so a c of 0 is kept out. 'a' heads the row at 1Eh
            // and gives 1E61h; 'A' gives 1E41h.
            if (const char* at = c ? std::strchr(set, c) : nullptr)
                return uint16_t(((row.first_scan + (at - set)) << 8) | c);
        }
    }
    // Backspace, Tab and Enter were settled by the switch. Ctrl-C (3) becomes 'c', three keys
    // after 2Bh, and gives 2E03h.
    if (c >= 1 && c <= 26) {
        // Ctrl with a letter: the letter's key.
        return uint16_t((key_word_for(uint8_t('a' + c - 1)) & 0xFF00) | c);
    }
    // Left are 0, 1Ch to 1Fh and 7Fh upwards, which get scan code 0.
    return c;
}

}  // namespace kemo
