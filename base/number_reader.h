// The decimal number reader shared by the schedule compiler and loader, the
// schedule editor and the date and time dialogue.
#pragma once

#include <cstdint>

namespace kemo {

struct ParsedNumber {
    uint16_t value = 0;          // digits read, modulo 65536
    uint16_t left = 0;           // characters after the stop character; 0 when the text ended
    const char* next = nullptr;  // position after the last character examined
};

// Reads a decimal number from text, which has `left` characters (at least
// 1), up to and including the first of the two stop characters. Digits
// accumulate; every other character is skipped. A stop character that is the
// last character of the text also leaves 0, so only the count tells the end
// of the text from a stop character with more after it. With `left` 0 there
// is nothing to read: the value is 0 and the position stays.
ParsedNumber PARSE_DATA(const char* text, uint16_t left, char stop1, char stop2);

}  // namespace kemo
