// The menu's file copy, COPY_FILE, on the sim.
#include "schedule/copy_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "console/console_reset.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

struct CopyCase {
    const char* name;
    // No value means the file is not created at all; an empty string makes a file of zero bytes.
    std::optional<std::string> source;
    std::optional<std::string> destination_before;
    uint16_t disk_takes;  // bytes a write may put on the disk; 0: all
    bool ok;
    std::optional<std::string> destination_after;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyFileTest : public ::testing::TestWithParam<CopyCase> {
protected:
    void SetUp() override {
        reset_console();
        sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
    }
    // Built anew for each case, so neither files nor the write fault carry over.
    SimPc sim;
};

TEST_P(CopyFileTest, CopiesInBlocksUpToTheFirstShortOne) {
    const CopyCase& c = GetParam();
    if (c.source) sim.write_file("C:\\FROM.DAT", *c.source);
    if (c.destination_before) sim.write_file("C:\\TO.DAT", *c.destination_before);
    // The limit holds for each write, not for the disk as a whole. With 50, the expected 50 bytes
    // come out only if the copy stops at the first short write; going on would add more.
    if (c.disk_takes)
        sim.faults().on_write = [&](uint16_t, uint16_t count) { return count < c.disk_takes ? count : c.disk_takes; };
    EXPECT_EQ(bool(COPY_FILE("C:\\FROM.DAT", "C:\\TO.DAT")), c.ok);
    // Comparing the optional also covers a destination that should not exist. In MissingSource it
    // must still read "kept", so the source has to be opened before the destination is emptied.
    EXPECT_EQ(sim.read_file("C:\\TO.DAT"), c.destination_after);
}

// The running alphabet makes a lost or shifted piece visible, which a single repeated letter would
// hide.
const std::string TWO_HUNDRED = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += char('A' + i % 26);
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFileTest,
    ::testing::Values(CopyCase{"EmptySource", "", std::nullopt, 0, true, ""},
                      CopyCase{"ShortLastBlock", TWO_HUNDRED, std::nullopt, 0, true, TWO_HUNDRED},
                      CopyCase{"WholeBlocks", TWO_HUNDRED.substr(0, 160), std::nullopt, 0, true,
                               TWO_HUNDRED.substr(0, 160)},
                      CopyCase{"LongerDestinationIsEmptied", "abc", std::string(500, 'z'), 0, true, "abc"},
                      CopyCase{"MissingSource", std::nullopt, "kept", 0, false, "kept"},
                      CopyCase{"FullDiskEndsTheCopy", TWO_HUNDRED, std::nullopt, 50, true,
                               TWO_HUNDRED.substr(0, 50)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kemo
