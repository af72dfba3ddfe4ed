/*
 * Converts between calendar dates and microseconds since 1980, and keeps the DOS clock as an
 * offset added to the backend's clock. Setting a date or time works out a new offset and leaves
 * the backend alone. Both setters replace one part of the current DOS time and keep the other,
 * then report the change through the hook. The watch compares the DOS clock with the backend's
 * steady time, and needs a mark before it can tell a movement.
 */
#include "platform/dos/clock.h"

#include <algorithm>

namespace kemo {

namespace {

constexpr int64_t MICROS_PER_SECOND = 1'000'000;
constexpr int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;
constexpr int64_t DAYS_1970_TO_1980 = 3652;  // ten years, two of them leap years

// C++ division rounds toward zero, which would put instants before 1980 in the wrong day. Here -1
// by 7 gives -1, and floor_mod gives 6, so remainders are never negative for a positive divisor.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days from 1 January 1970 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), exact for every year the types can hold.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so the leap day falls at the end. 1 January 1980 becomes year
    // 1979: era 4, yoe 379, doy 306, doe 138732, and so day 3652, the constant above.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;                                   // 0..399
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // 0..146096
    return era * 146097 + doe - 719468;
}

struct Date {
    int64_t year;
    int64_t month, day;
};

// The inverse of days_from_civil. Day 3652 gives era 4, doe 138732, yoe 379, doy 306 and mp 10,
// which is January; the year gets its 1 back for January and February, making 1980.
Date civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return Date{yoe + era * 400 + (m <= 2), m, d};
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; valid_dos_date tests it before calling.
uint8_t days_in_month(int y, int m) {
    static constexpr uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : DAYS[m - 1];
}

// The instants a CivilTime can show: 1 January of year 1 to the end of 9999.
const LocalMicros EARLIEST = (days_from_civil(1, 1, 1) - DAYS_1970_TO_1980) * MICROS_PER_DAY;
const LocalMicros LATEST = (days_from_civil(10000, 1, 1) - DAYS_1970_TO_1980) * MICROS_PER_DAY - 1;

}  // namespace

CivilTime civil_from_micros(LocalMicros t) {
    // The clamp keeps the year between 1 and 9999, so the narrowing casts below lose nothing.
    t = std::clamp(t, EARLIEST, LATEST);
    // Floored, so t = -1 is day -1 with 86,399,999,999 microseconds of the day gone: 31 December
    // 1979, 23:59:59.99.
    const int64_t days = floor_div(t, MICROS_PER_DAY);
    const int64_t of_day = t - days * MICROS_PER_DAY;
    const Date date = civil_from_days(days + DAYS_1970_TO_1980);
    const int64_t seconds = of_day / MICROS_PER_SECOND;

    CivilTime c;
    c.year = uint16_t(date.year);
    c.month = uint8_t(date.month);
    c.day = uint8_t(date.day);
    c.hour = uint8_t(seconds / 3600);
    c.minute = uint8_t(seconds / 60 % 60);
    c.second = uint8_t(seconds % 60);
    c.hundredths = uint8_t(of_day % MICROS_PER_SECOND / 10'000);
    c.weekday = uint8_t(floor_mod(days + 2, 7));  // day 0 was a Tuesday
    return c;
}

// The fields are taken as they are, without a range check. Hundredths are the finest unit, so a
// round trip through CivilTime drops what lies below 10,000 microseconds.
LocalMicros micros_from_civil(const CivilTime& c) {
    const int64_t days = days_from_civil(c.year, c.month, c.day) - DAYS_1970_TO_1980;
    const int64_t seconds = int64_t(c.hour) * 3600 + int64_t(c.minute) * 60 + c.second;
    return days * MICROS_PER_DAY + seconds * MICROS_PER_SECOND + int64_t(c.hundredths) * 10'000;
}

bool valid_dos_date(uint16_t year, uint8_t month, uint8_t day) {
    return year >= 1980 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

bool valid_dos_time(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
    return hour <= 23 && minute <= 59 && second <= 59 && hundredths <= 99;
}

CivilTime DosClock::now() const { return civil_from_micros(backend_.now() + offset_); }

void DosClock::mark() { mark_ = against_steady(); }

// The offset is part of both readings, so a change through set_offset shows up here too, although
// it does not call the hook.
LocalMicros DosClock::moved() const { return mark_ ? against_steady() - *mark_ : 0; }

uint8_t DosClock::set_date(uint16_t year, uint8_t month, uint8_t day) {
    if (!valid_dos_date(year, month, day)) return 0xFF;
    // The clock is read once and that reading is used throughout; a second one could fall after
    // midnight and mix two days.
    const LocalMicros base = backend_.now();
    const LocalMicros time_of_day = floor_mod(base + offset_, MICROS_PER_DAY);
    CivilTime midnight;
    midnight.year = year;
    midnight.month = month;
    midnight.day = day;
    const LocalMicros before = offset_;
    // Adding base back shows the result: the new date's midnight plus the old time of day.
    offset_ = micros_from_civil(midnight) + time_of_day - base;
    offset_changed(before);
    return 0x00;
}

uint8_t DosClock::set_time(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths) {
    if (!valid_dos_time(hour, minute, second, hundredths)) return 0xFF;
    const LocalMicros base = backend_.now();
    const LocalMicros local = base + offset_;
    // Midnight of the current DOS day, so the date stays. Setting 12:30 when the DOS clock says
    // 10:00 raises the offset by 9,000,000,000 microseconds.
    const LocalMicros midnight = local - floor_mod(local, MICROS_PER_DAY);
    CivilTime time;  // 1 January 1980: micros_from_civil gives just the time of day
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.hundredths = hundredths;
    const LocalMicros before = offset_;
    offset_ = midnight + micros_from_civil(time) - base;
    // The hook hears of it just when the offset differs from before.
    offset_changed(before);
    return 0x00;
}

}  // namespace kemo
