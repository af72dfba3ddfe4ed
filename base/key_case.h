// How the executive's prompts read a typed letter in either case: a byte
// from "a" (61h) up has 20h taken off, so "m" answers as "M". Bytes above
// "z" are folded the same way, as every prompt always has.
#pragma once

#include <cstdint>

namespace kemo {

inline constexpr uint8_t LOWER_CASE_FIRST = 0x61;
inline constexpr uint8_t CASE_DISTANCE = 0x20;

}  // namespace kemo
