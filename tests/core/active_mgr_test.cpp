// The active list manager and the dispatcher on the sim, without the
// executive's handlers: jobs are queued by hand, their commands read from a
// compiled schedule in the home directory and their programs run as guests.
#include "core/active_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console/screen_save.h"
#include "base/delay_list.h"
#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/exec_image.h"
#include "supervisor/launcher.h"
#include "core/start_up.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

// What a guest saw when it ran.
struct Seen {
    std::string name;
    // Joined from the current disk and the current directory, since DOS returns the directory
    // without drive or leading backslash.
    std::string directory;  // drive letter, ":\", path
    std::string tail;
    // The byte at offset 80h of the guest's PSP, where DOS keeps the length of the command tail.
    uint8_t tail_count = 0;
    // RUNNING_TIMER sampled while the guest runs, to compare with the DURATION the job was queued
    // with.
    uint32_t run_time = 0;
};

// A test fills `schedule` with put_record, stores it with write_schedule, queues jobs and calls
// ACTIVE_MGR. Guests added by add_program append to `seen` as they run, so its size is the number
// of starts and its order is the order of the starts.
class ActiveMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_executive();
        const uint16_t psp = sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
        exec_image::place_image(psp);
        CSV_TAB[0].VID_SEG = 0xB800;
        CSV_TAB[0].VID_MODE = 3;
        CSV_TAB[0].VID_PAGE = 0;
        // The home directory differs from the root and from TOOLS, so a test can tell which of
        // them a job was started in. The schedule is read from here, while the saved screen lies
        // in the root.
        std::strcpy(HOME_DIR, "C:\\HOME");
        std::strcpy(VIDEO_FILE, "C:\\KEMO.VTS");
        make_dir("HOME");
        make_dir("TOOLS");
        tb_clear(TB_DLYBUSY);  // as after installation
    }

    // The directory C under the sim's temporary directory stands for drive C.
    void make_dir(const std::string& name) { std::filesystem::create_directories(sim.temp_dir() + "/C/" + name); }

    // A guest that notes what it sees and prints a line.
    void add_program(const std::string& dos_path) {
        sim.install_guest(dos_path, [this](Guest& g) {
            Seen s;
            s.name = g.dos_path();
            const Result<std::string> dir = g.dos().get_directory(0);
            s.directory = std::string(1, char('A' + g.dos().current_disk())) + ":\\" + dir.value;
            s.tail = g.tail();
            s.tail_count = g.machine().mem.read8(FarPtr(g.psp(), 0x80));
            s.run_time = STATE.RUNNING_TIMER;
            seen.push_back(s);
            g.dos().print("job output$");
        });
    }

    // Stores the schedule as it is at this moment, so it has to follow the last put_record.
    void write_schedule() { sim.write_file("C:\\HOME\\KEMO.RTS", schedule); }

    // Appends the job to the queue at JOBHEAD. DURATION is set first, so the job is complete once
    // it is linked, and interrupts stay off until the function returns, which covers the linking.
    void queue(uint8_t job, uint32_t duration = 600) {
        STATE.JOB[job].DURATION = duration;
        InterruptsOff off;
        INSERT_JOB(job);
    }

    // ADD_CYCLE takes no argument: it moves the job named in RUNNING to the cycle queue. RUNNING
    // has to be 0 again afterwards, because ACTIVE_MGR starts nothing while a job is running.
    // JF_QUEUED is set by hand, as a waiting job carries it.
    void to_cycle(uint8_t job) {
        STATE.JOB[job].FLAGS.fetch_or(JF_QUEUED);
        STATE.RUNNING.store(job);
        ADD_CYCLE();
    }

    // Follows ELINK from the head until 0, which is never a job number. A uint8_t leaves at most
    // 255 jobs, so a result of 256 entries means the chain loops; the bound makes that a failed
    // comparison instead of a hang.
    std::vector<uint8_t> list(uint8_t head) {
        std::vector<uint8_t> out;
        for (uint8_t j = head; j != 0 && out.size() < 256; j = STATE.JOB[j].ELINK) out.push_back(j);
        return out;
    }

    SimPc sim;
    std::string schedule;
    std::vector<Seen> seen;
};

// With both queues empty the schedule must not even be opened, so an idle call costs no file
// access.
TEST_F(ActiveMgrTest, EmptyQueuesChangeNothing) {
    int opens = 0;
    sim.faults().on_open = [&](const std::string&, uint8_t) { ++opens; return uint16_t(DOS_OK); };
    ACTIVE_MGR();
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(STATE.RUNNING.load(), 0);
    EXPECT_EQ(STATE.CYCHEAD, 0);
    EXPECT_EQ(STATE.JOBHEAD, 0);
}

