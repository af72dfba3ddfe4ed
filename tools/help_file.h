// Building the help file KEMO.EPD from its readable sources: the menu screen
// (UTF-8 text of 25 rows of 80 characters, then an attribute map of the same
// shape) and the help text (UTF-8 lines). The file holds the screen as 4000
// bytes of code page 437 characters and attributes, then the help text as
// code page 437 lines ending in CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kemo::help {

constexpr int SCREEN_ROWS = 25;
constexpr int SCREEN_COLS = 80;
constexpr size_t SCREEN_BYTES = SCREEN_ROWS * SCREEN_COLS * 2;  // 4000
// The viewer writes 79 columns at most on a row; a longer line would wrap.
constexpr size_t HELP_LINE_MAX = 79;

// The attribute letters of the map: each stands for one cell's attribute.
struct AttributeLetter {
    char letter;
    uint8_t attribute;
    const char* meaning;
};
inline constexpr AttributeLetter ATTRIBUTE_LETTERS[] = {
    {'.', 0x07, "light grey on black (normal)"},
    {'W', 0x0F, "white on black"},
    {'Y', 0x0E, "yellow on black"},
    {'C', 0x0B, "light cyan on black"},
    {'R', 0x70, "black on light grey (reverse)"},
    {'B', 0x1F, "white on blue"},
    {'b', 0x17, "light grey on blue"},
    {'y', 0x1E, "yellow on blue"},
};

// The code page 437 code of a Unicode character, if it has one (control
// characters have none).
std::optional<uint8_t> cp437_code(char32_t u);

struct Built {
    std::string bytes;  // the whole file on success
    std::string error;  // what is wrong with the sources, with its line; empty on success
};

// The screen source: rows 1-25 the characters, row 26 empty, rows 27-51 the
// attribute letters. Shorter rows are filled with spaces (characters) or
// "." (attributes); lines starting with "#" after the map are comments.
// The help source: any number of lines; no "$" (the viewer's string output
// would stop there), no line wider than 79 characters, no tab.
Built build_help_file(const std::string& screen_source, const std::string& help_source);

}  // namespace kemo::help
