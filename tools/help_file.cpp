/*
 * Turns two readable texts into one block of bytes: a screen of character and attribute pairs,
 * then lines of text. build_help_file splits both sources into lines and checks the shape of the
 * screen source before it indexes any row. Characters of both sources go through encode, which
 * decodes a line from UTF-8 and looks up each character with cp437_code, while attribute letters
 * are looked up directly as bytes. The first fault ends the work with a message naming the source
 * and line, and no bytes are returned. Nothing is kept between calls.
 */
#include "tools/help_file.h"

#include "platform/cp437.h"

#include <array>
#include <cstdio>
#include <vector>

namespace kemo::help {

namespace {

constexpr int MAP_FIRST_LINE = SCREEN_ROWS + 1;  // 0-based; the line between is empty
constexpr int SCREEN_SOURCE_LINES = 2 * SCREEN_ROWS + 1;

// Takes LF and CR LF line ends alike. A CR that is not directly before LF stays in the line, and
// encode later refuses it as a character without a code.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // A last line without a newline still counts, but a final newline adds no empty line: "a\n" is
    // one line and "a\nb" two. An empty text gives no lines at all.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Decodes UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::u32string> decode(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        // Made unsigned because char may be signed, and bytes from 0x80 up would then compare as
        // negative.
        const auto b = uint8_t(text[i]);
        int extra = 0;
        char32_t u = 0;
        // The high bits of the first byte tell how many bytes follow, and its low bits start the
        // value. For C3 A9, one byte follows: u starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. A
        // continuation byte in first place matches no case and is refused.
        if (b < 0x80) u = b;
        else if ((b & 0xE0) == 0xC0) extra = 1, u = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) extra = 2, u = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) extra = 3, u = b & 0x07;
        else return std::nullopt;
        // Refuses a sequence cut off by the end of the line; the loop below would otherwise read
        // beyond it.
        if (extra > 0 && i + size_t(extra) >= text.size()) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto c = uint8_t(text[i + size_t(k)]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            u = (u << 6) | (c & 0x3F);
        }
        out.push_back(u);
        i += size_t(extra) + 1;
    }
    return out;
}

std::string code_point(char32_t u) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", unsigned(u));
    return text;
}

std::string at_line(const char* what, size_t line) { return std::string(what) + ", line " + std::to_string(line + 1); }

// One line as code page 437 bytes; error set when it cannot be.
std::string encode(const std::string& line, size_t number, const char* source, std::string& error) {
    // Each character becomes one byte, so the size of the result is the width in columns. An empty
    // result is also right for an empty line, so callers must look at error, which has to be empty
    // on entry because success leaves it untouched.
    const std::optional<std::u32string> text = decode(line);
    if (!text) {
        error = at_line(source, number) + ": not valid UTF-8";
        return {};
    }
    std::string out;
    for (char32_t u : *text) {
        const std::optional<uint8_t> code = cp437_code(u);
        if (!code) {
            error = at_line(source, number) + ": character " + code_point(u) + " has no code page 437 glyph";
            return {};
        }
        out += char(*code);
    }
    return out;
}

// Case matters: 'B' and 'b' are different attributes. A space is not in the table, so it is
// refused like any unknown letter.
std::optional<uint8_t> attribute_of(char letter) {
    for (const AttributeLetter& a : ATTRIBUTE_LETTERS)
        if (a.letter == letter) return a.attribute;
    return std::nullopt;
}

Built failed(std::string error) { return Built{{}, std::move(error)}; }

}  // namespace

std::optional<uint8_t> cp437_code(char32_t u) {
    // Printable ASCII and the upper half only, each by its own glyph: the
    // help file holds no controls and no look-alikes.
    if (u >= 0x20 && u < 0x7F) return uint8_t(u);
    // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would not
    // end.
    for (int code = 0x80; code <= 0xFF; ++code)
        if (cp437::to_unicode(uint8_t(code)) == u) return uint8_t(code);
    return std::nullopt;
}

Built build_help_file(const std::string& screen_source, const std::string& help_source) {
    const std::vector<std::string> screen = split_lines(screen_source);
    if (screen.size() < size_t(SCREEN_SOURCE_LINES))
        return failed("menu screen: " + std::to_string(SCREEN_SOURCE_LINES) + " lines needed (25 rows, an empty line, "
                      "25 rows of attributes), " + std::to_string(screen.size()) + " found");
    if (!screen[SCREEN_ROWS].empty()) return failed(at_line("menu screen", SCREEN_ROWS) + ": must be empty");
    for (size_t i = SCREEN_SOURCE_LINES; i < screen.size(); ++i)
        if (!screen[i].empty() && screen[i][0] != '#')
            return failed(at_line("menu screen", i) + ": only comments (#) may follow the attribute map");

    std::string file(SCREEN_BYTES, '\0');
    std::string error;
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        // The width is checked after encoding because it counts characters: 80 double line
        // characters take 240 bytes in UTF-8 but 80 here.
        std::string chars = encode(screen[size_t(row)], size_t(row), "menu screen", error);
        if (!error.empty()) return failed(error);
        if (chars.size() > size_t(SCREEN_COLS))
            return failed(at_line("menu screen", size_t(row)) + ": wider than 80 characters");
        chars.resize(SCREEN_COLS, ' ');

        const size_t map_line = size_t(MAP_FIRST_LINE + row);
        std::string letters = screen[map_line];
        if (letters.size() > size_t(SCREEN_COLS))
            return failed(at_line("menu screen", map_line) + ": wider than 80 attribute letters");
        letters.resize(SCREEN_COLS, '.');
        for (int col = 0; col < SCREEN_COLS; ++col) {
            const std::optional<uint8_t> attribute = attribute_of(letters[size_t(col)]);
            if (!attribute)
                return failed(at_line("menu screen", map_line) + ": unknown attribute letter '" +
                              letters[size_t(col)] + "'");
            // Two bytes per cell, row by row: row 2, column 0 is at (2 * 80 + 0) * 2 = 320.
            const size_t cell = size_t(row * SCREEN_COLS + col) * 2;
            file[cell] = chars[size_t(col)];
            file[cell + 1] = char(*attribute);
        }
    }

    const std::vector<std::string> help = split_lines(help_source);
    for (size_t i = 0; i < help.size(); ++i) {
        // Needs its own check, since "$" is printable ASCII and encode would accept it. Searching
        // the raw bytes is enough, as UTF-8 uses no ASCII byte inside a longer sequence.
        if (help[i].find('$') != std::string::npos)
            return failed(at_line("help text", i) + ": \"$\" would end the viewer's output");
        const std::string line = encode(help[i], i, "help text", error);
        if (!error.empty()) return failed(error);
        if (line.size() > HELP_LINE_MAX) return failed(at_line("help text", i) + ": wider than 79 characters");
        file += line;
        // Added to the last line too, even when the source has no newline there.
        file += "\r\n";
    }
    return Built{file, {}};
}

}  // namespace kemo::help
