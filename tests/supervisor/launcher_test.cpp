// The launcher: the context stack, the console flags of the outermost
// launch, the parameter block, and SELECT_PATH.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/state.h"
#include "base/storage.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"
#include "supervisor/supervisor_reset.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

// Checks the launcher by installing lambdas as guest programs in a simulated PC and launching them
// with LAUNCH_CHILD. A guest runs inside that call, so it records CSV_IND, CSV_TAB and TB_FLAG as
// a child sees them, and the test compares these with the state after the return. The fixture
// resets the global supervisor state, creates a root program and sets up the data area before a
// test body launches anything. The SELECT_PATH tests build on the same fixture, adding a second
// drive and a few directories.
PcConfig small_programs() {
    PcConfig c;
    c.program_paragraphs = 0x20;  // room for every level of a deep nesting
    return c;
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_supervisor();
        sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
        // A fatal failure here makes gtest skip the test body, so no test launches without a data
        // area.
        ASSERT_TRUE(init_data_area());
        // The common starting state: several tests launch from it and expect exactly TB_EXEC again
        // afterwards.
        STATE.TB_FLAG.store(TB_EXEC);
    }
    // Writes a DOS command tail: a count byte, the text, then a CR that the count leaves out.
    // Nothing checks the length, so the text must fit both the count byte and the buffer.
    void set_tail(const std::string& text) {
        CMDTAIL[0] = uint8_t(text.size());
        std::memcpy(CMDTAIL + 1, text.data(), text.size());
        CMDTAIL[1 + text.size()] = CR;
    }
    uint8_t flags() const { return STATE.TB_FLAG.load(); }

    SimPc sim{small_programs()};
};

TEST_F(LauncherTest, TheDataAreaCarriesTheSignature) {
    ASSERT_NE(DATA_SEG, 0);
    std::string sig(14, '\0');
    sim.machine.mem.copy_out(sig.data(), FarPtr(DATA_SEG, 0), 14);
    EXPECT_EQ(sig, "KEMO Ver. 0.90");
    EXPECT_EQ(PARAM_BLOCK, FarPtr(DATA_SEG, data_area::PARS_OFF));
}

TEST_F(LauncherTest, TheOutermostLaunchTakesAndGivesBackTheConsole) {
    STATE.TB_FLAG.store(TB_EXEC | TB_DRAWN | TB_STRIPE | TB_MENU);
    set_tail(" /C KEMOAUTO.BAT");
    uint8_t inside = 0;
    uint16_t depth = 0;
    std::string tail;
    sim.install_guest("C:\\CHILD.EXE", [&](Guest& g) {
        inside = flags();
        depth = CSV_IND;
        tail = g.tail();
    });
    const Status st = LAUNCH_CHILD("C:\\CHILD.EXE", PARAM_BLOCK);
    EXPECT_TRUE(st);
    // On the way in TB_EXEC gives way to TB_CHILD and TB_DRAWN is dropped, while TB_STRIPE and
    // TB_MENU pass through.
    EXPECT_EQ(inside, TB_CHILD | TB_STRIPE | TB_MENU);
    // CSV_IND moves in steps of 8, so one launch in progress reads 8 and none reads 0.
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(tail, " /C KEMOAUTO.BAT");
    EXPECT_EQ(CSV_IND, 0);
    // TB_DRAWN stays off after the return; the launch does not put it back.
    EXPECT_EQ(flags(), TB_EXEC | TB_STRIPE | TB_MENU);
    EXPECT_TRUE(interrupts_enabled());
}

