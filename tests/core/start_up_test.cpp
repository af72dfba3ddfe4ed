// Start-up on the sim: the command decoder and the boot environment inside
// a guest that stands for the executive, and whole starts of the executive
// for the Alt skip, an installed copy, the start-up batch and the names
// derived from the home directory and the own path.
#include "core/start_up.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/screen_save.h"
#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/data_area.h"
#include "supervisor/exec_image.h"
#include "supervisor/interrupts.h"
#include "supervisor/launcher.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

// The environment decode() gives the root program unless a test passes another. Its COMSPEC
// differs from the shells named in the boot files, so the decoded name tells which environment was
// used.
const std::vector<std::string> OWN_ENV = {"PATH=C:\\", "COMSPEC=C:\\COMMAND.COM"};

// CMD_DECODER run by a guest for the executive, with the guest's prefix,
// command tail and environment.
class CommandDecoderTest : public ::testing::Test {
protected:
    // What one CMD_DECODER run left behind, copied out while the guest is still running so that
    // the tests can look at it after the program has ended.
    struct Decoded {
        Status status;
        // True only if PARS.ENV_SEG is non-zero and is the segment of the boot environment block.
        bool boot = false;
        // Stays empty when the decoder fails, because COMSPEC_PNAME is followed only on success.
        std::string comspec;
        // Offset part of COMSPEC_PNAME, used to check that the name lies right behind "COMSPEC="
        // in the block.
        uint16_t comspec_off = 0;
        std::string block;  // the 1024 bytes of the boot environment block
        // The eight bytes behind the block, filled with SENTINEL beforehand; any other content
        // means that the decoder wrote too far.
        std::string after_block;
        std::string text_file;
    };

    // The decoder's results are globals shared by the tests, so each test starts from a reset
    // state.
    void SetUp() override { reset_executive(); }

    // Runs CMD_DECODER once, inside a guest installed at own_path and started with the given tail.
    // For ibe, nullopt writes no KEMO.IBE, while an empty string writes an empty one. Files stay
    // on the sim between calls, so a KEMO.IBE from an earlier call in the same test is still there
    // for a later call without one.
    Decoded decode(const std::string& tail, const std::optional<std::string>& ibe = std::nullopt,
                   const std::vector<std::string>& env = OWN_ENV,
                   const std::string& own_path = "C:\\KEMO\\KEMO.EXE") {
        // The root program comes first: its environment is the one the started guest is meant to
        // find as its own.
        sim.create_root_program(env, "C:\\COMMAND.COM", "");
        if (ibe) sim.write_file("C:\\KEMO.IBE", *ibe);
        std::filesystem::create_directories(sim.temp_dir() + "/C/KEMO");
        Decoded d;
        // The guest's body captures d by reference, which works because sim.run() below has run it
        // to its end before d is returned.
        sim.install_guest(own_path, [&](Guest& g) {
            Memory& mem = g.machine().mem;
            // PSPSEG is set before place_image(), which takes it, and the image is placed before
            // the block's address is asked for and the decoder runs.
            PSPSEG = g.psp();
            exec_image::place_image(PSPSEG);
            const FarPtr block(exec_image::boot_env_seg(), 0);
            // Has to be written before the decoder runs, or an overrun could not be told from what
            // was there already.
            mem.copy_in(block + test::BOOT_ENV_BYTES, "SENTINEL", 8);
            d.status = CMD_DECODER();
            d.boot = PARS.ENV_SEG != 0 && PARS.ENV_SEG == exec_image::boot_env_seg();
            if (d.status) d.comspec = mem.read_string(COMSPEC_PNAME);
            d.comspec_off = COMSPEC_PNAME.off;
            d.block.resize(test::BOOT_ENV_BYTES);
            mem.copy_out(d.block.data(), block, test::BOOT_ENV_BYTES);
            d.after_block.resize(8);
            mem.copy_out(d.after_block.data(), block + test::BOOT_ENV_BYTES, 8);
            d.text_file = TEXT_FILE;
        });
        // A guest that could not be started would leave d at its defaults, so the start itself is
        // checked here.
        EXPECT_TRUE(sim.run(own_path, tail));
        return d;
    }

