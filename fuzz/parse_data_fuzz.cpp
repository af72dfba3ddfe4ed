// PARSE_DATA on any text: bytes 0 and 1 are the stop characters, the rest
// the text, in a buffer of exactly its size so that a read past it shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/number_reader.h"

using namespace kemo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 2 > 0xFFFF) return -1;
    const uint16_t left = uint16_t(size - 2);
    std::unique_ptr<char[]> text(new char[left ? left : 1]);
    if (left) std::memcpy(text.get(), data + 2, left);
    const ParsedNumber n = PARSE_DATA(text.get(), left, char(data[0]), char(data[1]));
    // The reader never moves backwards or past the end, and what it leaves
    // agrees with where it stopped.
    if (n.next < text.get() || n.next > text.get() + left) __builtin_trap();
    if (n.left >= left && left != 0) __builtin_trap();
    if (n.left != 0 && n.left != left - size_t(n.next - text.get())) __builtin_trap();
    return 0;
}
