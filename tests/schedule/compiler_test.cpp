// The schedule compiler: source text to record bytes, the choices at its
// open points, and its properties over random sources.
#include <fstream>
#include <random>

#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"

namespace kemo::test {
namespace {

using CompilerTest = ScheduleTest;

const std::string T_BLANK = test::BLANK_TIME_PART;

struct CompileCase {
    const char* name;
    std::string source;
    std::string expected;
};

TEST_F(CompilerTest, SourceTextToRecords) {
    const CompileCase cases[] = {
        {"the full example line",
         "12 1/2/90,8:5:0 0,0:30:0 0,1:0:0 >C:\\UTIL+BACKUP.EXE\r\n",
         blanks(11) + make_record("12  1_/2_/90__,8_:5_:0_ 0____,0_:30:0_ 0____,1_:0_:0_      >",
                                  "C:\\UTIL+BACKUP.EXE")},
        {"date and hour only", "5 1/2/90,8 >X\r",
         blanks(4) + make_record("5   1_/2_/90__,8_:__:__ _____,__:__:__ _____,__:__:__      >", "X")},
        {"a space after the date sends the time on",
         "7 12/25/1990 , 10:00:00 >Z\r\n",
         blanks(6) + make_record("7   12/25/1990,__:__:__ _____,__:__:__ 10___,__:00:00      >", "Z")},
        {"only a number and '>'", "3 >C:\\+RUN.BAT now\r\n",
         blanks(2) + make_record("3   " + T_BLANK.substr(4), "C:\\+RUN.BAT now")},
        {"comments, headings, blank lines and numbers out of range",
         "# START DURATION PERIOD\r\n; a comment\r\n\r\n   \r\n0 >X\r\n256 1/1/90 >Y\r\n000 >Z\r\n", ""},
        {"a first line with a leading space is skipped", " 4 >A\r\n4 >B\r\n",
         blanks(3) + make_record("4   " + T_BLANK.substr(4), "B")},
        {"lines separated by LF alone", "1 >A\n2 >B\n3 >C\n",
         make_record("1   " + T_BLANK.substr(4), "A") + make_record("2   " + T_BLANK.substr(4), "B") +
             make_record("3   " + T_BLANK.substr(4), "C")},
        {"two lines for job 5: the second is laid over the first",
         "5 1/2/90,8:00:00 0,0:30:0 >FIRST\r\n5 ,9 >SECOND\r\n",
         blanks(4) + make_record("5   1_/2_/90__,9_:00:00 0____,0_:30:0_ _____,__:__:__      >", "SECOND")},
        {"leading zeros stay in the job number field", "005 >X\r\n",
         blanks(4) + make_record("005 " + T_BLANK.substr(4), "X")},
        {"a command longer than 79 characters is cut and the rest read as a line",
         "2 >" + std::string(85, 'c') + "\r\n",
         blanks(1) + make_record("2   " + T_BLANK.substr(4), std::string(79, 'c'))},
        {"lines in any order", "3 >THREE\r1 >ONE\r",
         make_record("1   " + T_BLANK.substr(4), "ONE") + blanks(1) +
             make_record("3   " + T_BLANK.substr(4), "THREE")},
        {"an empty source", "", ""},
        {"a source without a line end: the command is read whole", "1 >A", make_record("1   " + T_BLANK.substr(4), "A")},
        {"a last line without a line end", "1 >X\n2 >H:\\+/bin/true",
         make_record("1   " + T_BLANK.substr(4), "X") + make_record("2   " + T_BLANK.substr(4), "H:\\+/bin/true")},
    };
    for (const CompileCase& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = Status::failure(1);
        EXPECT_EQ(compile(c.source, nullptr, &st), c.expected);
        EXPECT_TRUE(st);
    }
}

// LF, CR LF and CR line ends in one source; a CR LF pair is one line end,
// an LF alone one, a CR alone one.
TEST_F(CompilerTest, MixedLineEnds) {
    const std::string source =
        "# heading\n"                      // LF
        "1 1/2/90,8:5:0 >C:\\+ONE.EXE\n"   // LF
        "\n"                               // an empty line
        "   \r\n"                          // a line of spaces
        "2 >TWO a b\r\n"                   // CR LF
        "3 >THREE\r"                        // CR
        "\n"                               // an LF after a lone CR is the CR LF pair
        "4 1/2\n"                           // rejected at its own LF
        "5 >FIVE\n"
        "6\n"                               // not job 67: the LF ends the number
        "7 >" + std::string(85, 's') + "\n"  // cut at 79; the rest a line of its own
        "8 >EIGHT\r\n"
        "9 >NINE";                           // no line end at all: read whole
    EXPECT_EQ(compile(source),
              make_record("1   1_/2_/90__,8_:5_:0_ _____,__:__:__ _____,__:__:__      >", "C:\\+ONE.EXE") +
                  make_record("2   " + T_BLANK.substr(4), "TWO a b") +
                  make_record("3   " + T_BLANK.substr(4), "THREE") + blank_record() +
                  make_record("5   " + T_BLANK.substr(4), "FIVE") + blank_record() +
                  make_record("7   " + T_BLANK.substr(4), std::string(79, 's')) +
                  make_record("8   " + T_BLANK.substr(4), "EIGHT") + make_record("9   " + T_BLANK.substr(4), "NINE"));
}

TEST_F(CompilerTest, ARejectedLineLeavesTheNextJobLine) {
    // The time part ends at the line's own CR before its '>'.
    EXPECT_EQ(compile("1 1/2/90\r\n2 >TWO\r\n"), blanks(1) + make_record("2   " + T_BLANK.substr(4), "TWO"));
    // Rejected in the middle of the line: the rest of that line goes.
    EXPECT_EQ(compile("1 1/x >ONE\r\n2 >TWO\r\n"), blanks(1) + make_record("2   " + T_BLANK.substr(4), "TWO"));
}

// The record of a job line is made before its time part is read, so a
// rejected line leaves the file extended with blank records up to it.
TEST_F(CompilerTest, ARejectedLineStillExtendsTheFile) {
    EXPECT_EQ(compile("9 1\t>X\r\n2 >TWO\r\n"),
              blanks(1) + make_record("2   " + T_BLANK.substr(4), "TWO") + blanks(7));
    EXPECT_EQ(compile("200 bad >X\r\n"), blanks(200));
    EXPECT_EQ(compile("3 1/2/9"), blanks(3));  // the source ends in the time part
    // A rejected line over an accepted one leaves that record as it was.
    EXPECT_EQ(compile("2 >TWO\r\n2 1/x >NEW\r\n"), blanks(1) + make_record("2   " + T_BLANK.substr(4), "TWO"));
    // Lines that are not job lines make no record.
    EXPECT_EQ(compile("0 >X\r\n256 >Y\r\n"), "");
}

TEST_F(CompilerTest, TheJobNumberFieldReadsBackAsTheSameJob) {
    // A line that begins with an LF (the third one here): a line end would
    // swallow it when the record is read again, so the field is written as
    // the number in decimal.
    EXPECT_EQ(compile("1 >A\r\n\n\n2 >B\r\n"),
              make_record("1   " + T_BLANK.substr(4), "A") + make_record("2   " + T_BLANK.substr(4), "B"));
    // '1/2' reads as job 12, but its first character and digit run, '1',
    // would read as job 1.
    EXPECT_EQ(compile("1/2 >B\r\n"),
              blanks(11) + make_record("12  __/2_/____,__:__:__ _____,__:__:__ _____,__:__:__      >", "B"));
    // More digits than the field holds: the rest begins the time part.
    EXPECT_EQ(compile("12345/6 >X\r\n"),
              blanks(122) + make_record("12345_/6_/____,__:__:__ _____,__:__:__ _____,__:__:__      >", "X"));
    // '/5' reads as job 5 in a source, but the loader stops at its "/" and
    // would take the record for one not in use.
    const std::string slash = compile("/5 >X\r\n");
    EXPECT_EQ(slash, blanks(4) + make_record("5   " + T_BLANK.substr(4), "X"));
    EXPECT_EQ(CHECK_RECORD(reinterpret_cast<const uint8_t*>(slash.data()) + 4 * test::RECORD_BYTES).fields.job, 5);
}

// The source is read up to the size it had when the compile began: a
// source that another program keeps appending to is compiled as it was.
TEST_F(CompilerTest, ASourceThatKeepsGrowingIsReadToItsSizeAtTheStart) {
    const std::string path = sim.host_path("KEMO.IUS");
    int appended = 0;
    sim.faults().on_read = [&](uint16_t handle, uint16_t) {
        if (handle == INP_HANDLE && appended < 10000) {
            std::ofstream(path, std::ios::binary | std::ios::app) << "2 >MORE\r\n";
            ++appended;
        }
        return uint16_t(DOS_OK);
    };
    EXPECT_EQ(compile("1 >A\r\n" + std::string(200, ';') + "\r\n"), make_record("1   " + T_BLANK.substr(4), "A"));
    EXPECT_LT(appended, 10);  // a few reads, not one per appended line
}

class Recorder : public CompileObserver {
public:
    void compiled(uint32_t line, uint8_t job) override { events.push_back("job " + std::to_string(job) + " @" + std::to_string(line)); }
    void skipped(uint32_t line, LineSkip why, uint16_t number, uint32_t at, uint8_t ch, uint8_t) override {
        events.push_back("skip " + std::to_string(int(why)) + " n" + std::to_string(number) + " @" +
                         std::to_string(line) + " at" + std::to_string(at) + " ch" + std::to_string(ch));
    }
    std::vector<std::string> events;
};

TEST_F(CompilerTest, TheObserverSeesEveryLine) {
    Recorder r;
    compile("# h\r\n300 >X\r\n4 1/x\r\n5 >Y\r\n6 1", &r);
    const std::vector<std::string> expected = {
        "skip 0 n0 @0 at0 ch35",      // not a job line
        "skip 1 n300 @5 at5 ch51",    // out of range
        "skip 2 n4 @13 at17 ch120",   // 'x' at offset 17
        "job 5 @20",
        "skip 3 n6 @26 at29 ch0",     // the source ends
    };
    EXPECT_EQ(r.events, expected);
}

TEST_F(CompilerTest, AFailedWriteEndsTheCompileWithTheCommitsResult) {
    sim.faults().on_write = [](uint16_t, uint16_t) { return uint16_t(0); };
    Status st;
    compile("1 >A\r\n2 >B\r\n", nullptr, &st);
    EXPECT_TRUE(st);  // the commit succeeded
    sim.faults().on_write = nullptr;
    sim.faults().on_commit = [](uint16_t) { return uint16_t(DOS_ACCESS_DENIED); };
    compile("1 >A\r\n", nullptr, &st);
    EXPECT_FALSE(st);
    EXPECT_EQ(st.code, DOS_ACCESS_DENIED);
}

// --- properties over random sources ------------------------------------------

std::string random_source(std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    static const char* const ends[] = {"\r\n", "\r", "\n", "\r\n\n", "\n\r", ""};
    static const char* const pieces[] = {"1/2/90", ",8:5:0", " 0,0:30:0", " 0,1:0:0", " ", ",", ":", "/",
                                         "_",      "12",     "\t",        "x",        ">",  "99999", "\b"};
    std::string s;
    const int lines = 1 + pick(30);
    for (int l = 0; l < lines; ++l) {
        switch (pick(6)) {
            case 0: s += "# heading"; break;
            case 1: s += std::string(size_t(pick(4)), ' '); break;
            default: break;
        }
        s += std::to_string(pick(300));
        const int parts = pick(8);
        for (int p = 0; p < parts; ++p) s += pieces[pick(15)];
        if (pick(3) != 0) s += ">";
        const int cmd = pick(4) == 0 ? 70 + pick(40) : pick(20);
        for (int i = 0; i < cmd; ++i) s.push_back(char(pick(5) == 0 ? ' ' : 'a' + pick(26)));
        s += ends[pick(6)];
        if (pick(10) == 0) s.push_back(char(pick(256)));
    }
    return s;
}

TEST_F(CompilerTest, RandomSourcesGiveWholeRecordsThatCompileToThemselvesUpToTrailingBlanks) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const std::string source = random_source(rng);
        Status st;
        const std::string once = compile(source, nullptr, &st);
        ASSERT_TRUE(st);
        ASSERT_EQ(once.size() % test::RECORD_BYTES, 0u);
        ASSERT_LE(once.size(), size_t(test::LAST_JOB) * test::RECORD_BYTES);
        for (size_t at = 0; at < once.size(); at += test::RECORD_BYTES) {
            const std::string rec = once.substr(at, test::RECORD_BYTES);
            ASSERT_EQ(rec[test::TIME_PART_BYTES - 1], '>');
            ASSERT_EQ(rec[test::RECORD_BYTES - 1], '\r');
            ASSERT_EQ(rec.find('\r'), test::RECORD_BYTES - 1);
            for (int p = 4; p < test::TIME_PART_BYTES; ++p) {
                if (test::BLANK_TIME_PART[p] == '_') {
                    ASSERT_TRUE(rec[p] == '_' || (rec[p] >= '0' && rec[p] <= '9'));
                } else {
                    ASSERT_EQ(rec[p], test::BLANK_TIME_PART[p]);
                }
            }
        }
        // Blank records read as lines that are not job lines, so the blank
        // records a rejected line left behind the last job are not made
        // again; everything before them is.
        const std::string twice = compile(once);
        ASSERT_LE(twice.size(), once.size());
        EXPECT_EQ(once.substr(0, twice.size()), twice);
        for (size_t at = twice.size(); at < once.size(); at += test::RECORD_BYTES) {
            EXPECT_EQ(once.substr(at, test::RECORD_BYTES), blank_record()) << "record " << at / test::RECORD_BYTES + 1;
        }
    }
}

}  // namespace
}  // namespace kemo::test