TEST_F(LauncherTest, AFailedLoadUndoesTheTransitionsAndKeepsDosError) {
    sim.write_file("C:\\DATA.TXT", "not a program");
    struct Case {
        const char* path;
        uint16_t code;
    } cases[] = {{"C:\\MISSING.EXE", DOS_FILE_NOT_FOUND}, {"C:\\DATA.TXT", DOS_BAD_FORMAT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Set again for each case, because the failed launch before it has already cleared
        // TB_DRAWN.
        STATE.TB_FLAG.store(TB_EXEC | TB_DRAWN | TB_MENU);
        const Status st = LAUNCH_CHILD(c.path, PARAM_BLOCK);
        EXPECT_FALSE(st);
        EXPECT_EQ(st.code, c.code);
        EXPECT_EQ(CSV_IND, 0);
        EXPECT_EQ(flags(), TB_EXEC | TB_MENU);
        EXPECT_TRUE(interrupts_enabled());
    }
}

// The child ends with code F0h, yet the launch counts as a success: the status tells whether the
// program was loaded and run, not how it ended.
TEST_F(LauncherTest, AnAbortRaisedForTheChildDoesNotOutliveIt) {
    sim.install_guest("C:\\JOB.EXE", [&](Guest& g) {
        tb_set(TB_ABORT);
        g.dos().terminate(0xF0);
    });
    ASSERT_TRUE(LAUNCH_CHILD("C:\\JOB.EXE", PARAM_BLOCK));
    EXPECT_EQ(flags(), TB_EXEC);
    bool ran = false;
    // Looks from inside the next child: ran stays false if the program never starts or if it still
    // finds TB_ABORT set.
    sim.install_guest("C:\\NEXT.EXE", [&](Guest&) { ran = !tb_test(TB_ABORT); });
    EXPECT_TRUE(LAUNCH_CHILD("C:\\NEXT.EXE", PARAM_BLOCK));
    EXPECT_TRUE(ran);
}

TEST_F(LauncherTest, ANestedLaunchLeavesTheConsoleFlagsAlone) {
    uint16_t inner_depth = 0;
    uint8_t inner_flags = 0, after_inner = 0;
    uint16_t after_inner_depth = 0;
    CSV outer{}, inner{};
    sim.install_guest("C:\\SHELL.EXE", [&](Guest&) {
        inner_depth = CSV_IND;
        inner_flags = flags();
        // Copied while both launches are in progress. Entry 1 belongs to the launch at CSV_IND 8
        // and entry 2 to the one at 16.
        outer = CSV_TAB[1];
        inner = CSV_TAB[2];
    });
    sim.install_guest("C:\\JOB.EXE", [&](Guest&) {
        // The break prompt holds the job: (TB_CHILD, TB_EXEC) = (0, 1).
        tb_clear(TB_CHILD);
        tb_set(TB_EXEC);
        EXPECT_TRUE(LAUNCH_CHILD("C:\\SHELL.EXE", PARAM_BLOCK));
        after_inner = flags();
        after_inner_depth = CSV_IND;
        // Puts back the flags of a running child before JOB.EXE ends, so the outermost launch
        // returns from the state it had set up.
        tb_clear(TB_EXEC);
        tb_set(TB_CHILD);
    });
    ASSERT_TRUE(LAUNCH_CHILD("C:\\JOB.EXE", PARAM_BLOCK));
    EXPECT_EQ(inner_depth, 16);
    EXPECT_EQ(inner_flags, TB_EXEC);
    EXPECT_EQ(after_inner, TB_EXEC);
    EXPECT_EQ(after_inner_depth, 8);
    EXPECT_EQ(CSV_IND, 0);
    EXPECT_EQ(flags(), TB_EXEC);
    // Each context records its own launch.
    EXPECT_FALSE(outer.STKPTR == 0 && outer.STKSEG == 0);
    // One half of the pointer may match; the contexts clash only if offset and segment are both
    // equal.
    EXPECT_FALSE(outer.STKPTR == inner.STKPTR && outer.STKSEG == inner.STKSEG);
}

// A guest that launches itself until `levels` launches are in progress,
// noting the depth each level sees.
class Nest {
public:
    // The guest keeps a pointer to this object, so a Nest must stay in place and outlive every
    // launch of NEST.EXE.
    Nest(SimPc& sim, int levels) : levels_(levels) {
        sim.install_guest("C:\\NEST.EXE", [this](Guest&) {
            seen.push_back(CSV_IND);
            // The size of seen doubles as the level counter. With levels 16, the 16th run finds 16
            // entries, launches nothing more and calls at_top.
            if (int(seen.size()) < levels_) {
                EXPECT_TRUE(LAUNCH_CHILD("C:\\NEST.EXE", PARAM_BLOCK));
            } else if (at_top) {
                at_top();
            }
        });
    }
    std::vector<uint16_t> seen;
    std::function<void()> at_top;

private:
    int levels_;
};

TEST_F(LauncherTest, SixteenNestedLaunches) {
    Nest nest(sim, 16);
    uint8_t top_flags = 0;
    nest.at_top = [&] { top_flags = flags(); };
    ASSERT_TRUE(LAUNCH_CHILD("C:\\NEST.EXE", PARAM_BLOCK));
    ASSERT_EQ(nest.seen.size(), 16u);
    // The first level sees 8 and the sixteenth 128.
    for (size_t i = 0; i < nest.seen.size(); ++i) EXPECT_EQ(nest.seen[i], 8 * (i + 1));
    EXPECT_EQ(top_flags, TB_CHILD);
    EXPECT_EQ(CSV_IND, 0);
    EXPECT_EQ(flags(), TB_EXEC);
}

TEST_F(LauncherTest, ALaunchAtFullDepthFailsWithoutTouchingAnything) {
    // With 8 a level, the 63rd launch stands at 504 and uses CSV_TAB[63].
    Nest nest(sim, 63);
    Status refused;
    uint8_t before = 0, after = 0;
    uint16_t depth_after = 0;
    CSV top_before{}, top_after{};
    bool ran = false;
    sim.install_guest("C:\\ONE.EXE", [&](Guest&) { ran = true; });
    nest.at_top = [&] {
        before = flags();
        top_before = CSV_TAB[63];
        // ONE.EXE is installed, so the refusal comes from the depth and not from a missing file.
        refused = LAUNCH_CHILD("C:\\ONE.EXE", PARAM_BLOCK);
        after = flags();
        depth_after = CSV_IND;
        top_after = CSV_TAB[63];
    };
    ASSERT_TRUE(LAUNCH_CHILD("C:\\NEST.EXE", PARAM_BLOCK));
    ASSERT_EQ(nest.seen.size(), 63u);
    EXPECT_EQ(nest.seen.back(), test::DEEPEST_CONTEXT);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code, DOS_INSUFFICIENT_MEMORY);
    EXPECT_FALSE(ran);
    EXPECT_EQ(after, before);
    EXPECT_EQ(depth_after, test::DEEPEST_CONTEXT);
    // Compares the whole entry byte by byte: a refused launch must not overwrite the context of
    // the program still running.
    EXPECT_EQ(std::memcmp(&top_before, &top_after, sizeof(CSV)), 0);
    EXPECT_EQ(CSV_IND, 0);
}

