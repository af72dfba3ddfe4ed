// The guarded form of a set-date (2Bh) or set-time (2Dh) request. Only the
// executive's own date and time setting sends it; the interceptor refuses
// every other set request with FFh.
//
// The request's two value words (CX and DX) are each XORed with the guard
// mask, and the check byte in AL makes the check byte and the four bytes of
// the two masked words add up, in 8-bit arithmetic, to the guard total. The
// interceptor adds them up again and removes the mask only when they match.
//
// The mask's high byte turns any real year (07BCh to 0833h) or hour (0 to
// 23) into a value DOS refuses, so an ordinary request whose bytes happen to
// add up to the total is still refused once the mask is removed.
#pragma once

#include <cstdint>

namespace kemo::date_guard {

constexpr uint16_t MASK = 0xA55A;
constexpr uint8_t TOTAL = 0x4B;

constexpr uint16_t combine(uint16_t word) { return uint16_t(word ^ MASK); }
constexpr uint16_t remove(uint16_t word) { return uint16_t(word ^ MASK); }

constexpr uint8_t byte_sum(uint16_t first, uint16_t second) {
    return uint8_t((first & 0xFF) + (first >> 8) + (second & 0xFF) + (second >> 8));
}

// The check byte for two already masked words.
constexpr uint8_t check_byte(uint16_t masked_first, uint16_t masked_second) {
    return uint8_t(TOTAL - byte_sum(masked_first, masked_second));
}

constexpr bool holds(uint8_t check, uint16_t masked_first, uint16_t masked_second) {
    return uint8_t(check + byte_sum(masked_first, masked_second)) == TOTAL;
}

struct Guarded {
    uint16_t first;   // CX
    uint16_t second;  // DX
    uint8_t check;    // AL
};

// The whole guarded form of a request's two value words.
constexpr Guarded guard(uint16_t first, uint16_t second) {
    const uint16_t a = combine(first), b = combine(second);
    return Guarded{a, b, check_byte(a, b)};
}

}  // namespace kemo::date_guard
