#include "base/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kemo {
namespace {

struct DayCase {
    uint16_t year;
    uint8_t month, day;
    uint16_t number;
};

TEST(WholeDays, DayNumbersOfDates) {
    const DayCase cases[] = {
        {1980, 1, 1, 0},       {1980, 2, 28, 58},    {1980, 2, 29, 59},    {1980, 3, 1, 60},
        {1980, 12, 31, 365},   {1981, 1, 1, 366},    {1981, 2, 28, 424},   {1981, 3, 1, 425},
        {1984, 2, 28, 1519},   {1984, 2, 29, 1520},  {1984, 3, 1, 1521},   {1990, 7, 1, 3834},
        {2000, 2, 28, 7363},   {2000, 2, 29, 7364},  {2000, 3, 1, 7365},   {2099, 12, 31, 43829},
        {1990, 2, 31, 3714},   // beyond the month's end: 3 March 1990
        {1990, 3, 3, 3714},
        {1980, 1, 0, 0xFFFF},  // day 0 counts one back, wrapping in 16 bits
        {2159, 1, 1, 65380},   // 365 * y still fits (2100 counts as a leap year)
        {2159, 12, 31, 208},   // the day number itself wraps
        {2160, 1, 1, 209},     // 365 * 180 no longer fits 16 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(WHOLE_DAYS(c.year, c.month, c.day), c.number)
            << c.year << "-" << int(c.month) << "-" << int(c.day);
}

TEST(WholeDays, TableHoldsTheDaysBeforeEachMonth) {
    const uint16_t expected[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    for (int m = 0; m < 12; ++m) EXPECT_EQ(HD_TAB[m], expected[m]) << m + 1;
}

TEST(WholeDays, ConsecutiveDatesGiveConsecutiveNumbers) {
    const uint8_t length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint16_t expected = 0;
    for (uint16_t year = 1980; year <= 2099; ++year) {
        for (uint8_t month = 1; month <= 12; ++month) {
            const int days = length[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
            for (uint8_t day = 1; day <= days; ++day) {
                ASSERT_EQ(WHOLE_DAYS(year, month, day), expected) << year << "-" << int(month) << "-" << int(day);
                ++expected;
            }
        }
    }
}

struct SecsCase {
    uint16_t day;
    uint8_t hour, minute, second;
    uint32_t seconds;
};

TEST(WholeSecs, SecondCounts) {
    const SecsCase cases[] = {
        {0, 0, 0, 0, 0},
        {43829, 23, 59, 59, 3786911999u},  // E1B7B0FFh, the DOS clock's last second
        {0, 99, 99, 99, 362439},           // longest duration field
        {0, 12, 0, 0, 43200},              // exactly half a day
        {1, 0, 0, 0, 86400},
        {3834, 12, 30, 15, 331302615},
        {32767, 23, 59, 59, 2831155199u},  // last day before the doubling carries
        {32768, 0, 0, 0, 2831155200u},     // the carry out of the doubled day number
        {32767, 99, 99, 99, 2831431239u},  // half days carry when the seconds are added
        {49706, 99, 99, 99, 4294960839u},  // largest duration day count with room
        {49710, 6, 28, 15, 4294967295u},   // the last second that fits
        {49710, 6, 28, 16, 0},             // and the wrap beyond it
        {65535, 23, 59, 59, 1367343103u},  // modulo 2^32
    };
    for (const auto& c : cases)
        EXPECT_EQ(WHOLE_SECS(c.day, c.hour, c.minute, c.second), c.seconds)
            << c.day << " " << int(c.hour) << ":" << int(c.minute) << ":" << int(c.second);
}

TEST(WholeSecs, AgreesWithThePlainFormulaEverywhere) {
    for (uint32_t day = 0; day <= 0xFFFF; day += 37) {
        for (uint8_t h : {0, 1, 12, 23, 24, 99, 255}) {
            for (uint8_t m : {0, 59, 99, 255}) {
                const uint8_t s = uint8_t((day * 7 + h) % 256);
                const uint32_t plain = uint32_t(uint64_t(day) * 86400 + h * 3600u + m * 60u + s);
                ASSERT_EQ(WHOLE_SECS(uint16_t(day), h, m, s), plain) << day << " " << int(h) << ":" << int(m);
            }
        }
    }
}

TEST(SecondsToTicks, GivesTheFirstTickOfTheSecondIn48Bits) {
    const struct {
        uint32_t seconds;
        uint64_t ticks;
    } cases[] = {
        {0, 0}, {1, 19}, {2, 37}, {2048, 37287}, {331000000, 6026365723}, {3786911999u, 68946576029},
        {0xFFFFFFFFu, 78196506606},  // 37 bits at most
    };
    for (const auto& c : cases) EXPECT_EQ(SECONDS_TO_TICKS(c.seconds), c.ticks) << c.seconds;
}

}  // namespace
}  // namespace kemo
