// The schedule editor on the sim: the screen, the answers at the prompt,
// paging, the edit of one job with its time line and command, and what
// reaches the working file.
#include "schedule/editor.h"

#include <functional>
#include <string>
#include <vector>

#include "platform/bios/keyboard.h"
#include "tests/support/golden_screen.h"
#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"
#include "base/storage.h"

namespace kemo::test {
namespace {

constexpr uint8_t SCAN_F3 = 0x3D;
constexpr uint8_t SCAN_RIGHT = 0x4D;

// A record of job n with START 01/20/1990,09:00:00.
std::string job(int n, const std::string& command) {
    // Pads the number to the four characters of the job field, so job 7 gives "7" and three spaces
    // and the time part keeps its 60 characters.
    std::string number = std::to_string(n);
    number.resize(4, ' ');
    return make_record(number + "01/20/1990,09:00:00 00000,00:10:00 00000,00:00:00      >", command);
}

std::string jobs(int count) {
    std::string file;
    for (int n = 1; n <= count; ++n) file += job(n, "C:\\JOBS+J" + std::to_string(n) + ".EXE");
    return file;
}

std::string record_of(const std::string& file, int n) { return file.substr(size_t(n - 1) * test::RECORD_BYTES, test::RECORD_BYTES); }

class EditorTest : public ScheduleTest {
protected:
    void SetUp() override {
        ScheduleTest::SetUp();
        CSV_TAB[0].VID_SEG = 0xB800;
        CSV_TAB[0].VID_MODE = 3;
        CSV_TAB[0].VID_PAGE = 0;
        sim.set_halt_limit(50);  // a key read beyond the script ends the test
        // Every redraw of the list starts by setting the video mode.
        const FarPtr video = sim.machine.vector(0x10);
        // The old vector is read before it is replaced and is captured by value. Looked up inside
        // the handler, it would be the handler itself and the jump would never end.
        sim.machine.set_vector(0x10, sim.machine.add_code(0x9000, "mode counter", [this, video](Regs& r) {
            if (r.ah() == 0x00) ++redraws;
            sim.machine.far_jump(video, r);
        }));
        const FarPtr keyboard = sim.machine.vector(0x16);
        sim.machine.set_vector(0x16, sim.machine.add_code(0x9000, "key reads", [this, keyboard](Regs& r) {
            // The count is raised before it is compared, so the first read is number 1 and the
            // default of 0 takes no snapshot. The rows are copied before the key is handed over,
            // which gives the screen as it stands while the editor waits.
            if (r.ah() == 0x00 && ++key_reads == snapshot_at_read) snapshot = {row(1), row(2)};
            sim.machine.far_jump(keyboard, r);
        }));
    }

    // Runs the editor on a KEMO.TMP that holds `file`, with keys already
    // typed (type() and press() add to them).
    Status edit(const std::string& file) {
        sim.write_file("KEMO.TMP", file);
        FILE_HANDLE = open("KEMO.TMP", OPEN_READ_WRITE);
        const Status st = SCHED_EDITOR();
        sim.api().close(FILE_HANDLE);
        return st;
    }
    Status edit(const std::string& file, const std::string& keys) {
        sim.type(keys);
        return edit(file);
    }
    std::string tmp() { return sim.read_file("KEMO.TMP").value_or("<missing>"); }
    std::string row(uint8_t r) {
        std::string text = sim.row_text(r);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
        return text;
    }

