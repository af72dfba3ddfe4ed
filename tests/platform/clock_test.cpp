/*
 * Checks the rules for valid DOS dates and times, the conversion between civil time and
 * microseconds, and DosClock, which lays a settable offset over the backend's clock. The backends
 * here are plain variables, so a test moves time by assigning to them and the results are exact.
 * Setting the date or time changes the offset and leaves the backend alone. mark() and moved()
 * work as a pair: the first sets a starting point, and the second tells how far the DOS clock has
 * since departed from the steady time.
 */
#include "platform/dos/clock.h"

#include <gtest/gtest.h>

namespace kemo {
namespace {

// Instants count microseconds from midnight on 1 January 1980 and are negative before it.
constexpr LocalMicros SECOND = 1'000'000;
constexpr LocalMicros DAY = 86'400 * SECOND;

// A backend that is nothing but a clock the test sets.
class FixedClockBackend : public Backend {
public:
    LocalMicros time = 0;
    LocalMicros now() override { return time; }
    // The rest of the Backend interface finds no program to run, as the clock tests never start
    // one.
    uint16_t check_loadable(const std::string&) override { return DOS_FILE_NOT_FOUND; }
    Status run_program(Pc&, const ProgramStart&) override { return Status::failure(DOS_FILE_NOT_FOUND); }
    void end_program(Pc&, uint8_t, EndKind) override {}
};

// Leaves the weekday unset; expect_civil does not compare it either, so tests that care about the
// weekday check it separately.
CivilTime civil(uint16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0, uint8_t hu = 0) {
    CivilTime c;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    c.hundredths = hu;
    return c;
}

void expect_civil(const CivilTime& got, const CivilTime& want) {
    EXPECT_EQ(got.year, want.year);
    EXPECT_EQ(got.month, want.month);
    EXPECT_EQ(got.day, want.day);
    EXPECT_EQ(got.hour, want.hour);
    EXPECT_EQ(got.minute, want.minute);
    EXPECT_EQ(got.second, want.second);
    EXPECT_EQ(got.hundredths, want.hundredths);
}

TEST(DosDateValidation, AcceptsRealDatesFrom1980To2099) {
    struct Case {
        uint16_t y;
        uint8_t m, d;
        bool ok;
    };
    // 2000 is a leap year because it divides by 400. The years 1979 and 2100 lie just outside the
    // accepted range, so their otherwise real dates are refused.
    const Case cases[] = {
        {1980, 1, 1, true},   {2099, 12, 31, true}, {2000, 2, 29, true},   {2024, 2, 29, true},
        {1990, 2, 30, false}, {2023, 2, 29, false}, {2100, 1, 1, false},   {1979, 12, 31, false},
        {1990, 4, 31, false}, {1990, 4, 30, true},  {1990, 0, 1, false},   {1990, 13, 1, false},
        {1990, 1, 0, false},  {1990, 1, 32, false}, {1996, 2, 29, true},   {1900, 2, 29, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_dos_date(c.y, c.m, c.d), c.ok) << c.y << "-" << int(c.m) << "-" << int(c.d);
    }
}

TEST(DosTimeValidation, AcceptsOnlyTimesOfOneDay) {
    struct Case {
        uint8_t h, m, s, hu;
        bool ok;
    };
    // Each refused case takes a single field one past its highest value.
    const Case cases[] = {
        {0, 0, 0, 0, true},     {23, 59, 59, 99, true}, {24, 0, 0, 0, false},
        {12, 60, 0, 0, false},  {12, 0, 60, 0, false},  {12, 0, 0, 100, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_dos_time(c.h, c.m, c.s, c.hu), c.ok)
            << int(c.h) << ":" << int(c.m) << ":" << int(c.s) << "." << int(c.hu);
    }
}

TEST(DosClock, SetDateAnswersAndKeepsTheTimeOfDay) {
    FixedClockBackend backend;
    // The extra 3 milliseconds are less than a hundredth, so they must not show in the civil times
    // expected below.
    backend.time = micros_from_civil(civil(1995, 6, 15, 13, 45, 7, 42)) + 3'000;
    DosClock clock(backend);
    EXPECT_EQ(clock.set_date(1900, 2, 29), 0xFF);
    EXPECT_EQ(clock.set_date(1990, 2, 30), 0xFF);
    EXPECT_EQ(clock.offset(), 0);  // a refused date changes nothing

    EXPECT_EQ(clock.set_date(2000, 2, 29), 0x00);
    expect_civil(clock.now(), civil(2000, 2, 29, 13, 45, 7, 42));
    EXPECT_EQ(clock.now().weekday, 2);  // a Tuesday

    backend.time += 11 * 3600 * SECOND;  // the clock runs on into the next day
    // Eleven hours after 13:45:07.42 is 00:45:07.42, and the day after 29 February 2000 is 1
    // March.
    expect_civil(clock.now(), civil(2000, 3, 1, 0, 45, 7, 42));
    EXPECT_EQ(clock.now().weekday, 3);
}

TEST(DosClock, SetTimeAnswersAndKeepsTheDate) {
    FixedClockBackend backend;
    backend.time = micros_from_civil(civil(2099, 12, 31, 8, 0, 0, 0));
    DosClock clock(backend);
    EXPECT_EQ(clock.set_time(24, 0, 0, 0), 0xFF);
    EXPECT_EQ(clock.set_time(23, 59, 59, 100), 0xFF);
    EXPECT_EQ(clock.offset(), 0);

    EXPECT_EQ(clock.set_time(23, 59, 59, 99), 0x00);
    expect_civil(clock.now(), civil(2099, 12, 31, 23, 59, 59, 99));
    EXPECT_EQ(clock.set_time(0, 0, 0, 0), 0x00);
    // Going from the last hundredth of the day to midnight stays on 31 December: the time is set
    // within the current DOS date and does not roll over into the next.
    expect_civil(clock.now(), civil(2099, 12, 31));

    // Setting the time after the date keeps the date that was set.
    ASSERT_EQ(clock.set_date(1980, 1, 1), 0x00);
    ASSERT_EQ(clock.set_time(6, 30, 0, 0), 0x00);
    expect_civil(clock.now(), civil(1980, 1, 1, 6, 30));
}

// A clock that runs with the steady time unless the test moves it.
class SteppedClockBackend : public FixedClockBackend {
public:
    LocalMicros steady = 0;
    // Ordinary passing of time moves both clocks alike. A test that changes time alone makes the
    // step that moved() is meant to find.
    void pass(LocalMicros t) {
        time += t;
        steady += t;
    }
    LocalMicros steady_now() override { return steady; }
};

TEST(DosClock, WatchMeasuresMovesAgainstTheSteadyTimeSinceTheMark) {
    SteppedClockBackend backend;
    backend.time = micros_from_civil(civil(2024, 3, 31, 1, 59, 58));
    backend.steady = 5 * SECOND;
    DosClock clock(backend);
    EXPECT_EQ(clock.moved(), 0);  // nothing to measure from before the first mark
    backend.time += 3600 * SECOND;
    EXPECT_EQ(clock.moved(), 0);

    clock.mark();
    backend.pass(7 * DAY);  // time passing is no move
    EXPECT_EQ(clock.moved(), 0);
    backend.time += 3600 * SECOND;  // daylight saving time begins
    backend.pass(2 * SECOND);
    EXPECT_EQ(clock.moved(), 3600 * SECOND);
    backend.time -= 250'000;  // a step of a quarter second back
    // Moves since the mark add up: one hour forward less a quarter second.
    EXPECT_EQ(clock.moved(), 3600 * SECOND - 250'000);

    clock.mark();
    EXPECT_EQ(clock.moved(), 0);
    // The DOS clock stands at 03:59:59.75 on 7 April here, so setting it to 01:00 moves it back by
    // 2:59:59.75. moved() thus counts changes of the offset as well as steps of the backend.
    ASSERT_EQ(clock.set_time(1, 0, 0, 0), 0x00);  // the DOS time set back by two hours and more
    EXPECT_LT(clock.moved(), -2 * 3600 * SECOND);
    clock.mark();  // the executive starts its clock after setting it
    backend.time -= 3600 * SECOND;  // daylight saving time ends: the offset stays
    EXPECT_EQ(clock.moved(), -3600 * SECOND);
    // The offset is not corrected for the backend's step, so the DOS time falls from 01:00 to
    // 00:00 with it.
    expect_civil(clock.now(), civil(2024, 4, 7, 0, 0, 0));
}

TEST(CivilTime, KnownInstantsAndWeekdays) {
    struct Case {
        CivilTime when;
        int64_t days;  // since 1 January 1980
        uint8_t weekday;
    };
    // Weekdays count from Sunday as 0, so 1 January 1980, a Tuesday, is 2. Day 366 for 1 January
    // 1981 includes the leap day of 1980, while 2100 has none: from 31 December 2099 to 1 March
    // 2100 is 60 days.
    const Case cases[] = {
        {civil(1980, 1, 1), 0, 2},         {civil(1980, 3, 1), 60, 6},        {civil(1981, 1, 1), 366, 4},
        {civil(2000, 1, 1), 7305, 6},      {civil(2000, 3, 1), 7365, 3},      {civil(2024, 7, 4), 16256, 4},
        {civil(2099, 12, 31), 43829, 4},   {civil(2100, 3, 1), 43889, 1},     {civil(2107, 12, 31), 46750, 6},
        {civil(1979, 12, 31), -1, 1},      {civil(1970, 1, 1), -3652, 4},
    };
    for (const Case& c : cases) {
        const LocalMicros t = micros_from_civil(c.when);
        EXPECT_EQ(t, c.days * DAY) << c.when.year << "-" << int(c.when.month) << "-" << int(c.when.day);
        EXPECT_EQ(civil_from_micros(t).weekday, c.weekday) << c.when.year << "-" << int(c.when.month);
    }
    // Negative instants round down and not towards zero, so one microsecond before 1980 belongs to
    // the last hundredth of 1979.
    expect_civil(civil_from_micros(-1), civil(1979, 12, 31, 23, 59, 59, 99));
    // The last hundredth of a day starts 10,000 microseconds before its end, so one microsecond
    // earlier still reads as .98.
    expect_civil(civil_from_micros(DAY - 10'001), civil(1980, 1, 1, 23, 59, 59, 98));
}

TEST(CivilTime, RoundTripsManyInstants) {
    // Steps of a little over 13 days, 7 hours and odd microseconds walk every
    // month, weekday and time of day from 1980 to beyond 2107.
    const LocalMicros step = 13 * DAY + 7 * 3600 * SECOND + 123'457;
    for (LocalMicros t = 0; t < 47'000 * DAY; t += step) {
        const LocalMicros exact = t - t % 10'000;  // civil time holds hundredths
        const CivilTime c = civil_from_micros(t);
        ASSERT_EQ(micros_from_civil(c), exact) << t;
        // Day 0 has weekday 2, hence the shift before the remainder.
        ASSERT_EQ(c.weekday, (t / DAY + 2) % 7) << t;
        ASSERT_GE(c.day, 1);
        ASSERT_LE(c.day, 31);
    }
}

TEST(CivilTime, ExtremeInstantsDoNotBreak) {
    // 64 bits of microseconds reach about 292,000 years either way, far more than the year field
    // can hold, so the conversion stops at the years 1 and 9999.
    const CivilTime low = civil_from_micros(INT64_MIN);
    EXPECT_EQ(low.year, 1);
    EXPECT_EQ(low.month, 1);
    const CivilTime high = civil_from_micros(INT64_MAX);
    EXPECT_EQ(high.year, 9999);
    EXPECT_EQ(high.month, 12);
    EXPECT_EQ(high.day, 31);
}

}  // namespace
}  // namespace kemo
