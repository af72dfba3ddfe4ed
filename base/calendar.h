// Calendar arithmetic and the clock start. Every time inside the executive is
// a plain count from 1 January 1980 00:00:00 local time, the epoch of the DOS
// clock: 16-bit day numbers and 32-bit second counts.
#pragma once

#include <cstdint>

namespace kemo {

// Days in the months before month m of a common year, at entry m - 1.
extern const uint16_t HD_TAB[12];

// Day number of a date: year 1980 or later, month 1 to 12, day 0 to 31 (not
// checked against the month's length, so a day beyond it counts on into the
// next month). Every fourth year from 1980 is a leap year. The arithmetic is
// 16-bit: exact for 1980 to 2159, wrapping beyond. A month outside 1 to 12
// is not a valid input (it adds no month days).
uint16_t WHOLE_DAYS(uint16_t year, uint8_t month, uint8_t day);

// day * 86400 + hour * 3600 + minute * 60 + second, modulo 2^32. The time
// values are not range-checked: durations and periods pass up to 99 each.
uint32_t WHOLE_SECS(uint16_t day, uint8_t hour, uint8_t minute, uint8_t second);

// The first tick of a second count: seconds * 37287 / 2048, rounded up,
// formed in 48 bits, so that it converts back to the same second.
uint64_t SECONDS_TO_TICKS(uint32_t seconds);

// Sets the time base to the second count `now` and the hundredths of it
// that have passed: the jump from DOSTIME is charged to REMAIN (a clock set
// back holds the delay list, one set forward makes jobs due at once), then
// DOSTIME becomes `now` and REALTIME the first tick at or after the instant,
// so the time base loses no part of the running second. TICK and FRAC_SEC
// are left alone, so the current 19-tick step goes on.
void SET_TIME_BASE(uint32_t now, uint8_t hundredths = 0);

// The clock start: reads the DOS date (2Ah), then the DOS time (2Ch) with
// its hundredths, and sets the time base from them. Then marks the
// machine's clock watch, so that a later move of the DOS clock is measured
// from this start. When the time base was set before and the clock watch
// says the DOS clock has not moved since (less than half a second), the
// running time base is kept as it is: a rebuild then neither drops the
// running second nor moves the instants of later starts.
void NEW_CLK();

}  // namespace kemo
