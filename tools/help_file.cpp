#include "tools/help_file.h"

#include <array>
#include <cstdio>
#include <vector>

namespace kemo::help {

namespace {

// Unicode characters of the codes 80h to FFh.
constexpr std::array<char32_t, 128> HIGH_HALF = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr int MAP_FIRST_LINE = SCREEN_ROWS + 1;  // 0-based; the line between is empty
constexpr int SCREEN_SOURCE_LINES = 2 * SCREEN_ROWS + 1;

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
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Decodes UTF-8; nothing when the text is not valid UTF-8.
std::optional<std::u32string> decode(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = uint8_t(text[i]);
        int extra = 0;
        char32_t u = 0;
        if (b < 0x80) u = b;
        else if ((b & 0xE0) == 0xC0) extra = 1, u = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) extra = 2, u = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) extra = 3, u = b & 0x07;
        else return std::nullopt;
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

std::optional<uint8_t> attribute_of(char letter) {
    for (const AttributeLetter& a : ATTRIBUTE_LETTERS)
        if (a.letter == letter) return a.attribute;
    return std::nullopt;
}

Built failed(std::string error) { return Built{{}, std::move(error)}; }

}  // namespace

std::optional<uint8_t> cp437_code(char32_t u) {
    if (u >= 0x20 && u < 0x7F) return uint8_t(u);
    for (size_t i = 0; i < HIGH_HALF.size(); ++i)
        if (HIGH_HALF[i] == u) return uint8_t(0x80 + i);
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
            const size_t cell = size_t(row * SCREEN_COLS + col) * 2;
            file[cell] = chars[size_t(col)];
            file[cell + 1] = char(*attribute);
        }
    }

    const std::vector<std::string> help = split_lines(help_source);
    for (size_t i = 0; i < help.size(); ++i) {
        if (help[i].find('$') != std::string::npos)
            return failed(at_line("help text", i) + ": \"$\" would end the viewer's output");
        const std::string line = encode(help[i], i, "help text", error);
        if (!error.empty()) return failed(error);
        if (line.size() > HELP_LINE_MAX) return failed(at_line("help text", i) + ": wider than 79 characters");
        file += line;
        file += "\r\n";
    }
    return Built{file, {}};
}

}  // namespace kemo::help