    SimPc sim;
};

// A command tail exactly as the guest receives it, leading spaces included, and whether it selects
// boot mode.
struct TailCase {
    const char* tail;
    bool boot;
};

class BootOptionTest : public CommandDecoderTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(BootOptionTest, OnlyBoOrBOAfterTheSpacesSelectsBootMode) {
    const Decoded d = decode(GetParam().tail, "COMSPEC=C:\\BOOT\\SHELL.COM\r\n");
    ASSERT_TRUE(d.status.ok);
    EXPECT_EQ(d.boot, GetParam().boot);
    EXPECT_EQ(d.comspec, GetParam().boot ? "C:\\BOOT\\SHELL.COM" : "C:\\COMMAND.COM");
    if (!GetParam().boot) {
        EXPECT_EQ(PARS.ENV_SEG, 0);  // children get a copy of the own environment
    }
    EXPECT_EQ(d.text_file, "C:\\KEMO\\KEMO.EPD");
}

// Only the first two characters after any spaces count: "  bozo" passes and "xbo" does not. Both
// must have the same case, so " Bo" is refused, and a lone "b" is too short. "BOOT" shows that no
// leading space is needed.
INSTANTIATE_TEST_SUITE_P(Tails, BootOptionTest,
                         ::testing::Values(TailCase{" bo", true}, TailCase{"BOOT", true}, TailCase{"  bozo", true},
                                           TailCase{" BO", true}, TailCase{" Bo", false}, TailCase{" b", false},
                                           TailCase{"xbo", false}, TailCase{"", false}, TailCase{"   ", false}));

// The missing file is tried before the empty one; the other way round, the empty file would still
// be there when the missing one is tested.
TEST_F(CommandDecoderTest, BootOptionWithoutUsableFileKeepsTheOwnEnvironment) {
    for (const std::optional<std::string>& ibe : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const Decoded d = decode(" bo", ibe);
        ASSERT_TRUE(d.status.ok);
        EXPECT_FALSE(d.boot);
        EXPECT_EQ(d.comspec, "C:\\COMMAND.COM");
    }
}

