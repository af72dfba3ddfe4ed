// Golden screens: the expected text screen kept as a literal file in
// tests/golden/, compared cell by cell with the sim's video memory (or with
// a 4000-byte screen image), row by row from row 0.
//
// The file format:
//   - the text rows first, from screen row 0 down: each line exactly 80
//     characters, a code page 437 character per cell written as its glyph in
//     UTF-8 ("─" for C4h, "☺" for 01h, "⌂" for 7Fh, a no-break space for
//     FFh); a NUL cell is written "␀" (U+2400). As many rows as matter: the
//     rows below the last one are not compared.
//   - optionally a legend line, then one attribute row per text row:
//         ~ attributes .=07 R=70 P=F8
//     each pair gives a letter and the attribute (two hex digits) it
//     stands for; each attribute row is exactly 80 letters, one a cell.
//     Without that section only the characters are compared.
// A line that is not exactly 80 characters is refused, so an editor that
// strips trailing spaces breaks the test instead of weakening it.
//
// When a screen differs (or its file is missing), the failure names the
// first differing row and column and writes the screen as it is, in this
// format, to golden-actual/ in the test's build folder, to be looked at.
// A golden file is never written or rebuilt by the tests themselves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim_pc.h"

#ifndef KEMO_GOLDEN_DIR
#error "KEMO_GOLDEN_DIR must name tests/golden"
#endif
#ifndef KEMO_GOLDEN_ACTUAL_DIR
#error "KEMO_GOLDEN_ACTUAL_DIR must name the folder for screens that differ"
#endif

namespace kemo::test {

namespace golden_detail {

// The 256 glyphs of code page 437, in code order; 00h is written as U+2400.
inline const char CP437_GLYPHS[] =
    "␀☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    " !\"#$%&'()*+,-./0123456789:;<=>?"
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
    "`abcdefghijklmnopqrstuvwxyz{|}~⌂"
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    "áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

// The UTF-8 spelling of each code, and the way back.
struct Cp437 {
    std::vector<std::string> glyph;     // by code
    std::map<std::string, uint8_t> code;  // by glyph

    Cp437() {
        const std::string all(CP437_GLYPHS);
        for (size_t at = 0; at < all.size();) {
            size_t len = 1;
            while (at + len < all.size() && (uint8_t(all[at + len]) & 0xC0) == 0x80) ++len;
            code[all.substr(at, len)] = uint8_t(glyph.size());
            glyph.push_back(all.substr(at, len));
            at += len;
        }
    }
};

inline const Cp437& cp437() {
    static const Cp437 table;
    return table;
}

// A line of UTF-8 as code page 437 bytes; false if a character has no code.
inline bool to_cp437(const std::string& line, std::string& out) {
    out.clear();
    for (size_t at = 0; at < line.size();) {
        size_t len = 1;
        while (at + len < line.size() && (uint8_t(line[at + len]) & 0xC0) == 0x80) ++len;
        const auto found = cp437().code.find(line.substr(at, len));
        if (found == cp437().code.end()) return false;
        out.push_back(char(found->second));
        at += len;
    }
    return true;
}

}  // namespace golden_detail

constexpr int GOLDEN_COLUMNS = 80;

struct GoldenScreen {
    std::vector<std::string> text;        // code page 437 bytes, 80 a row
    std::vector<std::string> attributes;  // attribute bytes, 80 a row; empty: not compared
    std::string error;                    // why the file could not be read
};

// Reads tests/golden/<name>.
inline GoldenScreen load_golden(const std::string& name) {
    GoldenScreen g;
    std::ifstream in(std::string(KEMO_GOLDEN_DIR) + "/" + name, std::ios::binary);
    if (golden_detail::cp437().glyph.size() != 256) {
        g.error = "the code page 437 table does not hold 256 glyphs";
        return g;
    }
    if (!in) {
        g.error = "no golden file " + name;
        return g;
    }
    std::map<char, uint8_t> legend;
    bool in_attributes = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = name + ", line " + std::to_string(number) + ": ";
        if (!in_attributes && line.rfind("~ attributes", 0) == 0) {
            std::istringstream pairs(line.substr(12));
            for (std::string pair; pairs >> pair;) {
                if (pair.size() != 4 || pair[1] != '=') {
                    g.error = where + "a legend pair is a letter, \"=\" and two hex digits";
                    return g;
                }
                legend[pair[0]] = uint8_t(std::stoul(pair.substr(2), nullptr, 16));
            }
            in_attributes = true;
            continue;
        }
        if (in_attributes) {
            if (line.size() != GOLDEN_COLUMNS) {
                g.error = where + "an attribute row must be 80 letters";
                return g;
            }
            std::string row;
            for (char letter : line) {
                const auto found = legend.find(letter);
                if (found == legend.end()) {
                    g.error = where + "letter '" + std::string(1, letter) + "' is not in the legend";
                    return g;
                }
                row.push_back(char(found->second));
            }
            g.attributes.push_back(row);
            continue;
        }
        std::string row;
        if (!golden_detail::to_cp437(line, row)) {
            g.error = where + "a character without a code page 437 code";
            return g;
        }
        if (row.size() != GOLDEN_COLUMNS) {
            g.error = where + "a text row must be 80 characters, not " + std::to_string(row.size());
            return g;
        }
        g.text.push_back(row);
    }
    if (g.text.empty()) g.error = name + ": no rows";
    else if (in_attributes && g.attributes.size() != g.text.size())
        g.error = name + ": " + std::to_string(g.text.size()) + " text rows but " +
                  std::to_string(g.attributes.size()) + " attribute rows";
    return g;
}

