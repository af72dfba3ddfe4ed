// Saving and restoring the text screen on the sim.
#include "console/screen_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/state.h"
#include "base/storage.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/launcher.h"
#include "console/console_reset.h"
#include "tests/schedule/schedule_records.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

constexpr char FILE_NAME[] = "C:\\KEMO.VTS";

class ScreenSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_console();
        sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
        CSV_TAB[0].VID_SEG = 0xB800;
        CSV_TAB[0].VID_MODE = 3;
        VIDEO_FILE[0] = 'C';
        tb_clear(TB_DLYBUSY);
        sim.set_halt_limit(1000);
        // A recognisable screen: every cell a letter of its row.
        for (uint16_t i = 0; i < test::SCREEN_IMAGE_BYTES / 2; ++i) {
            sim.machine.mem.write8(FarPtr(0xB800, uint16_t(i * 2)), uint8_t('A' + (i / 80) % 26));
            sim.machine.mem.write8(FarPtr(0xB800, uint16_t(i * 2 + 1)), 0x07);
        }
    }

    std::string screen_bytes(uint16_t count = test::SCREEN_IMAGE_BYTES) {
        std::string s(count, '\0');
        sim.machine.mem.copy_out(s.data(), FarPtr(0xB800, 0), count);
        return s;
    }

    SimPc sim;
};

TEST_F(ScreenSaveTest, FirstSaveCreatesTheFile) {
    EXPECT_TRUE(VIDEO_SAVE());
    const std::optional<std::string> file = sim.read_file(FILE_NAME);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, screen_bytes());
    EXPECT_FALSE(tb_test(TB_DLYBUSY));
    EXPECT_EQ(sim.halts(), 0u);
}

TEST_F(ScreenSaveTest, ExistingFileIsOverwrittenNotTruncated) {
    sim.write_file(FILE_NAME, std::string(test::SCREEN_IMAGE_BYTES + 10, 'x'));
    EXPECT_TRUE(VIDEO_SAVE());
    const std::optional<std::string> file = sim.read_file(FILE_NAME);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->substr(0, test::SCREEN_IMAGE_BYTES), screen_bytes());
    EXPECT_EQ(file->substr(test::SCREEN_IMAGE_BYTES), std::string(10, 'x'));
}

TEST_F(ScreenSaveTest, OpensPrivatelyWriteOnlyAndLoadsReadOnly) {
    std::vector<uint8_t> modes;
    sim.faults().on_open = [&](const std::string&, uint8_t access) {
        modes.push_back(access);
        return uint16_t(DOS_OK);
    };
    sim.write_file(FILE_NAME, "");
    VIDEO_SAVE();
    VIDEO_LOAD(VIDEO_FILE);
    EXPECT_EQ(modes, (std::vector<uint8_t>{0x81, 0x80}));
}

// The top right cell of the saved screen, for the tick countdown and what
// the cell holds: the indicator (drawn at 12, removed at 4, so showing from
// 12 down to 4) is never saved, and the cell it covers is, without waiting.
TEST_F(ScreenSaveTest, SavesTheCellUnderTheIndicatorInItsPlaceWithoutWaiting) {
    struct Case {
        uint8_t tick;
        uint8_t cell;       // what the cell holds when the screen is saved
        uint8_t saved;      // what the file holds there
        uint8_t saved_attr;
    };
    // Under the indicator '=': 'Q' in attribute 1Eh. The rest of the top
    // row is 'A' in 07h.
    const Case cases[] = {
        {12, '=', 'Q', 0x1E}, {8, '=', 'Q', 0x1E}, {4, '=', 'Q', 0x1E},
        {8, 'Z', 'Z', 0x07},   // written over since: saved as it is
        {13, '=', '=', 0x07}, {3, '=', '=', 0x07}, {19, '=', '=', 0x07}, {1, 'A', 'A', 0x07},
    };
    const FarPtr top_right(0xB800, 158);
    LAST_SYM = '=';
    TOP_RIGHT = 0x1E00 | 'Q';
    for (const Case& c : cases) {
        STATE.TICK = c.tick;
        sim.machine.mem.write8(top_right, c.cell);
        ASSERT_TRUE(VIDEO_SAVE());
        const std::optional<std::string> file = sim.read_file(FILE_NAME);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(uint8_t((*file)[158]), c.saved) << int(c.tick) << " " << c.cell;
        EXPECT_EQ(uint8_t((*file)[159]), c.saved_attr) << int(c.tick) << " " << c.cell;
        EXPECT_EQ(file->substr(0, 158), screen_bytes(158));
        EXPECT_EQ(sim.machine.mem.read8(top_right), c.cell) << "the screen itself is left alone";
    }
    EXPECT_EQ(sim.halts(), 0u);
}