// A KEMO.IBE that is not a file (a FIFO nobody writes to, a device that
// never ends) cannot be opened: boot mode is not taken up.
TEST_F(CommandDecoderTest, BootFileThatIsNotAFileKeepsTheOwnEnvironment) {
    namespace fs = std::filesystem;
    // Each maker puts something at the path that a plain open and read would hang on: opening a
    // FIFO for reading waits for a writer, and reading /dev/zero never reaches an end.
    const std::function<void(const fs::path&)> makers[] = {
        [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
    };
    for (const auto& make : makers) {
        const fs::path ibe = sim.host_path("C:\\KEMO.IBE");
        make(ibe);
        // No ibe argument is passed, since decode() would then write to this very path.
        const Decoded d = decode(" bo");
        ASSERT_TRUE(d.status.ok);
        EXPECT_FALSE(d.boot);
        EXPECT_EQ(d.comspec, "C:\\COMMAND.COM");
        // symlink_status() does not follow the link, so this looks at the entry itself and shows
        // that it was not replaced by a regular file.
        EXPECT_NE(fs::symlink_status(ibe).type(), fs::file_type::regular);
        // The next maker creates its entry under the same name and would fail if this one were
        // left.
        fs::remove(ibe);
    }
}

// What KEMO.IBE becomes in the boot environment block.
struct IbeCase {
    // Becomes the test's name, so it may hold only letters and digits.
    const char* label;
    std::string file;
    bool found;            // COMSPEC found in the block
    std::string comspec;
    std::string block;     // the block's leading bytes; the rest is zero
};

class BootEnvironmentTest : public CommandDecoderTest, public ::testing::WithParamInterface<IbeCase> {};

// Boot mode is on even where the decoder fails: the block is filled and taken as the environment
// first, and a COMSPEC missing from it is then an error, with no return to the own environment.
TEST_P(BootEnvironmentTest, LinesBecomeStrings) {
    const IbeCase& c = GetParam();
    const Decoded d = decode(" bo", c.file);
    EXPECT_EQ(d.status.ok, c.found);
    EXPECT_TRUE(d.boot);
    std::string expected = c.block;
    expected.resize(test::BOOT_ENV_BYTES, '\0');
    EXPECT_EQ(d.block, expected);
    EXPECT_EQ(d.after_block, "SENTINEL");  // nothing written beyond the block
    if (c.found) {
        EXPECT_EQ(d.comspec, c.comspec);
        // Guards the subtraction below, which is unsigned and would wrap round for an offset under
        // 8.
        ASSERT_GE(d.comspec_off, 8);
        EXPECT_EQ(d.block.substr(d.comspec_off - 8u, 8), "COMSPEC=");  // it points into the block
    }
}

// Keeps the NULs inside a literal, where a string built from the pointer alone would end at the
// first one. n may count the literal's own closing NUL, but no more than that.
std::string bytes(const char* text, size_t n) { return std::string(text, n); }

// Longer than the whole 1024-byte block, so the line that holds it must be cut.
const std::string LONG_VALUE(1100, 'a');

// A line end becomes one NUL, and an empty line thus gives two in a row, which end the
// environment: the COMSPEC behind them is in the block but is not found. Ctrl-Z ends the file, so
// JUNK never appears. In the long case "COMSPEC=C:\Z.COM", its NUL and "V=" take 16 + 1 + 2 = 19
// bytes, which leaves 1022 - 19 = 1003 for the value and 2 for the closing NULs.
INSTANTIATE_TEST_SUITE_P(
    Files, BootEnvironmentTest,
    ::testing::Values(
        IbeCase{"CrLfLinesAndCtrlZ", "COMSPEC=C:\\COMMAND.COM\r\nPATH=C:\\\r\n\x1A" "JUNK\r\n", true, "C:\\COMMAND.COM",
                bytes("COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0\0\0", 34)},
        IbeCase{"EmptyLineEndsTheEnvironment", "PATH=C:\\\r\n\r\nCOMSPEC=C:\\COMMAND.COM\r\n", false, "",
                bytes("PATH=C:\\\0\0COMSPEC=C:\\COMMAND.COM\0\0\0", 36)},
        IbeCase{"LoneLineFeedEndsALineToo", "COMSPEC=C:\\X.COM\nPATH=C:\\\n", true, "C:\\X.COM",
                bytes("COMSPEC=C:\\X.COM\0PATH=C:\\\0\0\0", 29)},
        IbeCase{"CarriageReturnDropsTheByteAfterIt", "A=1\rB=2\r\nCOMSPEC=C:\\Y.COM", true, "C:\\Y.COM",
                bytes("A=1\0=2\0COMSPEC=C:\\Y.COM\0\0", 25)},
        IbeCase{"LowerCaseNameIsNotComspec", "comspec=C:\\COMMAND.COM\r\n", false, "",
                bytes("comspec=C:\\COMMAND.COM\0\0\0", 25)},
        IbeCase{"LongFileIsCutSoTheClosingNulsFit", "COMSPEC=C:\\Z.COM\r\nV=" + LONG_VALUE, true, "C:\\Z.COM",
                "COMSPEC=C:\\Z.COM" + std::string(1, '\0') + "V=" + LONG_VALUE.substr(0, 1022 - 19) +
                    std::string(2, '\0')}),
    [](const auto& info) { return std::string(info.param.label); });

// Here the own environment is searched, as the tail is empty; a lower-case name counts as little
// as a missing one.
TEST_F(CommandDecoderTest, ComspecMustBeInUpperCase) {
    EXPECT_FALSE(decode("", std::nullopt, {"comspec=C:\\COMMAND.COM", "PATH=C:\\"}).status.ok);
    EXPECT_FALSE(decode("", std::nullopt, {"PATH=C:\\"}).status.ok);
}

// A directory other than the default C:\KEMO shows that the help file's directory comes from the
// own path.
TEST_F(CommandDecoderTest, HelpFileIsTheOwnPathWithEpd) {
    std::filesystem::create_directories(sim.temp_dir() + "/C/UTIL");
    EXPECT_EQ(decode("", std::nullopt, OWN_ENV, "C:\\UTIL\\KEMO.EXE").text_file, "C:\\UTIL\\KEMO.EPD");
}

// The own path must fit in 67 bytes with its NUL.
struct OwnPathCase {
    // Characters of the whole path, with drive, directories and extension but without the NUL.
    size_t length;
    bool ok;
};

class OwnPathTest : public CommandDecoderTest, public ::testing::WithParamInterface<OwnPathCase> {};

// The directories take 3 + 6 * 9 = 57 characters and ".EXE" 4, so the name is filled up with K: a
// length of 66 needs 5 of them.
TEST_P(OwnPathTest, LongestOwnPathIs66Characters) {
    const std::string dirs = "C:\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\";
    std::filesystem::create_directories(sim.temp_dir() + "/C/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH/ABCDEFGH");
    const std::string name = std::string(GetParam().length - dirs.size() - 4, 'K') + ".EXE";
    const std::string path = dirs + name;
    ASSERT_EQ(path.size(), GetParam().length);
    const Decoded d = decode("", std::nullopt, OWN_ENV, path);
    EXPECT_EQ(d.status.ok, GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(d.text_file, path.substr(0, path.size() - 3) + "EPD");
    }
}

// 66 characters and the NUL make 67 bytes, the last length that fits; 67 characters would need 68.
INSTANTIATE_TEST_SUITE_P(Lengths, OwnPathTest,
                         ::testing::Values(OwnPathCase{65, true}, OwnPathCase{66, true}, OwnPathCase{67, false},
                                           OwnPathCase{70, false}));

// Whole starts of the executive.
class StartUpTest : public test::SimExecutiveTest {};

// Alt is down before the start, and an update file lies ready that a normal start would have work
// with. That it is still there, that no KEMO.RTS appeared and that no halt was counted show that
// the start ended before any of this.
TEST_F(StartUpTest, AltHeldEndsAtOnceDoingNothing) {
    sim.create_root_program(launch.env, "C:\\COMMAND.COM", "");
    const auto before = vectors();
    sim.write_file("C:\\KEMO.IUS", "1 01/20/1990,09:00:05 00000,00:10:00 00000,00:00:00 >+X.EXE\r\n");
    sim.set_shift(SHIFT_ALT);
    const ExecutiveEnd end = run(false);
    EXPECT_TRUE(end.started);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(vectors(), before);
    EXPECT_FALSE(screen_shows("KEMO"));
    EXPECT_TRUE(sim.read_file("C:\\KEMO.IUS").has_value());  // no schedule was built
    EXPECT_FALSE(sim.read_file("C:\\KEMO.RTS").has_value());
    EXPECT_EQ(sim.halts(), 0u);
}

// The version must have four characters, as the test copies exactly four bytes of it. names_both
// tells whether the line asking to terminate the other copy is expected.
struct InstalledCase {
    const char* version;
    bool names_both;
};

class InstalledCopyTest : public StartUpTest, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(InstalledCopyTest, InstalledCopyIsReportedAndTheNewOneEnds) {
    // A copy answering the residency query from its data area.
    constexpr uint16_t ITS_DATA = 0x9000;
    Memory& mem = sim.machine.mem;
    mem.copy_in(FarPtr(ITS_DATA, 0), "KEMO Ver. ", 10);
    mem.copy_in(FarPtr(ITS_DATA, 10), GetParam().version, 4);
    const FarPtr bios_15h = sim.machine.vector(0x15);
    // Answers only AH=02h with CX=0, by giving its data segment in ES and the matching check value
    // in DX. Every other INT 15h call goes on to the previous handler.
    sim.machine.set_vector(0x15, sim.machine.add_code(0x9100, "installed copy", [=, this](Regs& r) {
        if (r.ah() == 0x02 && r.cx == 0) {
            r.es = ITS_DATA;
            r.dx = RESIDENCY_CHECK(ITS_DATA);
        } else {
            sim.machine.far_jump(bios_15h, r);
        }
    }));
    sim.create_root_program(launch.env, "C:\\COMMAND.COM", "");
    const auto before = vectors();

    const ExecutiveEnd end = run();

    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(vectors(), before);
    const std::string v = GetParam().version;
    EXPECT_EQ(sim.row_text(1).substr(0, 26), "KEMO " + v + " already running.");
    EXPECT_EQ(screen_shows("Terminate KEMO " + v + " before starting KEMO 0.90"), GetParam().names_both);
    EXPECT_EQ(sim.halts(), 0u);
}

// With the same version the report alone is enough; with a different one a second line names both
// versions.
INSTANTIATE_TEST_SUITE_P(Versions, InstalledCopyTest,
                         ::testing::Values(InstalledCase{"0.90", false}, InstalledCase{"0.91", true}));

// Job 1 starts KEMO.EXE again one second after 09:00:00. The script keeps the saved screen as soon
// as KEMO.VTS exists, then types "!" once the stripe is back, to end the first copy.
TEST_F(StartUpTest, SecondCopyStartedByAJobFindsTheFirst) {
    std::optional<std::string> screen;
    test::put_record(schedule, 1, test::record(1, "C:\\UTIL+KEMO.EXE", "01/20/1990,09:00:01"));
    bool second_ran = false;
    uint16_t first_data = 0;
    script = [&] {
        // Noted at the first halt, before the job has run, for the comparison at the end.
        if (first_data == 0) first_data = DATA_SEG;
        // The job (the second copy) has run once its screen was saved.
        if (!second_ran && sim.read_file("C:\\KEMO.VTS")) {
            second_ran = true;
            screen = sim.read_file("C:\\KEMO.VTS");
        }
        if (second_ran && !typed && tb_test(TB_DRAWN)) {
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();
    ASSERT_TRUE(screen.has_value());
    std::string text;
    // The saved screen holds character and attribute in turn, so every second byte is text.
    for (size_t i = 0; i < screen->size(); i += 2) text += (*screen)[i];
    EXPECT_NE(text.find("KEMO 0.90 already running."), std::string::npos);
    EXPECT_EQ(text.find("Terminate"), std::string::npos);
    EXPECT_EQ(DATA_SEG, first_data);  // the second copy left the first one's state alone
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(screen_shows("Thank you for using KEMO."));
}

// Batch and boot file lie in a home directory other than the root, so the guest's current
// directory shows where the interpreter was started.
TEST_F(StartUpTest, BootModeRunsTheStartUpBatchThroughTheCommandInterpreter) {
    launch.home = "C:\\HOME";
    launch.tail = " bo";
    std::filesystem::create_directories(sim.temp_dir() + "/C/HOME");
    sim.write_file("C:\\HOME\\KEMO.IBE", "COMSPEC=C:\\BOOT.COM\r\nPATH=C:\\BIN\r\n");
    sim.write_file("C:\\HOME\\KEMOAUTO.BAT", "echo hello\r\n");
    int runs = 0;
    uint8_t count = 0;
    std::string tail, directory, path_seen;
    sim.install_guest("C:\\BOOT.COM", [&](Guest& g) {
        ++runs;
        // Offset 80h of the prefix holds the length of the command tail; " /C KEMOAUTO.BAT" has 1
        // + 2 + 1 + 12 = 16 characters.
        count = g.machine().mem.read8(FarPtr(g.psp(), 0x80));
        tail = g.tail();
        directory = g.dos().get_directory(0).value;
        path_seen = g.env_value("PATH");
    });
    terminate_when([&] { return runs > 0; });
    const ExecutiveEnd end = run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(tail, " /C KEMOAUTO.BAT");
    EXPECT_EQ(directory, "HOME");
    EXPECT_EQ(path_seen, "C:\\BIN");  // the child has the boot environment
    EXPECT_EQ(end.exit_code, 0);
}

// One start that lacks either the boot option or the batch file.
struct FirstScreenCase {
    const char* label;
    const char* tail;
    bool batch_present;
};

class FirstScreenTest : public StartUpTest, public ::testing::WithParamInterface<FirstScreenCase> {};

// KEMO.IBE is usable in both cases, so only the missing half keeps the interpreter from running.
// The script goes by the halt count: it reads the top row at the second halt and types "!" at the
// third.
TEST_P(FirstScreenTest, WithoutBootBatchTheFirstScreenIsTheIdleScreen) {
    sim.write_file("C:\\KEMO.IBE", "COMSPEC=C:\\COMMAND.COM\r\n");
    if (GetParam().batch_present) sim.write_file("C:\\KEMOAUTO.BAT", "\r\n");
    int shell_runs = 0;
    sim.install_guest("C:\\COMMAND.COM", [&](Guest&) { ++shell_runs; });
    launch.tail = GetParam().tail;
    std::string first_row;
    script = [&] {
        if (sim.halts() == 2) first_row = sim.row_text(0);  // after the first poll
        if (sim.halts() == 3) sim.type("!");
    };
    run();
    EXPECT_EQ(shell_runs, 0);
    EXPECT_EQ(first_row.substr(0, 13), "<< KEMO 0.90:");
}

INSTANTIATE_TEST_SUITE_P(Starts, FirstScreenTest,
                         ::testing::Values(FirstScreenCase{"NoBootModeWithBatch", "", true},
                                           FirstScreenCase{"BootModeWithoutBatch", " bo", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Home directory and own path are on different drives, so each name shows its source: the help
// file follows the own path, and the video file goes to the root of the home drive, not into WORK.
TEST_F(StartUpTest, NamesFollowTheOwnPathAndTheHomeDrive) {
    sim.add_drive('D');
    std::filesystem::create_directories(sim.host_path("D:\\") + "/WORK");
    launch.home = "D:\\WORK";
    terminate_when([] { return true; });
    run();
    EXPECT_STREQ(HOME_DIR, "D:\\WORK");
    EXPECT_STREQ(TEXT_FILE, "C:\\UTIL\\KEMO.EPD");
    EXPECT_STREQ(VIDEO_FILE, "D:\\KEMO.VTS");
}

// Both values are sampled inside the condition, while the executive runs. It is evaluated at every
// halt until the key is typed, so the last sample is from the halt at which the stripe was up.
TEST_F(StartUpTest, ScrollLockIsSwitchedOnAndTheLockReleased) {
    bool scroll_lock = false, lock_free = false;
    terminate_when([&] {
        // The byte at 0040:0017 holds the BIOS keyboard flags.
        scroll_lock = (sim.machine.mem.read8(FarPtr(0x40, 0x17)) & SCROLL_LOCK) != 0;
        lock_free = !tb_test(TB_DLYBUSY);
        return true;
    });
    run();
    EXPECT_TRUE(scroll_lock);
    EXPECT_TRUE(lock_free);
}

// An environment without a usable COMSPEC; it goes both to the launch and to the root program.
struct EndWithoutMessageCase {
    const char* label;
    std::vector<std::string> env;
};

class NoInterpreterTest : public StartUpTest, public ::testing::WithParamInterface<EndWithoutMessageCase> {};

// Without a command interpreter the start says so and fails, changing
// nothing.
TEST_P(NoInterpreterTest, EndsWithTheMessageAndOneWithoutAnyChange) {
    launch.env = GetParam().env;
    sim.create_root_program(launch.env, "C:\\COMMAND.COM", "");
    const auto before = vectors();
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_EQ(vectors(), before);
    // rfind() with position 0 can match only at the start of the row, so this is a test for a
    // prefix.
    EXPECT_EQ(sim.row_text(1).rfind("KEMO: the environment names no command interpreter (no COMSPEC=", 0), 0u)
        << sim.row_text(1);
    // Rows 3 to 24 must be blank, so neither stripe nor idle screen was drawn there.
    for (uint8_t row = 3; row < 25; ++row) EXPECT_EQ(sim.row_text(row), std::string(80, ' '));
}

INSTANTIATE_TEST_SUITE_P(Environments, NoInterpreterTest,
                         ::testing::Values(EndWithoutMessageCase{"NoComspec", {"PATH=C:\\"}},
                                           EndWithoutMessageCase{"LowerCaseComspec", {"comspec=C:\\COMMAND.COM"}}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kemo
