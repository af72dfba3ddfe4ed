// Code page 437, the character set of the PC's text video memory, against
// Unicode: every one of the 256 codes has its Unicode character (the glyphs
// the PC shows, so codes 01h-1Fh and 7Fh are pictures, not controls), and a
// Unicode character maps back to its code, with a few look-alikes (heavy and
// rounded box lines, typographic quotes and dashes) folded onto the nearest
// PC glyph.
#pragma once

#include <cstdint>
#include <optional>

namespace kemo::cp437 {

// The character the PC shows for a code. Code 00h is U+0000 (shown blank).
char32_t to_unicode(uint8_t code);

// The code of a Unicode character, or nothing when code page 437 has neither
// it nor a look-alike.
std::optional<uint8_t> find(char32_t u);

// As find, with '?' for a character that has no code.
inline uint8_t from_unicode(char32_t u) { return find(u).value_or(uint8_t('?')); }

}  // namespace kemo::cp437
