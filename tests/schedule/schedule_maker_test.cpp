// The schedule build: which files it reads, what it leaves where, and how
// it fails.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/calendar.h"
#include "schedule/schedule_maker.h"
#include "schedule/source_writer.h"
#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"

namespace kemo::test {
namespace {

// Runs the whole schedule build on a simulated PC and checks the files left behind, the delay list
// and the menu bit. In a good build the source KEMO.IUS is compiled into KEMO.TMP, the job table
// is loaded, KEMO.TMP takes the place of KEMO.RTS and the source becomes KEMO.BAK. The failure
// tests break one step through a fault hook or a special file, and expect the old KEMO.RTS to be
// loaded and the source to stay. The simulated clock stands at 01/20/1990 09:00:00, and the
// expected delays count from there.
class ScheduleMakerTest : public ScheduleTest {
protected:
    // Asks whether the file could be read, not whether it holds text, so an empty file counts as
    // existing.
    bool exists(const char* name) { return sim.read_file(name).has_value(); }
    // Follows the delay list from its head through DLINK, where 0 ends the list and is never a job
    // number. The result is in list order, which lets a test check the order of jobs as well as
    // their presence.
    std::vector<int> listed() {
        std::vector<int> out;
        for (uint8_t j = STATE.DLYHEAD; j != 0; j = STATE.JOB[j].DLINK) out.push_back(j);
        return out;
    }
    // The newline after each row keeps a search from matching text that runs from one row into the
    // next.
    std::string screen() {
        std::string all;
        for (uint8_t row = 0; row < 25; ++row) all += sim.row_text(row) + "\n";
        return all;
    }
};

// Job 3 stands before job 1 and is due first, while the records are laid out by job number. A list
// of 3, 1 therefore shows sorting by due time and not by record order. Job 1 has a duration of
// 0,0:1:0, or 60 seconds, and a period of 0,2:0:0, or 7200.
const std::string SOURCE =
    "# jobs\r\n3 01/20/1990,10:00:00 >C:\\+A.EXE\r\n1 01/20/1990,11:00:00 0,0:1:0 0,2:0:0 >C:\\+B.EXE\r\n";

TEST_F(ScheduleMakerTest, CompilesTheSourceAndMovesTheFilesIntoPlace) {
    sim.write_file("KEMO.IUS", SOURCE);
    sim.write_file("KEMO.RTS", "old");
    sim.write_file("KEMO.BAK", "older");
    SCHEDULE_MAKER();
    EXPECT_FALSE(exists("KEMO.IUS"));
    EXPECT_FALSE(exists("KEMO.TMP"));
    EXPECT_EQ(sim.read_file("KEMO.BAK"), std::optional<std::string>(SOURCE));
    const std::string compiled = sim.read_file("KEMO.RTS").value_or("");
    // The highest job number sets the size: jobs 1 and 3 need three records, with a blank one for
    // job 2.
    EXPECT_EQ(compiled.size(), 3u * test::RECORD_BYTES);
    // Now is 09:00:00: job 3 is due at 10:00, job 1 at 11:00.
    EXPECT_EQ(listed(), (std::vector<int>{3, 1}));
    EXPECT_EQ(STATE.JOB[1].DURATION, 60u);
    EXPECT_EQ(STATE.JOB[1].PERIOD, 7200u);
    EXPECT_FALSE(tb_test(TB_MENU));
}

TEST_F(ScheduleMakerTest, TheLastGoodSourceIsKeptAsKemoSrc) {
    // A clean source is kept; one with a skipped job line is compiled all
    // the same but KEMO.SRC keeps the good one.
    sim.write_file(INP_FILE, SOURCE);
    SCHEDULE_MAKER();
    EXPECT_EQ(sim.read_file(SRC_FILE), std::optional<std::string>(SOURCE));
    // The letter in the hour makes the time part unacceptable, so this line is skipped while the
    // build itself goes through.
    const std::string bad = "3 01/20/1990,1x:00:00 >C:\\+A.EXE\r\n";
    sim.write_file(INP_FILE, bad);
    // Empties the lists the first build filled, so the second starts from a table without jobs.
    clear_job_lists();
    SCHEDULE_MAKER();
    // The two copies now differ: the backup follows the source built last, and the other file
    // stays at the last one without a skipped line.
    EXPECT_EQ(sim.read_file(BAK_FILE), std::optional<std::string>(bad));
    EXPECT_EQ(sim.read_file(SRC_FILE), std::optional<std::string>(SOURCE));
}

TEST_F(ScheduleMakerTest, TheEditorsSourceHasLfLineEndsAndNeverReplacesTheUsersBackup) {
    sim.write_file(SCH_FILE, blank_record() + make_record("2   01/20/1990,12:00:00 _____,__:__:__ 00001,__:__:__      >",
                                                           "C:\\+X a"));
    ASSERT_TRUE(WRITE_SOURCE(SCH_FILE, INP_FILE));
    // The blank record 1 gives no line of its own, and the spaces that pad the command to 79
    // characters are gone. The job number in the line is what puts job 2 back into the second
    // record.
    const std::string written = std::string(EDITOR_HEADING) +
                                "\n2   01/20/1990,12:00:00 _____,__:__:__ 00001,__:__:__      >C:\\+X a\n";
    EXPECT_EQ(sim.read_file(INP_FILE), std::optional<std::string>(written));
    // No backup yet: the editor's source becomes it.
    const std::string compiled = sim.read_file(SCH_FILE).value_or("");
    SCHEDULE_MAKER();
    EXPECT_EQ(sim.read_file(SCH_FILE), std::optional<std::string>(compiled));  // compiles to the same records
    EXPECT_EQ(sim.read_file(BAK_FILE), std::optional<std::string>(written));
    EXPECT_FALSE(exists(SRC_FILE));
    // A user's backup stays.
    sim.write_file(BAK_FILE, SOURCE);
    // The first build used up the source, so it has to be written again before the second.
    ASSERT_TRUE(WRITE_SOURCE(SCH_FILE, INP_FILE));
    clear_job_lists();
    SCHEDULE_MAKER();
    EXPECT_EQ(sim.read_file(BAK_FILE), std::optional<std::string>(SOURCE));
    EXPECT_FALSE(exists(INP_FILE));
}

// A source that cannot be compiled into place (the disk is full) leaves
// the old schedule loaded, and the build's note says it failed.
TEST_F(ScheduleMakerTest, ASourceThatCannotBeCompiledIsNotedAsAFailedBuild) {
    sim.write_file(INP_FILE, SOURCE);
    // Job 2 does not occur in SOURCE, so finding it in the list proves which schedule was loaded.
    // The record comes first in the file and still loads as job 2: the loader goes by the job
    // field, not by the place.
    sim.write_file(SCH_FILE, make_record("2   __/__/____,12:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+X"));
    std::vector<Machine::Note> notes;
    sim.machine.set_note_hook([&](const Machine::Note& n) { notes.push_back(n); });
    // Zero bytes written without a DOS error is how a full disk looks to the writer.
    sim.faults().on_write = [](uint16_t, uint16_t) { return uint16_t(0); };
    SCHEDULE_MAKER();
    sim.faults().on_write = nullptr;
    // The hook holds a reference to the local vector, while the machine belongs to the fixture and
    // outlives it, so the hook must go before the test ends.
    sim.machine.set_note_hook(nullptr);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, Machine::Note::Kind::ScheduleLoaded);
    EXPECT_EQ(notes[0].text, COMPILE_FAILED_FROM);
    EXPECT_EQ(listed(), std::vector<int>{2});  // the old schedule runs on
    EXPECT_TRUE(exists(INP_FILE));             // and the source waits
}

TEST_F(ScheduleMakerTest, WithoutASourceLoadsTheCompiledSchedule) {
    sim.write_file("KEMO.RTS", make_record("2   __/__/____,12:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+X"));
    SCHEDULE_MAKER();
    EXPECT_EQ(listed(), std::vector<int>{2});
    EXPECT_EQ(STATE.JOB[2].DELAY, 3u * 3600);  // daily at 12:00; now is 09:00
    EXPECT_TRUE(exists("KEMO.RTS"));
}

TEST_F(ScheduleMakerTest, CountsFromTheDosClock) {
    sim.write_file("KEMO.IUS", "1 01/20/1990,09:00:30 >C:\\+X\r\n");
    // A leftover value shows that the build sets REMAIN back to 0 when it takes the time from the
    // clock.
    STATE.REMAIN = 77;
    SCHEDULE_MAKER();
    EXPECT_EQ(STATE.DOSTIME, WHOLE_SECS(WHOLE_DAYS(1990, 1, 20), 9, 0, 0));
    EXPECT_EQ(STATE.REMAIN, 0);
    ASSERT_EQ(listed(), std::vector<int>{1});
    // From 09:00:00 to the start at 09:00:30.
    EXPECT_EQ(STATE.JOB[1].DELAY, 30u);
}

// An empty source is still a source: it compiles to a file of no records, which replaces the old
// schedule, and the menu stays closed because nothing failed. Compare the case without source or
// schedule, which opens the menu.
TEST_F(ScheduleMakerTest, AnEmptySourceGivesAnEmptySchedule) {
    sim.write_file("KEMO.IUS", "");
    sim.write_file("KEMO.RTS", make_record("2   " + std::string(test::BLANK_TIME_PART).substr(4), "C:\\+X"));
    SCHEDULE_MAKER();
    EXPECT_EQ(sim.read_file("KEMO.RTS"), std::optional<std::string>(""));
    EXPECT_EQ(sim.read_file("KEMO.BAK"), std::optional<std::string>(""));
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(tb_test(TB_MENU));
}

TEST_F(ScheduleMakerTest, NoScheduleAtAllSaysSoAndOpensTheMenu) {
    // From row 3 the message has to go to row 4 and leave the cursor at the start of row 5, so one
    // line break comes before it and one after.
    sim.bios_api().set_cursor(0, CursorPos{3, 0});
    SCHEDULE_MAKER();
    EXPECT_TRUE(tb_test(TB_MENU));
    EXPECT_NE(screen().find("Cannot create start up schedule."), std::string::npos);
    EXPECT_EQ(sim.row_text(4).substr(0, 32), "Cannot create start up schedule.");
    EXPECT_EQ(sim.cursor(), (CursorPos{5, 0}));
}

TEST_F(ScheduleMakerTest, ACompileThatFailsLeavesTheSourceAndLoadsTheOldSchedule) {
    sim.write_file("KEMO.IUS", SOURCE);
    sim.write_file("KEMO.RTS", make_record("2   __/__/____,12:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+X"));
    // The writes succeed here and the commit is what fails, so the build must check that step too
    // before it gives up the source.
    sim.faults().on_commit = [](uint16_t) { return uint16_t(DOS_WRITE_PROTECT); };
    SCHEDULE_MAKER();
    sim.faults().on_commit = nullptr;
    EXPECT_EQ(sim.read_file("KEMO.IUS"), std::optional<std::string>(SOURCE));
    EXPECT_EQ(listed(), std::vector<int>{2});
    EXPECT_FALSE(tb_test(TB_MENU));
}

TEST_F(ScheduleMakerTest, ASourceThatCannotBeOpenedIsLeftAlone) {
    sim.write_file("KEMO.IUS", SOURCE);
    // Refuses to create files, so the working file cannot be made and the source has nowhere to be
    // compiled to.
    sim.faults().on_create = [](const std::string&) { return uint16_t(DOS_ACCESS_DENIED); };
    SCHEDULE_MAKER();
    sim.faults().on_create = nullptr;
    EXPECT_TRUE(exists("KEMO.IUS"));
    EXPECT_TRUE(tb_test(TB_MENU));  // and no compiled schedule either
}

// When the table has been built from KEMO.TMP but KEMO.TMP cannot become
// KEMO.RTS, that table is dropped and the old KEMO.RTS is loaded: jobs are
// started with the commands of KEMO.RTS, and no job enters the delay list
// twice.
TEST_F(ScheduleMakerTest, AFailedMoveLoadsTheOldScheduleOnAnEmptyTable) {
    struct Case {
        const char* name;
        std::function<void(FileFaults&)> fault;
    } cases[] = {
        {"the old KEMO.RTS cannot be moved aside, so the rename fails",
         [](FileFaults& f) {
             f.on_rename = [](const std::string& from, const std::string&) {
                 return from.find("KEMO.RTS") != std::string::npos ? uint16_t(DOS_ACCESS_DENIED) : uint16_t(DOS_OK);
             };
         }},
        {"KEMO.TMP cannot be closed",
         [](FileFaults& f) {
             // Counts the closes of one build and fails the second, which is the one for KEMO.TMP.
             // The case depends on that order: another close added earlier in the build would move
             // the fault to a different file.
             f.on_close = [n = 0](uint16_t) mutable { return ++n == 2 ? uint16_t(DOS_INVALID_HANDLE) : uint16_t(DOS_OK); };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test and not per case, so the state is put back here, as the hooks
        // are after the build.
        reset_state();
        sim.write_file("KEMO.IUS", SOURCE);
        sim.write_file("KEMO.RTS",
                       make_record("3   __/__/____,12:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+OLD"));
        c.fault(sim.faults());
        SCHEDULE_MAKER();
        sim.faults() = FileFaults{};
        EXPECT_EQ(listed(), std::vector<int>{3});
        // Both schedules have a job 3, so its number alone proves nothing. The old one is due at
        // 12:00, three hours on; the one in SOURCE is due at 10:00 and would give 3600.
        EXPECT_EQ(STATE.JOB[3].DELAY, 3u * 3600);
        EXPECT_EQ(STATE.JOB[1].DLINK, 0);
        EXPECT_TRUE(exists("KEMO.IUS"));
        EXPECT_FALSE(tb_test(TB_MENU));
    }
}

TEST_F(ScheduleMakerTest, ARefusedRenameKeepsTheOldScheduleAndTheSource) {
    const std::string old_rts = make_record("3   __/__/____,12:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+OLD");
    sim.write_file("KEMO.IUS", SOURCE);
    sim.write_file("KEMO.RTS", old_rts);
    // Renames of other files go through, so the old KEMO.RTS can be moved aside before the move of
    // KEMO.TMP is refused. It must then be back under its own name with the same bytes.
    sim.faults().on_rename = [](const std::string& from, const std::string&) {
        return uint16_t(from.find("KEMO.TMP") != std::string::npos ? DOS_ACCESS_DENIED : DOS_OK);
    };
    SCHEDULE_MAKER();
    sim.faults().on_rename = nullptr;
    EXPECT_EQ(listed(), (std::vector<int>{3}));
    EXPECT_FALSE(tb_test(TB_MENU));
    EXPECT_EQ(sim.read_file("KEMO.RTS"), old_rts);
    EXPECT_TRUE(exists("KEMO.IUS"));
}

// A schedule file that is not a regular file (a FIFO, a device, a
// directory, behind a symlink or not) is a file that cannot be opened. A
// source like that is never read or renamed: the old KEMO.RTS is loaded
// and the source stays where it is. Nothing waits on a FIFO or reads a
// device without end.
TEST_F(ScheduleMakerTest, ScheduleFilesThatAreNotFilesCannotBeOpened) {
    namespace fs = std::filesystem;
    const std::string old_rts =
        make_record("3   __/__/____,12:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+OLD") +
        make_record("4   __/__/____,13:00:00 _____,__:__:__ 00001,__:__:__      >", "C:\\+OLD");
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const fs::path&)> make;
        std::vector<int> listed;
        bool menu;
    } cases[] = {
        {"a FIFO as the source", "KEMO.IUS", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         {3, 4}, false},
        {"/dev/zero as the source", "KEMO.IUS", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         {3, 4}, false},
        {"a directory as the source", "KEMO.IUS", [](const fs::path& p) { fs::create_directory(p); }, {3, 4}, false},
        {"a FIFO as the working file", "KEMO.TMP", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         {3, 4}, false},
        {"/dev/zero as the compiled schedule, no source", "KEMO.RTS",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        // The cases share one directory, so what the last one made is cleared first. For a symlink
        // remove_all takes away the link and leaves its target alone.
        for (const char* name : {"KEMO.IUS", "KEMO.RTS", "KEMO.TMP", "KEMO.BAK"}) fs::remove_all(sim.host_path(name));
        // When the working file is the odd one, a proper source is needed, or the build would have
        // no reason to touch KEMO.TMP.
        if (std::string(c.file) == "KEMO.TMP") sim.write_file("KEMO.IUS", SOURCE);
        if (std::string(c.file) != "KEMO.RTS") sim.write_file("KEMO.RTS", old_rts);
        const fs::path special = sim.host_path(c.file);
        c.make(special);
        // Looks at the link and not at what it points to, so a symlink replaced by a regular file
        // would be noticed.
        const fs::file_type type = fs::symlink_status(special).type();

        SCHEDULE_MAKER();
        EXPECT_EQ(listed(), c.listed);
        EXPECT_EQ(tb_test(TB_MENU), c.menu);
        EXPECT_EQ(fs::symlink_status(special).type(), type);  // still there, as it was
        EXPECT_FALSE(exists("KEMO.BAK"));
        if (std::string(c.file) != "KEMO.RTS") {
            EXPECT_EQ(sim.read_file("KEMO.RTS"), old_rts);
        }
        if (std::string(c.file) == "KEMO.TMP") {
            EXPECT_EQ(sim.read_file("KEMO.IUS"), SOURCE);
        }
        tb_clear(TB_MENU);
    }
}

TEST_F(ScheduleMakerTest, ClearJobListsEmptiesEveryList) {
    sim.write_file("KEMO.IUS", SOURCE);
    SCHEDULE_MAKER();
    // The build fills the delay list; the job queue is set up by hand with job 1 as both head and
    // tail, so that both lists hold something to clear.
    STATE.JOBHEAD = STATE.JOBTAIL = 1;
    STATE.JOB[1].FLAGS.store(JF_QUEUED);
    clear_job_lists();
    EXPECT_EQ(STATE.DLYHEAD, 0);
    EXPECT_EQ(STATE.JOBHEAD, 0);
    EXPECT_EQ(STATE.JOB[1].FLAGS.load(), 0);
    // Job 3 was linked to job 1 by the build, so its link, and not just the list head, had to be
    // reset.
    EXPECT_EQ(STATE.JOB[3].DLINK, 0);
}

}  // namespace
}  // namespace kemo::test
