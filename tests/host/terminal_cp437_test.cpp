/*
 * Checks the mapping between code page 437 bytes and Unicode characters in both directions. One
 * test walks all 256 codes for a one-to-one mapping, one compares chosen pairs with fixed values,
 * and one takes characters that have no code of their own.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/cp437.h"

namespace kemo {
namespace {

TEST(Cp437, EveryCodeRoundTripsThroughItsOwnUnicodeCharacter) {
    std::set<char32_t> seen;
    for (int code = 0; code < 256; ++code) {
        const char32_t u = cp437::to_unicode(uint8_t(code));
        // Two codes sharing a character would leave the way back ambiguous, so each insert must
        // add a new element.
        EXPECT_TRUE(seen.insert(u).second) << "code " << code << " shares U+" << std::hex << uint32_t(u);
        EXPECT_EQ(cp437::find(u), uint8_t(code)) << "code " << code;
    }
}

TEST(Cp437, KnownCharactersMapBothWays) {
    const struct {
        uint8_t code;
        char32_t u;
    } table[] = {
        {0x41, U'A'},     {0x7E, U'~'},     {0x01, U'\u263A'}, {0x7F, U'\u2302'}, {0x82, U'\u00E9'},
        {0xB3, U'\u2502'}, {0xBA, U'\u2551'}, {0xC4, U'\u2500'}, {0xCD, U'\u2550'}, {0xC9, U'\u2554'},
        {0xBB, U'\u2557'}, {0xC8, U'\u255A'}, {0xBC, U'\u255D'}, {0xDA, U'\u250C'}, {0xBF, U'\u2510'},
        {0xC0, U'\u2514'}, {0xD9, U'\u2518'}, {0xC5, U'\u253C'}, {0xCE, U'\u256C'}, {0xB0, U'\u2591'},
        {0xDB, U'\u2588'}, {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
    };
    for (const auto& t : table) {
        EXPECT_EQ(cp437::to_unicode(t.code), t.u) << int(t.code);
        EXPECT_EQ(cp437::from_unicode(t.u), t.code) << int(t.code);
    }
}

TEST(Cp437, LookAlikesAndUnknownCharacters) {
    EXPECT_EQ(cp437::from_unicode(U'\u256D'), 0xDA);  // rounded corner as a plain one
    EXPECT_EQ(cp437::from_unicode(U'\u2501'), 0xC4);  // heavy line as a light one
    EXPECT_EQ(cp437::from_unicode(U'\u201C'), '"');
    EXPECT_EQ(cp437::from_unicode(U'\u2014'), '-');
    // A character without a code gives nothing from find, which lets a caller tell it from a real
    // question mark; from_unicode must always return a byte and falls back to '?'.
    EXPECT_EQ(cp437::find(U'\u4E2D'), std::nullopt);
    EXPECT_EQ(cp437::from_unicode(U'\u4E2D'), '?');
    EXPECT_EQ(cp437::find(U'\U0001F600'), std::nullopt);
}

}  // namespace
}  // namespace kemo
