/*
 * Makes one pass over the text, counting down the characters that remain.
 */
#include "base/number_reader.h"

namespace kemo {

ParsedNumber PARSE_DATA(const char* text, uint16_t left, char stop1, char stop2) {
    ParsedNumber out;
    out.next = text;
    while (left != 0) {
        const char c = *out.next++;
        --left;
        if (c == stop1 || c == stop2) break;
        // "1x2" reads as 12, and "65537" wraps to 1.
        if (c >= '0' && c <= '9') out.value = uint16_t(out.value * 10u + unsigned(c - '0'));
    }
    out.left = left;
    return out;
}

}  // namespace kemo