TEST_F(ActiveMgrTest, JobSeesItsDirectoryProgramAndTail) {
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 3, record(3, "C:\\TOOLS+PROG.EXE /X /Y"));
    write_schedule();
    queue(3, 1234);

    ACTIVE_MGR();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "PROG.EXE");
    EXPECT_EQ(seen[0].directory, "C:\\TOOLS");
    // The command part holds 79 characters and a closing CR. The name C:\TOOLS+PROG.EXE takes 17
    // of them, which leaves 62 for the tail: the 6 of " /X /Y" and 56 filler spaces. The filler is
    // passed on, not trimmed.
    EXPECT_EQ(seen[0].tail_count, 62);
    EXPECT_EQ(seen[0].tail, " /X /Y" + std::string(56, ' '));
    EXPECT_EQ(seen[0].run_time, 1234u);
    // Finished: in no queue, not running, JF_QUEUED clear.
    EXPECT_EQ(STATE.RUNNING.load(), 0);
    EXPECT_EQ(STATE.JOB[3].FLAGS.load() & JF_QUEUED, 0);
    EXPECT_EQ(STATE.JOBHEAD, 0);
    EXPECT_EQ(STATE.CYCHEAD, 0);
}

// Nothing stands before the plus, so the job runs in HOME_DIR. The program exists only there, so a
// start from any other directory would not find it.
TEST_F(ActiveMgrTest, EmptyDirectoryPartStartsFromHome) {
    add_program("C:\\HOME\\HERE.EXE");
    put_record(schedule, 1, record(1, "+HERE.EXE"));
    write_schedule();
    queue(1);
    ACTIVE_MGR();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].directory, "C:\\HOME");
    EXPECT_EQ(seen[0].tail_count, 79 - 9);  // a space and the filler
}

// A duration of 0 is handed on as it is and does not keep the job from starting.
TEST_F(ActiveMgrTest, ZeroDurationStillStarts) {
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 2, record(2, "C:\\TOOLS+PROG.EXE"));
    write_schedule();
    queue(2, 0);
    ACTIVE_MGR();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].run_time, 0u);
}

// One call tries the cycle queue first and, when its job fails, goes on to the job queue, where it
// starts one job only. Job 1 has no plus and fails each time, so the first call runs job 2 and the
// second job 3, with job 1 back in the cycle queue after both.
TEST_F(ActiveMgrTest, FailingCycleJobThenFirstOfJobQueue) {
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 1, record(1, "NOPLUS.EXE"));
    put_record(schedule, 2, record(2, "C:\\TOOLS+PROG.EXE two"));
    put_record(schedule, 3, record(3, "C:\\TOOLS+PROG.EXE three"));
    write_schedule();
    to_cycle(1);
    queue(2);
    queue(3);

    ACTIVE_MGR();

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tail.substr(0, 4), " two");
    EXPECT_EQ(list(STATE.CYCHEAD), std::vector<uint8_t>{1});
    EXPECT_EQ(list(STATE.JOBHEAD), std::vector<uint8_t>{3});
    EXPECT_NE(STATE.JOB[1].FLAGS.load() & JF_QUEUED, 0);  // still waiting

    ACTIVE_MGR();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].tail.substr(0, 6), " three");
    EXPECT_EQ(list(STATE.CYCHEAD), std::vector<uint8_t>{1});
    EXPECT_EQ(STATE.JOBHEAD, 0);
    // Taking the last job must reset the tail along with the head, or the next insertion would
    // link behind a job that has left the queue.
    EXPECT_EQ(STATE.JOBTAIL, 0);
}

// The counterpart of the failing case: once a job from the cycle queue has run, the job queue is
// left for a later call.
TEST_F(ActiveMgrTest, SuccessFromCycleQueueEndsTheCall) {
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE one"));
    put_record(schedule, 2, record(2, "C:\\TOOLS+PROG.EXE two"));
    write_schedule();
    to_cycle(1);
    queue(2);
    ACTIVE_MGR();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tail.substr(0, 4), " one");
    EXPECT_EQ(list(STATE.JOBHEAD), std::vector<uint8_t>{2});
}

