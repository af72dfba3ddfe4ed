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
    return ((uint64_t(seconds) * TICKS_PER_SEC_NUM) & MASK_48) >> 11;
}

void SET_TIME_BASE(uint32_t now) {
    {
        InterruptsOff off;
        STATE.REMAIN = int32_t(uint32_t(STATE.REMAIN) + now - STATE.DOSTIME);
        STATE.DOSTIME = now;
    }
    const uint64_t ticks = SECONDS_TO_TICKS(now);
    InterruptsOff off;
    STATE.REALTIME = ticks & REALTIME_MASK;
}

void NEW_CLK() {
    Dos dos = active_dos();
    const DosDate date = dos.get_date();
    const uint16_t day = WHOLE_DAYS(date.year, date.month, date.day);
    const DosTime time = dos.get_time();
    SET_TIME_BASE(WHOLE_SECS(day, time.hour, time.minute, time.second));
    // From here the time base and the DOS clock agree; the idle loop follows
    // the DOS clock when it moves away from that (core/clock_follow.h).
    if (Machine* m = active_machine()) m->mark_clock();
}

}  // namespace kemo
