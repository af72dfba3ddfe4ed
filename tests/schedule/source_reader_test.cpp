// The source reader and the time-line input, in file mode and keyboard mode.
#include <cstring>
#include <vector>

#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"
#include "base/storage.h"

namespace kemo::test {
namespace {

// Feeds source text and typed keys to the input routines and checks what they store and what they
// leave unread. In file mode PNAME is the read buffer, and INP_POINTER and INP_COUNT mark its
// unread part; GET_BYTE, GET_DATA, NEXT_LINE and TIME_EDIT take their input from there, so each
// goes on where the last one stopped. The result goes to the record buffer, with the length of a
// line in CMDTAIL[1]. An INP_HANDLE of 0 switches to the keyboard, where the tests also follow the
// cursor and the screen.
class SourceReaderTest : public ScheduleTest {
protected:
    void source(const std::string& text) {
        sim.write_file("KEMO.IUS", text);
        INP_HANDLE = open("KEMO.IUS");
        // Marks the buffer as empty, so that the first read goes to the new file and not to bytes
        // left from the last case.
        INP_POINTER = INP_COUNT = 0;
    }
    std::string buffered() const { return std::string(reinterpret_cast<const char*>(PNAME) + INP_POINTER, INP_COUNT); }
    std::string line() const { return std::string(reinterpret_cast<const char*>(record_buffer()), CMDTAIL[1]); }
    std::string time_part() const { return std::string(reinterpret_cast<const char*>(record_buffer()), test::TIME_PART_BYTES); }
    // TIME_EDIT writes into a template that is already in the record buffer, so this must come
    // before each edit. The job field has to supply 4 bytes.
    void load_template(const char* job_field = "5   ") {
        std::memcpy(record_buffer(), test::BLANK_TIME_PART, test::TIME_PART_BYTES);
        std::memcpy(record_buffer(), job_field, 4);
    }
    // Takes the bytes still buffered as well as those still in the file, up to the first failed
    // read.
    std::string rest_of_source() {
        std::string s;
        for (Result<uint8_t> c = GET_BYTE(); c; c = GET_BYTE()) s.push_back(char(c.value));
        return s;
    }
};

TEST_F(SourceReaderTest, GetDataInFileModeReadsLineByLine) {
    // Neighbouring letters differ, so a lost or doubled character changes the expected line. A
    // line holds 79 characters; the one at index 79 is dropped, and the next line starts at index
    // 80 with the remaining five.
    const std::string run85 = [] {
        std::string s;
        for (int i = 0; i < 85; ++i) s.push_back(char('A' + i % 26));
        return s;
    }();
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"two lines", "abc\rdef\r", {"abc", "def", ""}},
        // The LF of a CR LF is left for the caller (the compiler passes it
        // with the next line); read on its own it is an empty line.
        {"an LF alone ends a line", "a\nb\r\nc\r", {"a", "b", "", "c", ""}},
        {"85 characters without a line end, then LF", run85 + "\nz\n", {run85.substr(0, 79), run85.substr(80, 5), "z"}},
        {"empty line", "\r\rx\r", {"", "", "x"}},
        {"85 characters without CR", run85, {run85.substr(0, 79), run85.substr(80, 5), ""}},
        {"end of input", "", {"", ""}},
        {"no CR at the end: the last line is read whole", "xyz", {"xyz", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source(c.text);
        for (const std::string& expected : c.lines) {
            GET_DATA();
            EXPECT_EQ(line(), expected);
            // An empty line and the end of the source look alike here: length 0 and a line end as
            // the first byte.
            if (expected.empty()) {
                EXPECT_TRUE(record_buffer()[0] == CR || record_buffer()[0] == LF);
            }
        }
        sim.api().close(INP_HANDLE);
    }
}

TEST_F(SourceReaderTest, NextLinePassesTheLineEndAndLeadingSpaces) {
    const std::string full(79, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string next;  // what the buffer holds afterwards
    } cases[] = {
        {"CR LF and spaces", "abc\r\n   7 >", "7 >"},
        {"CR alone", "abc\rdef", "def"},
        {"only one LF belongs to the line end", "abc\r\n\n5", "\n5"},
        {"LF alone", "abc\nxyz", "xyz"},
        {"LF alone and spaces", "abc\n   7 >", "7 >"},
        {"the LF after an LF ends a line of its own", "abc\n\n5", "\n5"},
        {"LF CR is two line ends", "abc\n\r5", "\r5"},
        {"LF as the 80th byte", full + "\n5 >X", "5 >X"},
        {"no line end: end of the source", "abc xyz", ""},
        {"CR as the 80th byte, LF in the next read", full + "\r\n5 >X", "5 >X"},
        {"spaces beyond the buffer", "x\r" + std::string(100, ' ') + "9 >", "9 >"},
        {"only spaces after the last line", "x\r\n    ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source(c.text);
        const Result<uint16_t> first = FILE_READ();
        ASSERT_TRUE(first);
        // FILE_READ fills the buffer and returns the count but leaves INP_COUNT to its caller, and
        // NEXT_LINE relies on it.
        INP_COUNT = first.value;
        NEXT_LINE();
        EXPECT_EQ(buffered(), c.next);
        // The unread text has been moved to the front of the buffer. With nothing left, the test
        // makes no demand on the pointer.
        if (!c.next.empty()) {
            EXPECT_EQ(INP_POINTER, 0);
        }
        sim.api().close(INP_HANDLE);
    }
}

TEST_F(SourceReaderTest, RefillKeepsTheUnreadBytes) {
    source(std::string(80, 'a') + "bcd");
    INP_COUNT = FILE_READ().value;
    // Pretends that 78 of the 80 bytes were used. The refill has to move the last two to the front
    // and add the three still in the file, which gives 2 + 3 = 5 bytes.
    INP_POINTER = 78;
    INP_COUNT = 2;
    REFILL_BUFFER();
    EXPECT_EQ(INP_POINTER, 0);
    EXPECT_EQ(buffered(), "aabcd");
    // The byte just after the buffer must stay zero, so a read that ran one byte too far would
    // show.
    EXPECT_EQ(PNAME[test::PROGRAM_NAME_BYTES], 0);
}

// The time part and the rest are checked for rejected input too: digits stored before the refusal
// stay, and the refused character has been taken from the source.
struct TimeCase {
    const char* name;
    std::string input;     // the source from the first time character on
    bool accepted;
    std::string time;      // the time part afterwards (job field "5   ")
    std::string rest;      // what the source still holds
};

TEST_F(SourceReaderTest, TimeEditInFileMode) {
    // One digit for each place: 14 for the start, then 11 each for duration and period.
    const std::string digits36 = "010219900805" "00" "00000" "003000" "00001" "000000";
    ASSERT_EQ(digits36.size(), 36u);
    // In the second case the full date leaves the edit at the hour. The space moves it on to the
    // duration, the comma to the duration's hour and the next space to the period, so 10 lands in
    // the period's days. The colon then skips to the minutes, which take 00, and the last 00 fills
    // the seconds. With digits in all 36 places the edit still reads on to a '>', and is rejected
    // if the source ends first.
    const TimeCase cases[] = {
        {"date and hour", "1/2/90,8 >X\r", true,
         "5   1_/2_/90__,8_:__:__ _____,__:__:__ _____,__:__:__      >", "X\r"},
        {"separators moving on", "12/25/1990 , 10:00:00 >Z", true,
         "5   12/25/1990,__:__:__ _____,__:__:__ 10___,__:00:00      >", "Z"},
        {"the full example", "1/2/90,8:5:0 0,0:30:0 0,1:0:0 >C", true,
         "5   1_/2_/90__,8_:5_:0_ 0____,0_:30:0_ 0____,1_:0_:0_      >", "C"},
        {"digits without separators", "01011990083000>", true,
         "5   01/01/1990,08:30:00 _____,__:__:__ _____,__:__:__      >", ""},
        {"every position, then up to the next '>' across lines", digits36 + "x\r\nmore\r\n>cmd", true,
         "5   01/02/1990,08:05:00 00000,00:30:00 00001,00:00:00      >", "cmd"},
        {"a TAB", "1/2\t/90 >", false, "5   1_/2_/____,__:__:__ _____,__:__:__ _____,__:__:__      >", "/90 >"},
        {"a letter", "1/a >", false, "5   1_/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >", " >"},
        {"a CR", "1/2\r6 >", false, "5   1_/2_/____,__:__:__ _____,__:__:__ _____,__:__:__      >", "6 >"},
        {"an LF", "1\n", false, "5   1_/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >", ""},
        {"underscores blank digits", "_9/__/__90 >", true,
         "5   _9/__/__90,__:__:__ _____,__:__:__ _____,__:__:__      >", ""},
        {"backspace steps back to the previous digit", "12\b3 >", true,
         "5   13/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >", ""},
        {"the source ends in the time part", "1/2", false,
         "5   1_/2_/____,__:__:__ _____,__:__:__ _____,__:__:__      >", ""},
        {"the source ends before the closing '>'", digits36 + "abc", false,
         "5   01/02/1990,08:05:00 00000,00:30:00 00001,00:00:00      >", ""},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        source(c.input);
        load_template();
        const TimeEdit e = TIME_EDIT();
        EXPECT_EQ(e.accepted, c.accepted);
        EXPECT_EQ(time_part(), c.time);
        EXPECT_EQ(rest_of_source(), c.rest);
        sim.api().close(INP_HANDLE);
    }
}

TEST_F(SourceReaderTest, TimeEditTellsWhyItRejected) {
    source("1/2\tx");
    load_template();
    TimeEdit e = TIME_EDIT();
    EXPECT_FALSE(e.accepted);
    EXPECT_FALSE(e.end_of_input);
    EXPECT_EQ(e.ch, '\t');
    // The position counts from the start of the record: 1 goes to column 4, the '/' leads to 7, 2
    // is stored there, and the TAB is met at 8.
    EXPECT_EQ(e.pos, 8);
    sim.api().close(INP_HANDLE);

    source("1");
    load_template();
    e = TIME_EDIT();
    EXPECT_FALSE(e.accepted);
    // Both refusals return accepted as false; this flag separates a source that ran out from a
    // character that does not belong.
    EXPECT_TRUE(e.end_of_input);
}

TEST_F(SourceReaderTest, TimeEditKeepsPositionsItDoesNotReach) {
    // The comma jumps from the month to the hour at column 15 without clearing what it passes, so
    // the date already in the buffer survives.
    source(",7>");
    load_template("9   ");
    std::memcpy(record_buffer() + 4, "12/31/1999", 10);
    EXPECT_TRUE(TIME_EDIT().accepted);
    EXPECT_EQ(time_part(), "9   12/31/1999,7_:__:__ _____,__:__:__ _____,__:__:__      >");
}

// --- keyboard mode ---------------------------------------------------------------

class KeyboardTimeEdit : public SourceReaderTest {
protected:
    void SetUp() override {
        // The base set-up resets the state, so the switch to the keyboard has to follow it. The
        // cursor goes to row 5, the row that screen_line reads.
        SourceReaderTest::SetUp();
        INP_HANDLE = 0;
        load_template();
        sim.bios_api().set_cursor(0, CursorPos{5, 0});
    }
    std::string screen_line() {
        std::string row = sim.row_text(5);
        while (!row.empty() && (row.back() == ' ' || row.back() == '\0')) row.pop_back();
        return row;
    }
};

TEST_F(KeyboardTimeEdit, TheScreenFollowsTheWalk) {
    sim.type("1/2/90,8 >");
    EXPECT_TRUE(TIME_EDIT().accepted);
    // The screen shows the template just as far as the walk got, up to the first duration column
    // at 24, while the record buffer holds all 60 bytes.
    EXPECT_EQ(screen_line(), "5   1_/2_/90__,8_:__:__");
    EXPECT_EQ(sim.cursor().col, 24);
    EXPECT_EQ(time_part(), "5   1_/2_/90__,8_:__:__ _____,__:__:__ _____,__:__:__      >");
}

// Where a separator key leaves the cursor (the column of the next digit
// place), as the editor's help says: the same separator just before the
// digit place is ignored, any other passes the places up to and including
// the next one of its kind.
TEST_F(KeyboardTimeEdit, SeparatorKeysMoveOnAfterTheNextSeparatorOfTheirKind) {
    // The commas between the spaces matter: a second space right at column 24 would be ignored, as
    // a space stands just before it. In the last row the keys lead to 15, 24, 30, 39, 45 and, past
    // the space at 53, to 60.
    const struct {
        const char* keys;
        int column;
    } cases[] = {
        {" ", 4},         // at the first START digit: ignored
        {"1 ", 24},       // later in START: the first DURATION digit
        {",", 15},        // in the START date: the START hour
        {", ", 24},       // then a space: DURATION, not PERIOD
        {", ,", 30},      // a comma at DURATION's days: its hour
        {", , ", 39},     // a space in DURATION: the first PERIOD digit
        {"/", 7},         // the START day
        {"//", 7},        // a "/" at the day: ignored
        {"/:", 18},       // a colon in the date: the START minute
        {", , , ", 60},   // a space in PERIOD: the end of the template (accepted)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("keys '") + c.keys + "'");
        load_template();
        sim.bios_api().set_cursor(0, CursorPos{5, 0});
        sim.type(std::string(c.keys) + "\r");  // Enter ends the edit where the cursor stands
        TIME_EDIT();
        EXPECT_EQ(sim.cursor().col, c.column);
        while (sim.api().key_waiting()) sim.api().read_key();
    }
}

TEST_F(KeyboardTimeEdit, BackspaceAtTheFirstDigitRingsAndStaysThere) {
    sim.type("\b7>");
    EXPECT_TRUE(TIME_EDIT().accepted);
    EXPECT_EQ(sim.bells(), 1u);
    EXPECT_EQ(screen_line(), "5   7");
    // The refused backspace moved nothing, so 7 went to column 4 and the cursor stands one
    // further.
    EXPECT_EQ(sim.cursor().col, 5);
    EXPECT_EQ(time_part().substr(4, 2), "7_");
}

TEST_F(KeyboardTimeEdit, BackspaceMovesTheCursorBackOverSeparators) {
    // After 123 the cursor is at column 8. The backspace returns it to 7, where 9 replaces the 3
    // and moves it to 8 again.
    sim.type("123\b");
    sim.type("9>");
    EXPECT_TRUE(TIME_EDIT().accepted);
    EXPECT_EQ(time_part().substr(4, 5), "12/9_");
    EXPECT_EQ(sim.cursor().col, 8);
}

TEST_F(KeyboardTimeEdit, TheLastPeriodDigitAcceptsAtOnce) {
    // Unlike file mode, the edit does not wait for a '>' after the last digit, so the Z must still
    // be in the key queue.
    sim.type(std::string(36, '1') + "Z");
    EXPECT_TRUE(TIME_EDIT().accepted);
    EXPECT_EQ(time_part(), "5   11/11/1111,11:11:11 11111,11:11:11 11111,11:11:11      >");
    EXPECT_EQ(screen_line(), time_part());
    EXPECT_EQ(sim.api().read_key(), 'Z');  // not taken by the edit
}

TEST_F(KeyboardTimeEdit, EnterEscapeAndExtendedKeysReject) {
    struct Case {
        const char* name;
        std::string keys;
        bool extended;
    } cases[] = {{"Enter", "1\r", false}, {"Escape", "\x1b", false}, {"F1", "12", true}};
    // A rejected edit may leave keys waiting, which the loop at the end takes out so that the next
    // case starts with its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load_template();
        sim.type(c.keys);
        if (c.extended) sim.press_extended(0x3B);
        EXPECT_FALSE(TIME_EDIT().accepted);
        while (sim.api().key_waiting()) sim.api().read_key();
    }
}

TEST_F(KeyboardTimeEdit, GetDataTakesAnEditedLineAndEndsIt) {
    CMDTAIL[0] = 4;
    // The backspace removes the x before Enter, which leaves 12. The count of 2 does not include
    // the CR, which is stored right after the text at index 2, and the screen moves on from row 5
    // to the start of row 6.
    sim.type("1x\b2\r");
    GET_DATA();
    EXPECT_EQ(CMDTAIL[1], 2);
    EXPECT_EQ(line(), "12");
    EXPECT_EQ(record_buffer()[2], CR);
    EXPECT_EQ(sim.cursor(), (CursorPos{6, 0}));
}

}  // namespace
}  // namespace kemo::test