    int redraws = 0;
    int key_reads = 0;
    int snapshot_at_read = 0;  // the rows 1 and 2 as this key read starts
    std::vector<std::string> snapshot;
};

TEST_F(EditorTest, EmptyFileShowsTheScreenAndAbortReturnsFailure) {
    EXPECT_FALSE(edit("", "a\r"));  // folded to "A"
    // The banner in the stripe's colours, the prompt with the answer, the
    // heading, and no list below it.
    EXPECT_TRUE(matches_golden(sim, "editor_head.txt"));
    EXPECT_EQ(tmp(), "");
    EXPECT_EQ(redraws, 1);
}

TEST_F(EditorTest, MenuReturnsSuccess) { EXPECT_TRUE(edit(jobs(2), "M\r")); }

TEST_F(EditorTest, ListShowsTimePartAndNineteenCommandCharacters) {
    std::string file = jobs(25);
    file.replace(test::RECORD_BYTES + test::TIME_PART_BYTES, 80, std::string(79, 'x') + "\r");  // 2: no CR among the 20 read
    EXPECT_FALSE(edit(file, "A\r"));
    EXPECT_EQ(row(4), record_of(file, 1).substr(0, test::TIME_PART_BYTES) + "C:\\JOBS+J1.EXE");
    EXPECT_EQ(row(5), record_of(file, 2).substr(0, test::TIME_PART_BYTES) + std::string(19, 'x'));
    EXPECT_EQ(row(23).substr(0, 2), "20");
    EXPECT_EQ(row(24), "");
}

TEST_F(EditorTest, PartialLastRecordEndsTheList) {
    EXPECT_FALSE(edit(jobs(2) + std::string(30, '9'), "A\r"));
    EXPECT_EQ(row(5).substr(0, 2), "2 ");
    EXPECT_EQ(row(6), "");
}

TEST_F(EditorTest, Job3InAnEmptyFileCreatesThreeRecords) {
    EXPECT_TRUE(edit("", "3\r1/2/90,8:5 0,0:30 0,1>C:\\TOOLS+PROG.EXE /X\rM\r"));
    const std::string file = tmp();
    ASSERT_EQ(file.size(), 3u * test::RECORD_BYTES);
    EXPECT_EQ(file.substr(0, 2 * test::RECORD_BYTES), blanks(2));
    EXPECT_EQ(record_of(file, 3), make_record("3   1_/2_/90__,8_:5_:__ 0____,0_:30:__ 0____,1_:__:__      >",
                                              "C:\\TOOLS+PROG.EXE /X"));
    EXPECT_EQ(row(4).substr(0, 14), "3   1_/2_/90__");  // the list starts at the job edited
    EXPECT_EQ(LAST_POINTER, 2 * test::RECORD_BYTES);
}

TEST_F(EditorTest, Job255InAnEmptyFileCreates255Records) {
    EXPECT_TRUE(edit("", "255\r>\rM\r"));
    const std::string file = tmp();
    ASSERT_EQ(file.size(), 35700u);
    EXPECT_EQ(file.substr(0, 254 * test::RECORD_BYTES), blanks(254));
    EXPECT_EQ(record_of(file, 255), make_record("255 " + std::string(test::BLANK_TIME_PART + 4), ""));
}

class WrongAnswerTest : public EditorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WrongAnswerTest, RingsAndPromptsAgainWithoutRedrawing) {
    EXPECT_FALSE(edit(jobs(3), std::string(GetParam()) + "\rA\r"));
    EXPECT_EQ(sim.bells(), 1u);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(row(1), "Choice (#/A/M/N/P): A");  // the old answer was blanked
    EXPECT_EQ(tmp(), jobs(3));
}

INSTANTIATE_TEST_SUITE_P(Answers, WrongAnswerTest, ::testing::Values("256", "0", "05", "x", "AB", ""),
                         [](const auto& info) {
                             const std::string a = info.param;
                             return a.empty() ? std::string("Empty") : "Answer_" + a;
                         });

// A page is 20 records of 140 bytes. With 30 jobs, "N" moves the list from byte 0 to 2800 (job
// 21), or from job 7 at 840 to 3640 (job 27). Another page after 2800 would start past the end at
// 4200, so the list stays; going back from 840 stops at 0. The redraws are the first drawing and
// one for each paging answer or edit, even when the list does not move.
struct PagingCase {
    const char* name;
    std::string keys;  // before the closing "A"
    int first_shown;
    uint16_t last_pointer;
    int redraws;
};

// GoogleTest finds this overload by the argument's type and prints the name in place of the
// struct's bytes.
void PrintTo(const PagingCase& c, std::ostream* os) { *os << c.name; }

class PagingTest : public EditorTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(PagingTest, ListStartsWhereThePagingLeftIt) {
    const PagingCase& c = GetParam();
    EXPECT_FALSE(edit(jobs(30), c.keys + "A\r"));
    EXPECT_EQ(row(4).substr(0, 3), (std::to_string(c.first_shown) + "  ").substr(0, 3));
    EXPECT_EQ(LAST_POINTER, c.last_pointer);
    EXPECT_EQ(redraws, c.redraws);
    EXPECT_EQ(tmp(), jobs(30));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PagingTest,
    ::testing::Values(PagingCase{"Next", "N\r", 21, 2800, 2}, PagingCase{"NextOnLastPage", "N\rN\r", 21, 2800, 3},
                      PagingCase{"PreviousOnFirstPage", "p\r", 1, 0, 2},
                      PagingCase{"NextThenPrevious", "N\rP\r", 1, 0, 3},
                      PagingCase{"ChosenJob", "7\r\x1b", 7, 840, 2},
                      PagingCase{"ChosenJobThenPrevious", "7\r\x1bP\r", 1, 0, 3},
                      PagingCase{"ChosenJobThenNext", "7\r\x1bN\r", 27, 3640, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, ReopensAtTheLastPageWhileItStillLiesInTheFile) {
    EXPECT_FALSE(edit(jobs(30), "N\rA\r"));
    EXPECT_FALSE(edit(jobs(30), "A\r"));
    EXPECT_EQ(row(4).substr(0, 3), "21 ");
    EXPECT_FALSE(edit(jobs(21) + std::string(100, ' '), "A\r"));  // record 21 is whole
    EXPECT_EQ(row(4).substr(0, 3), "21 ");
    // LAST_POINTER outlives each call and still holds 2800. A whole record 21 needs 2940 bytes and
    // here there are only 2939, so the list falls back to the start.
    EXPECT_FALSE(edit(jobs(20) + std::string(139, ' '), "A\r"));  // record 21 is not
    EXPECT_EQ(row(4).substr(0, 3), "1  ");
}

TEST_F(EditorTest, EnterAtTheFirstDigitWritesNothingButKeepsTheBlankRecords) {
    EXPECT_FALSE(edit("", "3\r\rA\r"));
    EXPECT_EQ(tmp(), blanks(3));
    EXPECT_EQ(LAST_POINTER, 2 * test::RECORD_BYTES);
    EXPECT_EQ(row(4), std::string(test::BLANK_TIME_PART) + std::string(19, '_'));
    EXPECT_EQ(redraws, 2);
}

TEST_F(EditorTest, TypingTheLastPeriodDigitGoesOnToTheCommandAtOnce) {
    const std::string digits = "012019900800000000000100000000000010";
    ASSERT_EQ(digits.size(), 36u);
    // The 36 digits are 14 for the start and 11 each for duration and period; the separators are
    // passed over. No '>' is typed because the last digit ends the time line, and the next key
    // already belongs to the command.
    EXPECT_TRUE(edit("", "5\r" + digits + "C:\\A+B.EXE\rM\r"));
    EXPECT_EQ(record_of(tmp(), 5),
              make_record("5   01/20/1990,08:00:00 00000,00:10:00 00000,00:00:10      >", "C:\\A+B.EXE"));
}

TEST_F(EditorTest, EmptyCommandStoresSpaces) {
    EXPECT_TRUE(edit(jobs(2), "2\r>\rM\r"));
    EXPECT_EQ(record_of(tmp(), 2).substr(test::TIME_PART_BYTES), std::string(79, ' ') + "\r");
    EXPECT_EQ(record_of(tmp(), 1), record_of(jobs(2), 1));
}

TEST_F(EditorTest, AnswerFillsTheJobNumberFieldOfABlankRecord) {
    EXPECT_TRUE(edit(blanks(12), "12\r>\rM\r"));
    EXPECT_EQ(record_of(tmp(), 12).substr(0, test::TIME_PART_BYTES), "12  " + std::string(test::BLANK_TIME_PART + 4));
}

// The answer is typed over the job number field, but the record keeps
// reading as its own job: '1' over '01' would read as job 11, and '1/2'
// (which chooses record 12) as job 1.
struct JobFieldCase {
    const char* name;
    std::string file;
    std::string answer;
    int record;
    std::string field_after;
};

void PrintTo(const JobFieldCase& c, std::ostream* os) { *os << c.name; }

class JobFieldTest : public EditorTest, public ::testing::WithParamInterface<JobFieldCase> {};

TEST_P(JobFieldTest, KeptLineStillReadsAsTheRecordsOwnJob) {
    const JobFieldCase& c = GetParam();
    sim.type(c.answer + "\r>");
    sim.press_extended(SCAN_F3);
    sim.type("\rM\r");
    EXPECT_TRUE(edit(c.file));
    const std::string file = tmp();
    ASSERT_EQ(file.size(), c.file.size());
    std::string expected = c.file;
    expected.replace(size_t(c.record - 1) * test::RECORD_BYTES, 4, c.field_after);
    EXPECT_EQ(file, expected);
    const std::string rec = record_of(file, c.record);
    EXPECT_EQ(CHECK_RECORD(reinterpret_cast<const uint8_t*>(rec.data())).fields.job, c.record);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, JobFieldTest,
    ::testing::Values(
        JobFieldCase{"OneOverZeroOne",
                     make_record("01  01/20/1990,09:00:00 00000,00:10:00 00000,00:00:00      >", "C:\\JOBS+J1.EXE"),
                     "1", 1, "1   "},
        JobFieldCase{"OneSlashTwo", jobs(12), "1/2", 12, "12  "},
        JobFieldCase{"PlainAnswerIsKept", jobs(12), "12", 12, "12  "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, EditShowsTheTimeLineAndTheOldCommand) {
    std::string file = jobs(3);
    file.replace(2 * test::RECORD_BYTES + test::TIME_PART_BYTES, 80, make_record("", "+/bin/sh -c 'echo $HOME'\n").substr(test::TIME_PART_BYTES));
    snapshot_at_read = 3;  // "3", Enter, then the time line's first key
    EXPECT_FALSE(edit(file, "3\r\x1b" "A\r"));
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0], record_of(file, 3).substr(0, test::TIME_PART_BYTES));
    EXPECT_EQ(snapshot[1], "+/bin/sh -c 'echo $HOME'\xFA");  // the LF shows as a dot
    EXPECT_EQ(tmp(), file);
}

TEST_F(EditorTest, BlankRecordShowsUnderscoresForItsCommand) {
    snapshot_at_read = 3;
    EXPECT_FALSE(edit(blanks(1), "1\r\x1b" "A\r"));
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[1], std::string(79, '_'));
}

// Key words for the line input: typed characters and extended keys.
std::vector<uint16_t> typed(const std::string& text) {
    std::vector<uint16_t> keys;
    for (char c : text) keys.push_back(key_word_for(uint8_t(c)));
    return keys;
}
// An extended key has its scan code in the high byte and 0 in the low byte, so F3 is 0x3D00. The
// vector holds that word the given number of times.
std::vector<uint16_t> extended(uint8_t scan, int times = 1) { return std::vector<uint16_t>(size_t(times), uint16_t(scan << 8)); }
std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The keys go in after the '>' that opens the command line. Right copies one character of the old
// command and F3 copies the rest. In the first case 19 Rights copy everything up to the first '/',
// Q takes the place of X, and F3 adds the remaining " /Y".
struct RecallCase {
    const char* name;
    std::vector<uint16_t> keys;
    std::string stored;
};

void PrintTo(const RecallCase& c, std::ostream* os) { *os << c.name; }

class RecallTest : public EditorTest, public ::testing::WithParamInterface<RecallCase> {};

TEST_P(RecallTest, OldCommandIsOfferedAndTheLineEnteredIsStored) {
    const RecallCase& c = GetParam();
    sim.type("4\r>");
    for (uint16_t key : c.keys) sim.press_key(key);
    sim.type("\rM\r");
    EXPECT_TRUE(edit(jobs(3) + job(4, "C:\\TOOLS+PROG.EXE /X /Y")));
    EXPECT_EQ(record_of(tmp(), 4).substr(test::TIME_PART_BYTES), make_record("", c.stored).substr(test::TIME_PART_BYTES));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RecallTest,
    ::testing::Values(
        RecallCase{"ChangeOneCharacter", extended(SCAN_RIGHT, 19) + typed("Q") + extended(SCAN_F3),
                   "C:\\TOOLS+PROG.EXE /Q /Y"},
        RecallCase{"AllOfIt", extended(SCAN_F3), "C:\\TOOLS+PROG.EXE /X /Y"},
        RecallCase{"EraseTheEnd", extended(SCAN_F3) + typed("\b\b\b"), "C:\\TOOLS+PROG.EXE /X"},
        RecallCase{"TypedAnew", typed("D:+N.EXE"), "D:+N.EXE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, BlankRecordOffersNoOldCommand) {
    sim.type("2\r>");
    sim.press_extended(SCAN_F3);
    sim.type("\rM\r");
    EXPECT_TRUE(edit(blanks(2)));
    EXPECT_EQ(record_of(tmp(), 2).substr(test::TIME_PART_BYTES), std::string(79, ' ') + "\r");
}

TEST_F(EditorTest, FailedWriteEndsTheEditBeforeTheCommand) {
    sim.faults().on_write = [](uint16_t, uint16_t) { return uint16_t(0); };  // the disk is full
    // Set beforehand so that finding it cleared at the end proves that a commit succeeded although
    // the write had failed.
    tb_set(TB_MENU);
    // Had the command been asked for, "A" would be taken as the command.
    EXPECT_FALSE(edit(jobs(1), "1\r>A\r"));
    EXPECT_EQ(tmp(), jobs(1));
    EXPECT_FALSE(tb_test(TB_MENU));  // the commit still ran
    EXPECT_EQ(redraws, 2);
}

TEST_F(EditorTest, CommitClearsTheMenuRequestOnlyWhenItSucceeds) {
    for (const bool commit_fails : {false, true}) {
        SCOPED_TRACE(commit_fails ? "commit fails" : "commit succeeds");
        sim.faults().on_commit = [&](uint16_t) { return uint16_t(commit_fails ? DOS_WRITE_PROTECT : DOS_OK); };
        // Set again on each pass, since the first pass, whose commit succeeds, clears it.
        tb_set(TB_MENU);
        EXPECT_FALSE(edit(jobs(1), "1\r\x1b" "A\r"));
        EXPECT_EQ(tb_test(TB_MENU), commit_fails);
    }
}

TEST_F(EditorTest, ShortRecordIsCompletedFromTheBlankRecord) {
    const std::string cut = jobs(1) + job(2, "C:\\X+Y.EXE").substr(0, 70);
    EXPECT_TRUE(edit(cut, "2\r>\rM\r"));
    const std::string file = tmp();
    ASSERT_EQ(file.size(), 2u * test::RECORD_BYTES);
    EXPECT_EQ(record_of(file, 2), make_record(job(2, "").substr(0, test::TIME_PART_BYTES), ""));
}

TEST_F(EditorTest, CommandCutShortIsOfferedUpToTheEndOfTheFile) {
    const std::string cut = jobs(1) + job(2, "C:\\X+Y.EXE").substr(0, 70);
    snapshot_at_read = 3;
    sim.type("2\r>");
    sim.press_extended(SCAN_F3);
    sim.type("\rM\r");
    EXPECT_TRUE(edit(cut));
    EXPECT_EQ(snapshot[1], "C:\\X+Y.EXE" + std::string(69, '_'));
    // F3 brings back only the 10 characters that were in the file. The 69 underscores on the
    // screen are filler and must not be stored.
    EXPECT_EQ(record_of(tmp(), 2), job(2, "C:\\X+Y.EXE"));
}

}  // namespace
}  // namespace kemo::test
