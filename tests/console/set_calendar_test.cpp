// The date and time dialogue on the sim, with the executive installed so
// that its set requests pass the interceptor's guard. The test types the
// answers and reads the transcript of what the dialogue wrote through DOS.
#include "console/set_calendar.h"

#include <gtest/gtest.h>

#include <ostream>
#include <utility>
#include <string>

#include "base/calendar.h"
#include "base/state.h"
#include "tests/console/installed_console.h"
#include "tests/support/golden_screen.h"

namespace kemo {
namespace {

using test::InstalledConsole;
using test::SPY_SEG;

struct Date {
    uint16_t year;
    uint8_t month, day;
    // EXPECT_EQ compares whole dates through this, field by field.
    bool operator==(const Date&) const = default;
};

struct Time {
    uint8_t hour, minute, second, hundredths;
    bool operator==(const Time&) const = default;
};

// GoogleTest finds these two by argument type and uses them in failure messages. The casts to int
// matter: a uint8_t would be printed as a character.
void PrintTo(const Date& d, std::ostream* os) { *os << d.year << '-' << int(d.month) << '-' << int(d.day); }
void PrintTo(const Time& t, std::ostream* os) {
    *os << int(t.hour) << ':' << int(t.minute) << ':' << int(t.second) << '.' << int(t.hundredths);
}

// The sim starts on Saturday 20 January 1990 at 09:00:00.00.
constexpr Date START_DATE{1990, 1, 20};
constexpr Time START_TIME{9, 0, 0, 0};

// The <in> is the mark that before_install puts in for a line read. The typed answer itself never
// shows up in the transcript, because the hook notes output calls only and not the echo made while
// DOS reads the line.
const std::string DATE_QUESTION = "\r\nEnter new date (mm-dd-yy): <in>\r\n";
const std::string TIME_QUESTION = "\r\nEnter new time: <in>\r\n";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SetCalendarTest : public InstalledConsole {
protected:
    // Behind the interceptor: what the dialogue writes, with "<in>" for
    // each line read.
    void before_install() override {
        // Taken before the interceptor is installed, so the hook ends up between it and DOS: it
        // sees the calls that the interceptor lets through.
        const FarPtr dos = m.vector(0x21);
        m.set_vector(0x21, m.add_code(SPY_SEG, "transcript", [this, dos](Regs& r) {
            if (r.ah() == 0x02) transcript += char(r.dl());
            if (r.ah() == 0x09) {
                const std::string text = m.mem.read_string(r.ds_dx());
                // A string for DOS function 09h ends at its dollar sign, which is not written to
                // the screen and so is left out here as well.
                transcript += text.substr(0, text.find('$'));
            }
            // Noted before DOS reads the line, so the mark stands ahead of whatever the dialogue
            // writes after the answer.
            if (r.ah() == 0x0A) transcript += "<in>";
            m.far_jump(dos, r);
        }));
    }

    void SetUp() override {
        InstalledConsole::SetUp();
        // The keyboard waits by halting: a dialogue that asks for more lines
        // than the test typed gets empty ones, and the test notices.
        sim.set_halt_hook([this] {
            // The flag is not cleared again within a test, so one shortage also fails each later
            // answer() of that test. The Enter typed below lets the dialogue go on instead of
            // halting for good.
            ran_out_of_answers = true;
            sim.type("\r");
        });
    }

    void answer(const std::string& lines) {
        transcript.clear();
        // The answers are all typed ahead, each ended by a CR, and the dialogue takes them from
        // the keyboard buffer one line at a time. Clearing the transcript first keeps an earlier
        // dialogue out of the checks.
        sim.type(lines);
        SET_CALENDAR();
        EXPECT_FALSE(ran_out_of_answers) << "the dialogue asked for more";
    }

    Date date() {
        const DosDate d = sim.api().get_date();
        return Date{d.year, d.month, d.day};
    }
    Time time() {
        const DosTime t = sim.api().get_time();
        return Time{t.hour, t.minute, t.second, t.hundredths};
    }

    void set_date(Date d) {
        // The interceptor refuses plain set requests, so the values are guarded first. Month and
        // day share a word, month in the high byte: 13 March is 030Dh.
        const date_guard::Guarded g = date_guard::guard(d.year, uint16_t((d.month << 8) | d.day));
        ASSERT_EQ(sim.api().set_date(g.first, g.second, g.check), 0);
    }
    void set_time(Time t) {
        // Two packed words: 13:05:09.33 becomes 0D05h for hour and minute and 0921h for second and
        // hundredths.
        const date_guard::Guarded g =
            date_guard::guard(uint16_t((t.hour << 8) | t.minute), uint16_t((t.second << 8) | t.hundredths));
        ASSERT_EQ(sim.api().set_time(g.first, g.second, g.check), 0);
    }

    // The count STATE.DOSTIME should hold after the dialogue. It is in whole seconds, so
    // hundredths play no part.
    static uint32_t seconds_at(Date d, Time t) {
        return WHOLE_SECS(WHOLE_DAYS(d.year, d.month, d.day), t.hour, t.minute, t.second);
    }

    std::string transcript;
    bool ran_out_of_answers = false;
};

// Even when nothing is changed the dialogue restarts the executive's clock, which is why DOSTIME
// and REALTIME are checked as well as the DOS date and time.
TEST_F(SetCalendarTest, EmptyAnswersKeepBothAndTheClockStartsFromThem) {
    answer("\r\r");
    EXPECT_EQ(transcript, "Current date is Sat 01-20-1990" + DATE_QUESTION +
                              "\r\n\nCurrent time is  09:00:00.00a" + TIME_QUESTION);
    EXPECT_EQ(date(), START_DATE);
    EXPECT_EQ(time(), START_TIME);
    EXPECT_EQ(STATE.DOSTIME, seconds_at(START_DATE, START_TIME)) << "NEW_CLK ran";
    EXPECT_EQ(STATE.REALTIME, SECONDS_TO_TICKS(STATE.DOSTIME));
}

// --- the date question --------------------------------------------------------

struct DateAnswer {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* typed;
    // What DOS should report afterwards; for a refused answer that is the starting date, as the
    // repeated question gets an empty line.
    Date result;
    bool invalid = false;  // "Invalid date" and the question again
};

class DateQuestion : public SetCalendarTest, public ::testing::WithParamInterface<DateAnswer> {};

TEST_P(DateQuestion, Answer) {
    const DateAnswer& a = GetParam();
    const bool invalid = a.invalid;
    // A refused answer needs one more empty line for the repeated question, and the last CR
    // answers the time question. "12-25" is thus typed as "12-25\r\r\r", "3-13-90" as
    // "3-13-90\r\r".
    answer(std::string(a.typed) + "\r" + (invalid ? "\r" : "") + "\r");

    EXPECT_EQ(date(), a.result);
    EXPECT_EQ(occurrences(transcript, "\r\n\nInvalid date\r\n" + DATE_QUESTION), invalid ? 1u : 0u);
    EXPECT_EQ(occurrences(transcript, DATE_QUESTION), invalid ? 2u : 1u);
    EXPECT_EQ(occurrences(transcript, TIME_QUESTION), 1u) << "the time question follows";
}

// The refused cases each fail for their own reason: a year left out or empty, 30 February, a year
// before 1980, where DOS dates begin, and a month that must not be cut to a byte. 259 - 256 is 3,
// so a cut month would pass as 13 March.
INSTANTIATE_TEST_SUITE_P(
    Answers, DateQuestion,
    ::testing::Values(DateAnswer{"Empty", "", START_DATE},
                      DateAnswer{"Dashes", "3-13-90", Date{1990, 3, 13}},
                      DateAnswer{"SlashesAndFullYear", "03/13/1990", Date{1990, 3, 13}},
                      DateAnswer{"SpacesSkipped", "3 - 13 - 90", Date{1990, 3, 13}},
                      DateAnswer{"Year99", "12-31-99", Date{1999, 12, 31}},
                      DateAnswer{"NoYear", "12-25", START_DATE, true},
                      DateAnswer{"EmptyYear", "12-25-", START_DATE, true},
                      DateAnswer{"NoSuchDay", "2-30-90", START_DATE, true},
                      DateAnswer{"Year1979", "1-1-79", START_DATE, true},
                      DateAnswer{"MonthTooLargeForItsByte", "259-13-90", START_DATE, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the time question --------------------------------------------------------

struct TimeAnswer {
    const char* name;
    const char* typed;
    Time result;
    bool invalid = false;  // "Invalid time" and the question again
};

class TimeQuestion : public SetCalendarTest, public ::testing::WithParamInterface<TimeAnswer> {};

TEST_P(TimeQuestion, Answer) {
    const TimeAnswer& a = GetParam();
    const bool invalid = a.invalid;
    // The leading CR leaves the date as it is and brings up the time question. A refused time
    // needs a second empty line, which keeps the starting time.
    answer(std::string("\r") + a.typed + "\r" + (invalid ? "\r" : ""));

    EXPECT_EQ(time(), a.result);
    EXPECT_EQ(date(), START_DATE);
    // Starting the pattern at <in> pins each byte between the answer and the message: one CR and
    // three line feeds.
    EXPECT_EQ(occurrences(transcript, "<in>\r\n\n\nInvalid time\r\n" + TIME_QUESTION), invalid ? 1u : 0u);
    EXPECT_EQ(occurrences(transcript, TIME_QUESTION), invalid ? 2u : 1u);
    EXPECT_EQ(occurrences(transcript, DATE_QUESTION), 1u) << "only its own question is repeated";
    // Read back from DOS rather than taken from the table, so this compares the executive's clock
    // with the one DOS really holds.
    const Time now = time();
    EXPECT_EQ(STATE.DOSTIME, seconds_at(START_DATE, now));
}

// Parts left out count as zero, and digits are taken at face value: ".5" is 5 hundredths, not 50,
// and the p in "1:30p" does not make it 13:30. The 300 minutes must be refused before they are cut
// to a byte, where 300 - 256 would pass as 44.
INSTANTIATE_TEST_SUITE_P(
    Answers, TimeQuestion,
    ::testing::Values(TimeAnswer{"Empty", "", START_TIME}, TimeAnswer{"HoursOnly", "13", Time{13, 0, 0, 0}},
                      TimeAnswer{"OneDigitParts", "9:5", Time{9, 5, 0, 0}},
                      TimeAnswer{"HundredthsAsTyped", "23:59:59.5", Time{23, 59, 59, 5}},
                      TimeAnswer{"LetterSkipped", "1:30p", Time{1, 30, 0, 0}},
                      TimeAnswer{"Hour24", "24:00", START_TIME, true},
                      TimeAnswer{"MinutesTooLargeForTheirByte", "9:300", START_TIME, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what is shown ------------------------------------------------------------

struct TimeShown {
    const char* name;
    Time time;
    const char* shown;
};

class TimeDisplay : public SetCalendarTest, public ::testing::WithParamInterface<TimeShown> {};

TEST_P(TimeDisplay, TwelveHourClockWithTheLetterBeforeTheQuestion) {
    set_time(GetParam().time);
    answer("\r\r");
    // The question is part of the pattern, so nothing may stand between the letter and it. The
    // hundredths must match too, which relies on the simulated clock standing still from set_time
    // to the display.
    EXPECT_NE(transcript.find(std::string("\r\n\nCurrent time is  ") + GetParam().shown + TIME_QUESTION),
              std::string::npos)
        << transcript;
}

// Both edges of the twelve-hour clock: hour 0 is shown as 12 with an a, hour 12 stays 12 with a p,
// and 13 becomes 01.
INSTANTIATE_TEST_SUITE_P(Examples, TimeDisplay,
                         ::testing::Values(TimeShown{"JustAfterMidnight", Time{0, 7, 0, 0}, "12:07:00.00a"},
                                           TimeShown{"HalfPastNoon", Time{12, 30, 0, 0}, "12:30:00.00p"},
                                           TimeShown{"Afternoon", Time{13, 5, 9, 33}, "01:05:09.33p"},
                                           TimeShown{"Morning", Time{11, 59, 59, 99}, "11:59:59.99a"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetCalendarTest, TheDateLineNamesEachDayOfTheWeek) {
    const char* const expected[7] = {"Sun 03-11-1990", "Mon 03-12-1990", "Tue 03-13-1990", "Wed 03-14-1990",
                                     "Thu 03-15-1990", "Fri 03-16-1990", "Sat 03-17-1990"};
    for (uint8_t day = 0; day < 7; ++day) {
        // 11 March 1990 was a Sunday, so day also serves as the index of the weekday, from 0 for
        // Sunday to 6 for Saturday.
        set_date(Date{1990, 3, uint8_t(11 + day)});
        answer("\r\r");
        // A search backwards from position 0 can match only at the very start, so this asks
        // whether the transcript begins with the date line.
        EXPECT_EQ(transcript.rfind(std::string("Current date is ") + expected[day] + DATE_QUESTION, 0), 0u)
            << transcript;
    }
    set_date(Date{2000, 1, 1});
    answer("\r\r");
    EXPECT_EQ(transcript.rfind("Current date is Sat 01-01-2000", 0), 0u) << "the century as two digits";
}

// On a Tuesday at 13:05:09.33: a date refused, then one taken; a time
// refused, then one taken. The whole dialogue as the screen shows it.
TEST_F(SetCalendarTest, TheDialogueOnTheScreen) {
    set_date(Date{1990, 3, 13});
    set_time(Time{13, 5, 9, 33});
    // In order: "12-25" has no year and is refused, "3-14-90" is taken, "24:00" is refused, and
    // "13:5" is taken as 13:05.
    answer("12-25\r3-14-90\r24:00\r13:5\r");
    EXPECT_EQ(date(), (Date{1990, 3, 14}));
    EXPECT_TRUE(test::matches_golden(sim, "date_dialogue.txt"));
}

TEST_F(SetCalendarTest, OutBinascWritesTwoDigits) {
    for (const auto& [value, digits] : {std::pair<uint8_t, const char*>{7, "07"}, {0, "00"}, {10, "10"}, {99, "99"}}) {
        transcript.clear();
        OUT_BINASC(value);
        EXPECT_EQ(transcript, digits);
    }
}

// --- the guard ----------------------------------------------------------------

TEST_F(SetCalendarTest, AChildsSetRequestsAreRefusedWhileTheDialoguesPass) {
    ASSERT_TRUE(launch("C:\\SETCLK.EXE", [&](Guest& g) {
        // Plain words without the guard: 15 June 1995 here and 10:30 below, the very values the
        // dialogue sets later. FFh is the DOS answer for a refused date or time, so the child sees
        // an ordinary failure.
        EXPECT_EQ(g.dos().set_date(1995, 0x060F), 0xFF);
        EXPECT_EQ(g.dos().set_time(0x0A1E, 0x0000), 0xFF);
    }));
    EXPECT_EQ(date(), START_DATE);
    EXPECT_EQ(time(), START_TIME);

    answer("6-15-95\r10:30\r");
    EXPECT_EQ(date(), (Date{1995, 6, 15}));
    EXPECT_EQ(time(), (Time{10, 30, 0, 0}));
    EXPECT_EQ(occurrences(transcript, "Invalid"), 0u);
    EXPECT_EQ(STATE.DOSTIME, seconds_at(Date{1995, 6, 15}, Time{10, 30, 0, 0}));
}

TEST_F(SetCalendarTest, BlockCheckMakesWhatTheInterceptorAccepts) {
    // A date pair (1990 and 13 March), a time pair (23:00 and 59.99 seconds) and zeros. For each
    // the check must hold, and removing the guard must give back the same two words.
    for (const auto& [first, second] : {std::pair<uint16_t, uint16_t>{1990, 0x030D}, {0x1700, 0x3B63}, {0, 0}}) {
        const date_guard::Guarded g = BLOCK_CHECK(first, second);
        EXPECT_TRUE(date_guard::holds(g.check, g.first, g.second));
        EXPECT_EQ(date_guard::remove(g.first), first);
        EXPECT_EQ(date_guard::remove(g.second), second);
    }
}

}  // namespace
}  // namespace kemo
