// The help file generator: the shape of KEMO.EPD, the menu screen in code
// page 437 with its attributes, the checks on the sources, and the help
// text itself (its worked examples compile to the schedules they describe).
#include "tools/help_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/state.h"
#include "schedule/loader.h"
#include "tests/support/golden_screen.h"
#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

// A file that cannot be opened fails the test but does not stop it: EXPECT is used because ASSERT
// cannot return from a function with a result. The caller then gets an empty string, so callers
// check sizes before indexing.
std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A screen source of 25 rows and 25 attribute rows.
std::string screen_source(const std::vector<std::string>& rows, const std::vector<std::string>& attributes) {
    std::string s;
    for (int r = 0; r < help::SCREEN_ROWS; ++r) s += (size_t(r) < rows.size() ? rows[size_t(r)] : "") + "\n";
    s += "\n";
    for (int r = 0; r < help::SCREEN_ROWS; ++r) s += (size_t(r) < attributes.size() ? attributes[size_t(r)] : "") + "\n";
    return s;
}

TEST(HelpFileFormat, ScreenBecomesCodePage437CellsAndTheTextCrLfLines) {
    const help::Built b = help::build_help_file(screen_source({"\u2554\u2550A", "", "x"}, {"BR", "", "Y"}),
                                                "first\n\u00e9t\u00e9\r\n");
    ASSERT_EQ(b.error, "");
    // 7 is "first" with CR LF. 5 is three accented-word characters, one byte each in code page 437
    // though é takes two in UTF-8, with CR LF. The sources end one line in LF and the other in CR
    // LF, and both must come out with a single CR LF.
    ASSERT_EQ(b.bytes.size(), test::SCREEN_IMAGE_BYTES + 7 + 5);
    // Cells are character then attribute: B gives 1F, R gives 70, and the third cell has no
    // letter, so it takes the normal 07. The fourth is filled with a space. The literal is split
    // before A, which would otherwise be read as another hex digit of \x70.
    EXPECT_EQ(b.bytes.substr(0, 8), std::string("\xC9\x1F\xCD\x70" "A\x07 \x07", 8));
    // Row 2 starts at byte 320, as a row is 80 cells of two bytes. Its one letter, Y, is attribute
    // 0E.
    EXPECT_EQ(b.bytes.substr(2 * 160, 2), "x\x0E");
    EXPECT_EQ(b.bytes.substr(test::SCREEN_IMAGE_BYTES - 2, 2), " \x07");
    EXPECT_EQ(b.bytes.substr(test::SCREEN_IMAGE_BYTES), "first\r\n\x82t\x82\r\n");
}

TEST(HelpFileFormat, EmptyTextGivesExactly4000Bytes) {
    const help::Built b = help::build_help_file(screen_source({}, {}), "");
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.bytes.size(), test::SCREEN_IMAGE_BYTES);
}

struct SourceFault {
    // Also the suffix of the test's name, so it must be unique and made of letters and digits
    // only.
    const char* name;
    std::string screen;
    std::string text;
    std::string error;  // a part of the message
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const SourceFault& f, std::ostream* os) { *os << f.name; }

class HelpSourceFaultTest : public ::testing::TestWithParam<SourceFault> {};

