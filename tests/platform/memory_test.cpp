// The PC's megabyte: zero at power-on, and byte runs that cross its end
// wrap to address 0 as the PC's 20 address lines do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"

namespace kemo {
namespace {

TEST(Memory, StartsZeroedEverywhere) {
    Memory mem;
    const uint8_t* raw = mem.raw();
    for (uint32_t at = 0; at < Memory::SIZE; at += 4093) ASSERT_EQ(raw[at], 0) << at;
    EXPECT_EQ(raw[Memory::SIZE - 1], 0);
}

TEST(Memory, RunsWrapAtTheEndOfTheMegabyte) {
    struct Case {
        const char* name;
        FarPtr at;
    } cases[] = {
        {"inside", FarPtr(0x1000, 0x0010)},
        {"ending on the last byte", FarPtr(0xFFFF, 0x000C)},  // linear FFFFC-FFFFF
        {"crossing the end", FarPtr(0xFFFF, 0x000E)},         // FFFFE, FFFFF, then 0, 1
        {"starting past the end", FarPtr(0xFFFF, 0x0012)},   // 100002 is 00002
    };
    const std::string text = "WXYZ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Memory mem;
        mem.copy_in(c.at, text.data(), text.size());
        for (size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(mem.raw()[(c.at.linear() + i) & (Memory::SIZE - 1)], uint8_t(text[i])) << i;
        std::string back(text.size(), '\0');
        mem.copy_out(back.data(), c.at, back.size());
        EXPECT_EQ(back, text);

        mem.fill(c.at, 0xAA, text.size());
        std::vector<uint8_t> filled(text.size());
        mem.copy_out(filled.data(), c.at, filled.size());
        EXPECT_EQ(filled, std::vector<uint8_t>(text.size(), 0xAA));
        // Nothing outside the run changed.
        EXPECT_EQ(mem.raw()[(c.at.linear() + text.size()) & (Memory::SIZE - 1)], 0);
        EXPECT_EQ(mem.raw()[(c.at.linear() + Memory::SIZE - 1) & (Memory::SIZE - 1)], 0);
    }
}

}  // namespace
}  // namespace kemo
