#include "base/calendar.h"

#include "base/delay_list.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"

namespace kemo {

const uint16_t HD_TAB[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

namespace {
constexpr uint32_t HALF_DAY = 43200;
constexpr uint64_t MASK_48 = (uint64_t(1) << 48) - 1;
}  // namespace

uint16_t WHOLE_DAYS(uint16_t year, uint8_t month, uint8_t day) {
    const uint16_t y = uint16_t(year - 1980);
    // Leap days before the date. When y is not a multiple of 4 the extra one
    // is the leap year 1980 + 4 * (y / 4); when it is, the year's own
    // 29 February once March has begun.
    uint16_t leap = uint16_t(y / 4);
    if (!(y % 4 == 0 && month <= 2)) ++leap;
    // Months outside 1 to 12 have no table entry; they add no month days.
    const uint16_t months = (month >= 1 && month <= 12) ? HD_TAB[month - 1] : 0;
    return uint16_t(365u * y + leap + months + day - 1u);
}

uint32_t WHOLE_SECS(uint16_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    // Counted in half days so that every product fits a 16 x 16 multiply:
    // seconds = half days * 43200 + rest. Doubling the day number can carry
    // out of 16 bits; that carry is worth 43200 * 65536.
    const uint32_t of_day = uint32_t(uint16_t(60u * hour + minute)) * 60u + second;
    const uint16_t q = uint16_t(of_day / HALF_DAY);
    const uint16_t r = uint16_t(of_day % HALF_DAY);
    const uint32_t halves = uint32_t(day) * 2u + q;  // 17 bits
    const uint32_t carry = halves >> 16;
    return uint32_t(halves & 0xFFFFu) * HALF_DAY + r + carry * (HALF_DAY << 16);
}

uint64_t SECONDS_TO_TICKS(uint32_t seconds) {
    return ((uint64_t(seconds) * TICKS_PER_SEC_NUM + (TICKS_PER_SEC_DEN - 1)) & MASK_48) >> 11;
}

void SET_TIME_BASE(uint32_t now, uint8_t hundredths) {
    {
        InterruptsOff off;
        STATE.REMAIN = int32_t(uint32_t(STATE.REMAIN) + now - STATE.DOSTIME);
        STATE.DOSTIME = now;
    }
    // The first tick at or after now + hundredths: the tick count then
    // converts back to `now` (or to the next second, when the hundredths
    // were already past that tick's second), never to an earlier one.
    constexpr uint64_t DEN = uint64_t(TICKS_PER_SEC_DEN) * 100;
    const uint64_t at = (uint64_t(now) * 100 + (hundredths < 100 ? hundredths : 99)) * TICKS_PER_SEC_NUM;
    const uint64_t ticks = (at + DEN - 1) / DEN;
    InterruptsOff off;
    STATE.REALTIME = ticks & REALTIME_MASK;
    STATE.TIME_BASE_SET = true;
}

namespace {
// Below this the DOS clock still stands where the last clock start set the
// time base against it (the host's clock and the ticks agree to the tick).
constexpr int64_t UNMOVED_LIMIT_US = 500'000;
}  // namespace

void NEW_CLK() {
    Machine* m = active_machine();
    // A clock start while the DOS clock has not moved since the last one
    // keeps the running time base: the ticks already count the present to
    // the tick, and reading the clock again would drop the part of the
    // second it has run (and move every later start off its second).
    if (m != nullptr && STATE.TIME_BASE_SET) {
        const int64_t moved = m->clock_moved();
        if (moved > -UNMOVED_LIMIT_US && moved < UNMOVED_LIMIT_US) return;
    }
    Dos dos = active_dos();
    const DosDate date = dos.get_date();
    const uint16_t day = WHOLE_DAYS(date.year, date.month, date.day);
    const DosTime time = dos.get_time();
    SET_TIME_BASE(WHOLE_SECS(day, time.hour, time.minute, time.second), time.hundredths);
    // From here the time base and the DOS clock agree; the idle loop follows
    // the DOS clock when it moves away from that (core/clock_follow.h).
    if (m != nullptr) m->mark_clock();
}

}  // namespace kemo