TEST_P(HelpSourceFaultTest, IsRefusedWithItsLine) {
    const SourceFault& f = GetParam();
    const help::Built b = help::build_help_file(f.screen, f.text);
    EXPECT_TRUE(b.bytes.empty());
    EXPECT_NE(b.error.find(f.error), std::string::npos) << b.error;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HelpSourceFaultTest,
    ::testing::Values(
        SourceFault{"Dollar", screen_source({}, {}), "ok\ncosts 5 $\n", "help text, line 2: \"$\""},
        SourceFault{"Tab", screen_source({}, {}), "a\tb\n", "help text, line 1: character U+0009"},
        SourceFault{"LineOf80", screen_source({}, {}), std::string(80, 'w') + "\n", "line 1: wider than 79"},
        SourceFault{"NoGlyph", screen_source({}, {}), "\u20ac\n", "U+20AC has no code page 437 glyph"},
        SourceFault{"BadUtf8", screen_source({}, {}), "\xC3\n", "not valid UTF-8"},
        SourceFault{"WideRow", screen_source({std::string(81, 'w')}, {}), "", "menu screen, line 1: wider than 80"},
        SourceFault{"UnknownLetter", screen_source({}, {"", "..Q"}), "", "line 28: unknown attribute letter 'Q'"},
        SourceFault{"TooShort", "only\n", "", "51 lines needed"},
        SourceFault{"NoEmptyLine", std::string(25, '\n') + "x" + std::string(26, '\n'), "", "line 26: must be empty"},
        SourceFault{"TextAfterTheMap", screen_source({}, {}) + "stray\n", "", "line 52: only comments"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the help file the build wrote ---------------------------------------------

class BuiltHelpFile : public ::testing::Test {
protected:
    std::string file = read_all(KEMO_HELP_FILE);
    // Empty when the file has no more than the screen, since substr would throw for a start beyond
    // the end.
    std::string text() const { return file.size() > test::SCREEN_IMAGE_BYTES ? file.substr(test::SCREEN_IMAGE_BYTES) : ""; }
    // Does not check the file's size, so a test must do that first. Row 1, column 1 is byte 162,
    // and its attribute is the byte after.
    char screen_char(int row, int col) const { return file[size_t(row * 160 + col * 2)]; }
};

TEST_F(BuiltHelpFile, MenuScreenShowsTheMenuBoxChoicesInPlace) {
    ASSERT_GT(file.size(), test::SCREEN_IMAGE_BYTES);
    // Inside the frame (columns 1 to 24), the rows of the box's title and
    // choices read as the menu box shows them.
    for (int row : {1, 3, 4, 5, 6, 7, 8, 9, 10}) {
        std::string shown;
        for (int col = 1; col < 25; ++col) shown += screen_char(row, col);
        EXPECT_EQ(shown, test::golden_row("menu.txt", row).substr(1, 24)) << "row " << row;
    }
    EXPECT_EQ(screen_char(0, help::SCREEN_COLS - 1), ' ');  // the activity indicator's cell
    // The rows below the box are left to the date and time dialogue.
    for (int row = 13; row < help::SCREEN_ROWS; ++row)
        for (int col = 0; col < help::SCREEN_COLS; ++col) EXPECT_EQ(screen_char(row, col), ' ') << row << "," << col;
}

TEST_F(BuiltHelpFile, TextIsCrLfLinesOf79ColumnsWithoutDollar) {
    const std::string t = text();
    EXPECT_EQ(t.find('$'), std::string::npos);
    // Stops here on a shorter text, where size() - 2 would wrap around.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    size_t start = 0;
    for (size_t cr = t.find('\r'); cr != std::string::npos; cr = t.find('\r', start)) {
        EXPECT_EQ(t[cr + 1], '\n');
        EXPECT_LE(cr - start, help::HELP_LINE_MAX);
        start = cr + 2;
    }
    // Holds only if nothing follows the last CR LF. For "first" with CR LF alone, cr is 5 and
    // start ends at 7, the size.
    EXPECT_EQ(start, t.size());
}

// Each phrase must stand unbroken on one line of the text to be found. Codes 240 and 254 are 0xF0
// and 0xFE, the RUN_TIME_USED_CODE and ABORTED_CODE of the layout literals.
TEST_F(BuiltHelpFile, TextCoversWhatAUserNeeds) {
    const std::string t = text();
    for (const char* topic :
         {"THE IDLE SCREEN", "THE BREAK HOTKEY", "Ctrl-]", "KEMO_BREAK_KEY", "THE MENU", "THE SCHEDULE EDITOR",
          "Example 1", "Example 2", "Example 3", "KEMO.IUS", "KEMO.RTS", "KEMO.TMP", "KEMO.BAK", "KEMO.VTS",
          "KEMO.LOG", "return code 240", "return code 254", "F3"})
        EXPECT_NE(t.find(topic), std::string::npos) << topic;
}

// The worked examples of the help text, compiled and loaded as the
// executive would.
class HelpExamples : public test::ScheduleTest {
protected:
    // An example line is known by its form alone: two spaces, a job number from 1 to 3, a space,
    // and a ">" somewhere after. Other help lines must not take that form, or they would be
    // compiled too. The indent is dropped and CR LF added.
    std::string example_lines() {
        std::string source;
        const std::string text = read_all(KEMO_HELP_TEXT);
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // The size test comes first so that line[2] and line[3] exist.
            if (line.size() > 4 && line.compare(0, 2, "  ") == 0 && line[2] >= '1' && line[2] <= '3' && line[3] == ' ' &&
                line.find('>') != std::string::npos)
                source += line.substr(2) + "\r\n";
            // A last line without LF gives npos. The substr above then takes all that is left, and
            // this ends the loop.
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return source;
    }
};

TEST_F(HelpExamples, CompileToTheSchedulesTheyDescribe) {
    const std::string source = example_lines();
    ASSERT_EQ(std::count(source.begin(), source.end(), '\n'), 4) << source;  // three jobs, one short form
    const std::string compiled = compile(source);
    // Four lines but three records: both forms of job 3 share one record.
    ASSERT_EQ(compiled.size(), 3u * test::RECORD_BYTES);
    const RecordCheck daily = CHECK_RECORD(reinterpret_cast<const uint8_t*>(compiled.data()));
    const RecordCheck often = CHECK_RECORD(reinterpret_cast<const uint8_t*>(compiled.data()) + test::RECORD_BYTES);
    const RecordCheck once = CHECK_RECORD(reinterpret_cast<const uint8_t*>(compiled.data()) + 2 * test::RECORD_BYTES);
    EXPECT_EQ(daily.fault, RecordFault::None);
    // The remainder drops the date and leaves the time of day, 02:30, or 9000 seconds.
    EXPECT_EQ(daily.start % 86400, 2 * 3600 + 30 * 60u);
    EXPECT_EQ(daily.duration, 3600u);
    EXPECT_EQ(daily.period, 86400u);
    EXPECT_EQ(often.duration, 5u);
    EXPECT_EQ(often.period, 10u);
    EXPECT_EQ(once.fault, RecordFault::None);
    EXPECT_EQ(once.fields.year, 2030);
    EXPECT_EQ(once.fields.month, 12);
    EXPECT_EQ(once.fields.day, 24);
    EXPECT_EQ(once.fields.hour, 18);
    EXPECT_EQ(once.duration, 1800u);
    // A period of 0 means the job does not repeat.
    EXPECT_EQ(once.period, 0u);

    // The short form alone gives the same job.
    const size_t short_form = source.rfind("3 ");
    // The search takes the last "3 " of the source, so the short form must be the last example and
    // hold no later "3 ". Compiled together, the two forms could hide a difference between them.
    const std::string alone = compile(source.substr(short_form));
    // A record's place follows from its job number, so job 3 is looked for at byte 280 even though
    // this source names no job 1 or 2.
    const RecordCheck same = CHECK_RECORD(reinterpret_cast<const uint8_t*>(alone.data()) + 2 * test::RECORD_BYTES);
    EXPECT_EQ(same.start, once.start);
    EXPECT_EQ(same.duration, once.duration);
    EXPECT_EQ(same.period, once.period);
}

}  // namespace
}  // namespace kemo