TEST_F(ActiveMgrTest, RunningJobBlocksTheCall) {
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE"));
    write_schedule();
    queue(1);
    // Job 9 is in no queue; any nonzero RUNNING is enough to turn the call away before it touches
    // job 1.
    STATE.RUNNING.store(9);
    ACTIVE_MGR();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(list(STATE.JOBHEAD), std::vector<uint8_t>{1});
}

// Start attempts that fail: the job never starts, waits in the cycle queue
// with JF_QUEUED set, and fails again at the next attempt.
struct FailingStart {
    const char* label;
    std::string command_part;  // 80 bytes laid into record 1
    uint16_t code;             // DISPATCH's failure code
    // Whether the failure also raises TB_MENU. It is false for every case below, since a bad
    // command does not do so; a missing schedule or home directory does.
    bool sets_menu;
};

class DispatchFailureTest : public ActiveMgrTest, public ::testing::WithParamInterface<FailingStart> {};

TEST_P(DispatchFailureTest, JobWaitsInTheCycleQueue) {
    const FailingStart& c = GetParam();
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 1, test::time_part(1, "01/20/1990,09:00:00") + c.command_part);
    write_schedule();
    queue(1);

    // The first pass takes the job from the job queue, the second from the cycle queue where the
    // first one left it. Both must end in the same state, so a job that keeps failing is neither
    // lost nor queued twice.
    for (int pass = 0; pass < 2; ++pass) {
        ACTIVE_MGR();
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(list(STATE.CYCHEAD), std::vector<uint8_t>{1});
        EXPECT_EQ(STATE.RUNNING.load(), 0);
        EXPECT_NE(STATE.JOB[1].FLAGS.load() & JF_QUEUED, 0);
    }
    EXPECT_EQ(tb_test(TB_MENU), c.sets_menu);

    // DISPATCH works on the job named in RUNNING, which the failed passes have set back to 0. It
    // is called directly here because the code shows in the Status it returns.
    STATE.RUNNING.store(1);
    const Status s = DISPATCH();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, c.code);
}

// 17 characters of name, 3 of arguments and 60 spaces fill all 80 bytes, so no CR is left to end
// the arguments. The start then fails with code 0, so ok has to be tested and not the code alone.
const std::string NO_CR_FIELD = "C:\\TOOLS+PROG.EXE /X" + std::string(60, ' ');