TEST_F(ScreenSaveTest, WaitsForTheDelayListLockAndHoldsItAcrossTheWrite) {
    tb_set(TB_DLYBUSY);
    sim.set_halt_hook([&] {
        if (sim.halts() == 3) tb_clear(TB_DLYBUSY);
    });
    bool locked_during_write = false;
    sim.faults().on_write = [&](uint16_t, uint16_t count) {
        locked_during_write = tb_test(TB_DLYBUSY);
        return count;
    };
    EXPECT_TRUE(VIDEO_SAVE());
    EXPECT_EQ(sim.halts(), 3u);
    EXPECT_TRUE(locked_during_write);
    EXPECT_FALSE(tb_test(TB_DLYBUSY));
}

TEST_F(ScreenSaveTest, FailsWhenTheFileCanNeitherBeOpenedNorCreated) {
    sim.faults().on_create = [](const std::string&) { return uint16_t(DOS_ACCESS_DENIED); };
    EXPECT_FALSE(VIDEO_SAVE());
    EXPECT_FALSE(sim.read_file(FILE_NAME).has_value());
    EXPECT_FALSE(tb_test(TB_DLYBUSY));
}

// A KEMO.VTS that is not a file (a FIFO, a device) is one that can be
// neither opened nor created: the screen is not saved into it, nothing is
// loaded from it, and it stays as it was.
TEST_F(ScreenSaveTest, ScreenFileThatIsNotAFileIsNeitherWrittenNorRead) {
    namespace fs = std::filesystem;
    const std::function<void(const fs::path&)> makers[] = {
        [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
        [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
    };
    const std::string before = screen_bytes();
    for (const auto& make : makers) {
        const fs::path vts = sim.host_path(FILE_NAME);
        make(vts);
        const fs::file_type type = fs::symlink_status(vts).type();
        EXPECT_FALSE(VIDEO_SAVE());
        EXPECT_FALSE(tb_test(TB_DLYBUSY));
        EXPECT_FALSE(VIDEO_LOAD(FILE_NAME));
        EXPECT_EQ(screen_bytes(), before);
        EXPECT_EQ(fs::symlink_status(vts).type(), type);
        fs::remove(vts);
    }
}

TEST_F(ScreenSaveTest, ShortFileRestoresOnlyItsCells) {
    sim.write_file(FILE_NAME, std::string(100, 'z'));
    const std::string before = screen_bytes();
    EXPECT_TRUE(VIDEO_LOAD(VIDEO_FILE));
    const std::string after = screen_bytes();
    EXPECT_EQ(after.substr(0, 100), std::string(100, 'z'));
    EXPECT_EQ(after.substr(100), before.substr(100));
}

TEST_F(ScreenSaveTest, LongerFileGivesItsFirst4000Bytes) {
    sim.write_file(FILE_NAME, std::string(test::SCREEN_IMAGE_BYTES, 'q') + "help text");
    const uint8_t beyond = sim.machine.mem.read8(FarPtr(0xB800, test::SCREEN_IMAGE_BYTES));
    EXPECT_TRUE(VIDEO_LOAD(VIDEO_FILE));
    EXPECT_EQ(screen_bytes(), std::string(test::SCREEN_IMAGE_BYTES, 'q'));
    EXPECT_EQ(sim.machine.mem.read8(FarPtr(0xB800, test::SCREEN_IMAGE_BYTES)), beyond);
}

TEST_F(ScreenSaveTest, MissingFileFailsAndLeavesTheScreen) {
    const std::string before = screen_bytes();
    EXPECT_FALSE(VIDEO_LOAD(VIDEO_FILE));
    EXPECT_EQ(screen_bytes(), before);
}

TEST_F(ScreenSaveTest, AfterAProgramTextModeSavesAndOtherModesDelete) {
    sim.bios_api().set_mode(3);
    sim.api().print("line one\r\nline two$");
    KEEP_LAST_SCREEN();
    EXPECT_EQ(CursorPos::from_word(VID_CURSOR), (CursorPos{2, 0}));
    const std::optional<std::string> file = sim.read_file(FILE_NAME);
    ASSERT_TRUE(file.has_value());
    std::string row1;
    for (size_t col = 0; col < 8; ++col) row1 += (*file)[160 + col * 2];
    EXPECT_EQ(row1, "line two");

    sim.bios_api().set_mode(0x13);
    KEEP_LAST_SCREEN();
    EXPECT_FALSE(sim.read_file(FILE_NAME).has_value());
}

}  // namespace
}  // namespace kemo