TEST_F(LauncherTest, TheCommandInterpreterPathMayLieInPcMemory) {
    bool ran = false;
    sim.install_guest("C:\\COMMAND.COM", [&](Guest&) { ran = true; });
    const FarPtr path(DATA_SEG, data_area::PATH_OFF);  // any place in PC memory
    sim.machine.mem.write_string(path, "C:\\COMMAND.COM");
    COMSPEC_PNAME = path;
    // Passes the far pointer itself, so the launcher has to read the name out of PC memory.
    EXPECT_TRUE(LAUNCH_CHILD(COMSPEC_PNAME, PARAM_BLOCK));
    EXPECT_TRUE(ran);
}

TEST_F(LauncherTest, TheBuffersStartOutAsLoaded) {
    EXPECT_EQ(CMDTAIL[0], 0);
    // An empty tail still carries its CR straight after the zero count.
    EXPECT_EQ(CMDTAIL[1], CR);
    EXPECT_EQ(FCB1[0], 0);
    // Bytes 1 to 11 of an FCB hold the name and extension, 8 + 3 characters, blank when unused.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(FCB2 + 1), 11), std::string(11, ' '));
    EXPECT_EQ(FCB2[12], 0);
    EXPECT_EQ(PNAME[test::PROGRAM_NAME_BYTES], 0);
    EXPECT_EQ(CSV_TAB[5].VID_SEG, 0xB000);
    // To DOS, an environment segment of 0 means that the child gets a copy of its parent's
    // environment.
    EXPECT_EQ(PARS.ENV_SEG, 0);
    EXPECT_EQ(PARS.TAIL, FarPtr(DATA_SEG, data_area::CMDTAIL_OFF));
}