INSTANTIATE_TEST_SUITE_P(
    Failures, DispatchFailureTest,
    ::testing::Values(FailingStart{"NoPlus", test::command_part("C:\\TOOLS\\PROG.EXE /X"), DISPATCH_NO_PLUS, false},
                      FailingStart{"BadDirectory", test::command_part("C:\\NOWHERE+PROG.EXE"), DISPATCH_BAD_PATH, false},
                      FailingStart{"BadDrive", test::command_part("Q:\\TOOLS+PROG.EXE"), DISPATCH_BAD_PATH, false},
                      FailingStart{"NoSuchProgram", test::command_part("C:\\TOOLS+MISSING.EXE"), DOS_FILE_NOT_FOUND,
                                   false},
                      FailingStart{"ArgumentsWithoutCr", NO_CR_FIELD, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The schedule opens but ends inside the record: 20 of the 80 command bytes are there. That counts
// as a failure of this job alone, so it waits in the cycle queue and TB_MENU stays clear.
TEST_F(ActiveMgrTest, ScheduleShorterThanTheRecordIsAFailedAttempt) {
    add_program("C:\\TOOLS\\PROG.EXE");
    // Record 1 ends 20 bytes into its command part.
    schedule = test::time_part(1, "01/20/1990,09:00:00") + "C:\\TOOLS+PROG.EXE   ";
    write_schedule();
    queue(1);
    ACTIVE_MGR();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(list(STATE.CYCHEAD), std::vector<uint8_t>{1});
    EXPECT_FALSE(tb_test(TB_MENU));
}

TEST_F(ActiveMgrTest, MissingScheduleOrHomeSetsMenu) {
    add_program("C:\\TOOLS\\PROG.EXE");
    queue(1);
    ACTIVE_MGR();  // no KEMO.RTS at all
    EXPECT_TRUE(tb_test(TB_MENU));
    EXPECT_EQ(list(STATE.CYCHEAD), std::vector<uint8_t>{1});

    // Cleared so that the second half has to set it again. The schedule now exists, but HOME_DIR
    // names a directory that does not. Job 1 is still in the cycle queue from the first call, so
    // it is not queued again.
    tb_clear(TB_MENU);
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE"));
    write_schedule();
    std::strcpy(HOME_DIR, "C:\\GONE");
    ACTIVE_MGR();
    EXPECT_TRUE(tb_test(TB_MENU));
    EXPECT_TRUE(seen.empty());
}

// The command reader on its own: what a command part becomes.
struct CommandCase {
    const char* label;
    std::string part;
    std::string name;         // PNAME up to its first 0
    std::string tail;         // count byte, text, CR
};

// Runs GET_PNAME without DISPATCH, so commands that could never start, such as 80 letters in a
// row, can be checked for how they are split.
class GetPnameTest : public ActiveMgrTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(GetPnameTest, SplitsNameAndTail) {
    const CommandCase& c = GetParam();
    put_record(schedule, 4, test::time_part(4, "01/20/1990,09:00:00") + c.part);
    write_schedule();
    // GET_PNAME picks the record by RUNNING. Record 4 instead of 1 also shows that it finds its
    // place in the file.
    STATE.RUNNING.store(4);
    ASSERT_TRUE(GET_PNAME());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(PNAME)), c.name);
    // Compared by length and not as a C string, because an empty tail begins with a 0 count byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(CMDTAIL), c.tail.size()), c.tail);
}

// The layout of a DOS command tail: the count, the text, then a CR that is not counted. " /X /Y"
// with 56 spaces gives a count of 62.
std::string tail_of(const std::string& text) { return std::string(1, char(text.size())) + text + "\r"; }

// The name ends at the first space or CR, and the tail begins with that space. Quotes matter only
// when they enclose the whole path: "H:\my dir+P.EXE" takes 17 of the 79 characters with its
// quotes, which leaves 62 for the tail. An unclosed quote, or one that closes inside a word, stays
// in the name as an ordinary character. With no space before the CR, or neither in the field, the
// tail is empty.
INSTANTIATE_TEST_SUITE_P(
    Commands, GetPnameTest,
    ::testing::Values(
        CommandCase{"Arguments", test::command_part("C:\\TOOLS+PROG.EXE /X /Y"), "C:\\TOOLS+PROG.EXE",
                    tail_of(" /X /Y" + std::string(56, ' '))},
        CommandCase{"NoArguments", test::command_part("+A.EXE"), "+A.EXE", tail_of(" " + std::string(72, ' '))},
        CommandCase{"CrBeforeAnySpace", "+A.EXE\r" + std::string(73, ' '), "+A.EXE", std::string("\0\r", 2)},
        CommandCase{"NoSpaceInField", std::string(79, 'X') + "\r", std::string(79, 'X'), std::string("\0\r", 2)},
        CommandCase{"NeitherSpaceNorCr", std::string(80, 'Y'), std::string(80, 'Y'), std::string("\0\r", 2)},
        // A quoted program path keeps its spaces and loses its quotes.
        CommandCase{"QuotedPathWithArguments", test::command_part("\"H:\\my dir+P.EXE\" \"a b\""), "H:\\my dir+P.EXE",
                    tail_of(" \"a b\"" + std::string(56, ' '))},
        CommandCase{"QuotedPathAlone", test::command_part("\"+A B.EXE\""), "+A B.EXE", tail_of(" " + std::string(68, ' '))},
        CommandCase{"QuotedPathThenCr", "\"+A B.EXE\"\r" + std::string(69, ' '), "+A B.EXE", std::string("\0\r", 2)},
        CommandCase{"UnclosedQuoteSplitsAtTheSpace", test::command_part("\"+A B.EXE"), "\"+A",
                    tail_of(" B.EXE" + std::string(70, ' '))},
        CommandCase{"QuoteInsideAWordSplitsAtTheSpace", test::command_part("\"+A\"B C"), "\"+A\"B",
                    tail_of(" C" + std::string(72, ' '))}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ActiveMgrTest, TextModeScreenIsSavedWithCursorBelowOutput) {
    add_program("C:\\TOOLS\\PROG.EXE");
    put_record(schedule, 1, record(1, "C:\\TOOLS+PROG.EXE"));
    write_schedule();
    queue(1);
    // The guest prints "job output" from row 5 without a line end, so the cursor stops behind the
    // text. VID_CURSOR must still come out as {6, 0}, the start of the next row.
    sim.bios_api().set_cursor(0, CursorPos{5, 0});
    ACTIVE_MGR();

    const std::optional<std::string> saved = sim.read_file("C:\\KEMO.VTS");
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), test::SCREEN_IMAGE_BYTES);
    std::string row5;
    // Row 5 begins at byte 5 * 160 = 800 of the image, and every second byte is a character.
    for (int col = 0; col < 10; ++col) row5 += (*saved)[size_t(5 * 160 + col * 2)];
    EXPECT_EQ(row5, "job output");
    EXPECT_EQ(CursorPos::from_word(VID_CURSOR), (CursorPos{6, 0}));
}