// Where the cells come from: the character and attribute at row, column.
using CellSource = std::function<VideoCell(int row, int col)>;

inline CellSource cells_of(SimPc& sim, int page = -1) {
    return [&sim, page](int row, int col) { return sim.cell(uint8_t(row), uint8_t(col), page); };
}

// A screen image in the layout of the screen-save file: character, then
// attribute, 80 cells a row.
inline CellSource cells_of(const std::string& image) {
    return [&image](int row, int col) {
        const size_t at = size_t(row * GOLDEN_COLUMNS + col) * 2;
        if (at + 1 >= image.size()) return VideoCell{};
        return VideoCell{uint8_t(image[at]), uint8_t(image[at + 1])};
    };
}

struct GoldenOptions {
    // The characters of columns 0 to columns-1 are compared (79 leaves the
    // activity indicator's cell out); attributes always on all 80 columns.
    int columns = GOLDEN_COLUMNS;
};

namespace golden_detail {

// The screen as it is, in the golden format, with the attributes of the
// golden's legend where it has one for them.
inline std::string render(const CellSource& cells, int rows, bool with_attributes) {
    std::string out;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < GOLDEN_COLUMNS; ++c) out += cp437().glyph[cells(r, c).ch];
        out += "\n";
    }
    if (!with_attributes) return out;
    const std::map<uint8_t, char> usual{{0x07, '.'}, {0x70, 'R'}, {0xF8, 'P'}};
    const std::string spare = "abcdefghijklmnopqrstuvwxyz";
    std::map<uint8_t, char> letter;
    std::string rows_text;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < GOLDEN_COLUMNS; ++c) {
            const uint8_t a = cells(r, c).attr;
            if (!letter.count(a)) letter[a] = usual.count(a) ? usual.at(a) : spare[letter.size() % spare.size()];
            rows_text += letter[a];
        }
        rows_text += "\n";
    }
    std::string legend = "~ attributes";
    for (const auto& [attr, l] : letter) {
        char pair[8];
        std::snprintf(pair, sizeof pair, " %c=%02X", l, attr);
        legend += pair;
    }
    return out + legend + "\n" + rows_text;
}

inline std::string hex(uint8_t v) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

}  // namespace golden_detail

// Compares the screen with tests/golden/<name>, row by row.
inline ::testing::AssertionResult matches_golden(const CellSource& cells, const std::string& name,
                                                 GoldenOptions options = {}) {
    const GoldenScreen g = load_golden(name);
    const int rows = g.text.empty() ? 25 : int(g.text.size());
    auto differs = [&](const std::string& what) {
        const std::filesystem::path dir(KEMO_GOLDEN_ACTUAL_DIR);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary)
            << golden_detail::render(cells, rows, g.error.empty() ? !g.attributes.empty() : true);
        return ::testing::AssertionFailure() << what << "\n  the screen as it is: " << (dir / name).string();
    };
    if (!g.error.empty()) return differs(g.error);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < GOLDEN_COLUMNS; ++c) {
            const VideoCell cell = cells(r, c);
            const uint8_t want = uint8_t(g.text[size_t(r)][size_t(c)]);
            if (c < options.columns && cell.ch != want) {
                std::string shown;
                for (int k = 0; k < GOLDEN_COLUMNS; ++k) shown += golden_detail::cp437().glyph[cells(r, k).ch];
                std::string wanted;
                for (char ch : g.text[size_t(r)]) wanted += golden_detail::cp437().glyph[uint8_t(ch)];
                return differs(name + ": row " + std::to_string(r) + ", column " + std::to_string(c) + ": \"" +
                               golden_detail::cp437().glyph[cell.ch] + "\" where \"" +
                               golden_detail::cp437().glyph[want] + "\" is expected\n  expected |" + wanted +
                               "|\n  shown    |" + shown + "|");
            }
            if (!g.attributes.empty()) {
                const uint8_t want_attr = uint8_t(g.attributes[size_t(r)][size_t(c)]);
                if (cell.attr != want_attr)
                    return differs(name + ": row " + std::to_string(r) + ", column " + std::to_string(c) +
                                   ": attribute " + golden_detail::hex(cell.attr) + " where " +
                                   golden_detail::hex(want_attr) + " is expected");
            }
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult matches_golden(SimPc& sim, const std::string& name, GoldenOptions options = {}) {
    return matches_golden(cells_of(sim), name, options);
}

// The characters of row `row` of a golden file, as code page 437 bytes;
// when the file cannot be read, a text that names the fault (and matches
// no screen row, being wider than one).
inline std::string golden_row(const std::string& name, int row) {
    const GoldenScreen g = load_golden(name);
    if (size_t(row) < g.text.size()) return g.text[size_t(row)];
    return "<no row " + std::to_string(row) + " in golden file " + name + ": " + g.error + ">" +
           std::string(GOLDEN_COLUMNS, '?');
}

}  // namespace kemo::test