// --- SELECT_PATH -----------------------------------------------------------------

class SelectPathTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        d_root = sim.add_drive('D');
        std::filesystem::create_directories(sim.temp_dir() + "/C/WORK/SUB");
        std::filesystem::create_directories(d_root + "/WORK");
        std::filesystem::create_directories(sim.temp_dir() + "/C/DATA");
        ASSERT_TRUE(dos().set_directory("C:\\WORK\\SUB"));
    }
    Dos dos() { return sim.api(); }
    // The current drive letter and directory, "C:\WORK".
    std::string where() {
        const char drive = char('A' + dos().current_disk());
        // DOS gives the directory without drive or leading backslash, so both are added here; the
        // root comes out as "C:\". Drive 0 means the current one.
        std::string w = std::string(1, drive) + ":\\" + dos().get_directory(0).value;
        // The cast matters: toupper is undefined for a negative char.
        for (char& c : w) c = char(std::toupper(static_cast<unsigned char>(c)));
        return w;
    }
    std::string d_root;
};

TEST_F(SelectPathTest, Cases) {
    struct Case {
        const char* path;
        bool ok;
        std::string where;
    } cases[] = {
        {"", true, "C:\\WORK\\SUB"},
        {"d:\\work", true, "D:\\WORK"},
        {"c:\\work", true, "C:\\WORK"},
        {"D:\\WORK", true, "D:\\WORK"},
        {"\\", true, "C:\\"},
        {"..", true, "C:\\WORK"},
        {"[:\\X", false, "C:\\WORK\\SUB"},
        {"1:\\X", false, "C:\\WORK\\SUB"},
        {"..\\..\\DATA", true, "C:\\DATA"},
        {"\\DATA", true, "C:\\DATA"},
        {"C:\\NOWHERE", false, "C:\\WORK\\SUB"},
        {"d:\\nowhere", false, "D:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(SELECT_PATH("C:\\WORK\\SUB"));
        // Resets D:'s own directory while C: stays current. Without it the last case would find D:
        // still in \WORK, left there by an earlier one.
        ASSERT_TRUE(dos().set_directory("D:\\"));
        EXPECT_EQ(bool(SELECT_PATH(c.path)), c.ok);
        // A refused directory does not undo a drive change: "d:\nowhere" fails but leaves D:
        // current, while a bad drive such as "1:" changes nothing.
        EXPECT_EQ(where(), c.where);
    }
}

TEST_F(SelectPathTest, ADriveAloneGetsDosVerdictOnTheDirectory) {
    ASSERT_TRUE(SELECT_PATH("D:\\WORK"));
    const Status expected = dos().set_directory("C:");
    // Starts from D: again, so that the drive number checked below proves SELECT_PATH made the
    // switch.
    ASSERT_TRUE(SELECT_PATH("D:\\WORK"));
    EXPECT_EQ(SELECT_PATH("C:"), expected);
    // Drives count from A: = 0, so 2 is C:.
    EXPECT_EQ(dos().current_disk(), 2);
}

TEST_F(SelectPathTest, ARelativeNameIsMadeCurrent) {
    ASSERT_TRUE(SELECT_PATH("C:\\"));
    EXPECT_TRUE(SELECT_PATH("DATA"));
    EXPECT_EQ(where(), "C:\\DATA");
    // Looked up below C:\DATA, the directory just selected; the failure leaves that one current.
    EXPECT_FALSE(SELECT_PATH("MISSING"));
    EXPECT_EQ(where(), "C:\\DATA");
}

}  // namespace
}  // namespace kemo