TEST_F(ActiveMgrTest, GraphicsModeDeletesTheScreenFile) {
    sim.install_guest("C:\\TOOLS\\GRAPH.EXE", [](Guest& g) { g.bios().set_mode(0x04); });
    put_record(schedule, 1, record(1, "C:\\TOOLS+GRAPH.EXE"));
    write_schedule();
    // Written beforehand, so that its absence afterwards proves a deletion and not just a save
    // that was skipped.
    sim.write_file("C:\\KEMO.VTS", std::string(test::SCREEN_IMAGE_BYTES, 'x'));
    queue(1);
    ACTIVE_MGR();
    EXPECT_FALSE(sim.read_file("C:\\KEMO.VTS").has_value());
}

// How the screen is prepared before a start.
TEST_F(ActiveMgrTest, OverTheStripeTheSavedScreenComesBack) {
    std::string row0;
    // The guest reads the screen while it runs, because the screen is saved again after the job
    // and a later look could not tell what was there at the start.
    sim.install_guest("C:\\TOOLS\\LOOK.EXE", [&](Guest&) { row0 = sim.row_text(0).substr(0, 5); });
    put_record(schedule, 1, record(1, "C:\\TOOLS+LOOK.EXE"));
    write_schedule();
    std::string image(test::SCREEN_IMAGE_BYTES, '\0');
    for (int i = 0; i < 5; ++i) image[size_t(i * 2)] = "SAVED"[i];
    sim.write_file("C:\\KEMO.VTS", image);
    // Stands for a drawn stripe: with this flag set, the start loads the saved screen first.
    tb_set(TB_DRAWN);
    queue(1);
    ACTIVE_MGR();
    EXPECT_EQ(row0, "SAVED");
}

TEST_F(ActiveMgrTest, WithoutSavedScreenTheJobStartsOnAClearScreen) {
    CursorPos at;
    std::string row0;
    sim.install_guest("C:\\TOOLS\\LOOK.EXE", [&](Guest& g) {
        at = g.bios().get_cursor(0);
        row0 = sim.row_text(0).substr(0, 5);
    });
    put_record(schedule, 1, record(1, "C:\\TOOLS+LOOK.EXE"));
    write_schedule();
    // No KEMO.VTS exists here, so the flag set below leads to a cleared screen. STALE would show
    // if the clearing were left out, and the cursor has to be at {1, 0} when the job starts.
    sim.api().print("STALE$");
    tb_set(TB_DRAWN);
    queue(1);
    ACTIVE_MGR();
    EXPECT_EQ(row0, "     ");
    EXPECT_EQ(at, (CursorPos{1, 0}));
}

// TB_DRAWN is not set, so the start neither loads nor clears anything and the job finds the text
// left by earlier output.
TEST_F(ActiveMgrTest, WithoutStripeTheScreenStaysAsItIs) {
    std::string row0;
    sim.install_guest("C:\\TOOLS\\LOOK.EXE", [&](Guest&) { row0 = sim.row_text(0).substr(0, 4); });
    put_record(schedule, 1, record(1, "C:\\TOOLS+LOOK.EXE"));
    write_schedule();
    sim.api().print("LEFT$");
    queue(1);
    ACTIVE_MGR();
    EXPECT_EQ(row0, "LEFT");
}

// Mode 4 is graphics. The guest asks for the mode itself, which shows that the change to mode 3,
// the one in CSV_TAB, comes before the program starts and not after it ends.
TEST_F(ActiveMgrTest, AnotherModeIsResetBeforeTheStart) {
    uint8_t mode = 0;
    sim.install_guest("C:\\TOOLS\\LOOK.EXE", [&](Guest& g) { mode = g.bios().get_mode().mode; });
    put_record(schedule, 1, record(1, "C:\\TOOLS+LOOK.EXE"));
    write_schedule();
    sim.bios_api().set_mode(0x04);
    queue(1);
    ACTIVE_MGR();
    EXPECT_EQ(mode, 3);
}

}  // namespace
}  // namespace kemo
