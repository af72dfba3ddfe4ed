#include "schedule/loader.h"

#include <algorithm>
#include <bitset>

#include "base/number_reader.h"
#include "base/calendar.h"
#include "base/delay_list.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "schedule/record_file.h"
#include "supervisor/launcher.h"

namespace kemo {

namespace {

// 49,706 days are 4,294,598,400 seconds and 99:99:99 adds 362,439, which leaves 6,456 below the
// 32-bit limit; one more day would not fit.
constexpr uint32_t MAX_DAYS = 49706;  // even 99:99:99 on top cannot overflow 32 bits
constexpr uint16_t LAST_YEAR = 2115;

uint16_t field(const uint8_t* t, int col, uint16_t width, char stop) {
    return PARSE_DATA(reinterpret_cast<const char*>(t + col), width, stop, ' ').value;
}

// The five-digit day counts go up to 99,999: read like PARSE_DATA, but
// accumulated wide enough not to wrap.
uint32_t wide_field(const uint8_t* t, int col, uint16_t width, char stop) {
    uint32_t value = 0;
    for (uint16_t i = 0; i < width; ++i) {
        const char c = char(t[col + i]);
        if (c == stop || c == ' ') break;
        // Other characters are passed over, so "__12_" reads as 12 and an untouched "_____" as 0,
        // but a leading space ends the field at 0.
        if (c >= '0' && c <= '9') value = value * 10 + uint32_t(c - '0');
    }
    return value;
}

uint32_t span(uint32_t days, uint16_t h, uint16_t m, uint16_t s) {
    // The limit must come before the narrowing: 70,000 days cut to 16 bits would become 4,464.
    return WHOLE_SECS(uint16_t(std::min(days, MAX_DAYS)), uint8_t(h), uint8_t(m), uint8_t(s));
}

// Columns are those of TIME_PARAM. The separators themselves are not checked; they only end a
// field that is shorter than its width.
TimeFields read_fields(const uint8_t* t) {
    TimeFields f;
    f.job = field(t, 0, 3, '/');
    f.month = field(t, 4, 2, '/');
    f.day = field(t, 7, 2, '/');
    f.year = field(t, 10, 4, ',');
    f.hour = field(t, 15, 2, ':');
    f.minute = field(t, 18, 2, ':');
    f.second = field(t, 21, 2, ':');
    f.duration_days = wide_field(t, 24, 5, ',');
    f.duration_h = field(t, 30, 2, ':');
    f.duration_m = field(t, 33, 2, ':');
    f.duration_s = field(t, 36, 2, ':');
    f.period_days = wide_field(t, 39, 5, ',');
    f.period_h = field(t, 45, 2, ':');
    f.period_m = field(t, 48, 2, ':');
    f.period_s = field(t, 51, 2, ':');
    return f;
}

RecordFault date_fault(const TimeFields& f, uint16_t& day_count) {
    day_count = 0;
    if (f.month > 12) return RecordFault::Month;
    if (f.day > 31) return RecordFault::Day;
    if (f.month == 0 && f.day == 0 && f.year == 0) return RecordFault::None;  // the epoch day
    // The calendar has no month 0, and no rule gives such a date a meaning.
    if (f.month == 0) return RecordFault::MonthZero;
    if (f.year > LAST_YEAR) return RecordFault::YearHigh;
    // Of the two-digit years only 80 to 99 pass: 80 becomes 1980, while 79 becomes 1979 and is
    // rejected as YearLow.
    const uint16_t year = f.year <= 99 ? uint16_t(f.year + 1900) : f.year;
    if (year < 1980) return RecordFault::YearLow;
    day_count = WHOLE_DAYS(year, uint8_t(f.month), uint8_t(f.day));
    return RecordFault::None;
}

RecordFault time_fault(const TimeFields& f) {
    if (f.hour >= 24) return RecordFault::Hour;
    if (f.minute >= 60) return RecordFault::Minute;
    if (f.second >= 60) return RecordFault::Second;
    return RecordFault::None;
}

}  // namespace

RecordCheck CHECK_RECORD(const uint8_t* time_part) {
    RecordCheck r;
    r.fields = read_fields(time_part);
    const TimeFields& f = r.fields;
    // Worked out before any rule is applied, so an observer sees both spans for a rejected record
    // too; start stays 0 there.
    r.duration = span(f.duration_days, f.duration_h, f.duration_m, f.duration_s);
    r.period = span(f.period_days, f.period_h, f.period_m, f.period_s);

    if (f.job == 0) r.fault = RecordFault::NotInUse;
    else if (f.job > MAX_JOB) r.fault = RecordFault::JobNumber;
    if (r.fault != RecordFault::None) return r;

    uint16_t day_count = 0;
    r.fault = date_fault(f, day_count);
    if (r.fault == RecordFault::None) r.fault = time_fault(f);
    if (r.fault == RecordFault::None) {
        r.start = WHOLE_SECS(day_count, uint8_t(f.hour), uint8_t(f.minute), uint8_t(f.second));
    }
    return r;
}

Result<uint32_t> FIRST_DELAY(uint32_t start, uint32_t period, uint32_t now) {
    if (start >= now) return Result<uint32_t>::success(start - now);
    if (period == 0) return Result<uint32_t>::failure(0);
    const uint32_t late = (now - start) % period;
    // The smallest k * PERIOD that reaches now, 0 to PERIOD - 1, for short
    // and long periods alike. A due instant at the present second has not
    // been released yet (a release waits for the second after it), so an
    // exact multiple is due now, not a whole period later: a rebuild at a
    // due second would otherwise drop that start.
    return Result<uint32_t>::success(late == 0 ? 0 : period - late);
}

namespace {
// The jobs whose records the last load found sound: scheduled, or a start
// that has passed without a period.
std::bitset<JOB_COUNT> IN_SCHEDULE;
}  // namespace

bool job_in_schedule(uint8_t job) { return IN_SCHEDULE[job]; }

namespace {
uint32_t MISSED_WINDOW = 0;  // seconds before now whose due instants are due now
}  // namespace

void set_missed_window(uint32_t seconds) { MISSED_WINDOW = seconds; }

Status SCHED_UPDATE(LoadObserver* observer) {
    IN_SCHEDULE.reset();
    Dos dos = active_dos();
    const Result<uint32_t> size = FIND_EOF();
    if (!size) return size.status;
    const Result<uint32_t> start = dos.seek(FILE_HANDLE, SEEK_FROM_START, 0);
    if (!start) return start.status;

    uint8_t* rec = record_buffer();
    std::bitset<JOB_COUNT> loaded;
    for (uint32_t index = 0, offset = 0;; ++index, offset += RECORD_SIZE) {
        const Result<uint16_t> got = dos.read(FILE_HANDLE, rec, TIME_PART);
        if (!got) return got.status;
        if (got.value < TIME_PART || offset + RECORD_SIZE > size.value) {
            if (observer && offset < size.value) observer->partial(index, size.value - offset);
            return Status::success();
        }

        RecordCheck check = CHECK_RECORD(rec);
        const uint8_t n = uint8_t(check.fields.job);
        if (check.fault == RecordFault::None && loaded[n]) check.fault = RecordFault::Duplicate;
        if (check.fault == RecordFault::None) {
            JOBTAB& job = STATE.JOB[n];
            uint32_t now;
            {
                InterruptsOff off;
                job.DURATION = check.duration;
                job.PERIOD = check.period;
                now = STATE.DOSTIME;
            }
            Result<uint32_t> delay = FIRST_DELAY(check.start, check.period, now);
            if (MISSED_WINDOW != 0 && check.start < now) {
                // A due instant inside the window before now was not seen
                // (the clock moved while the executive was busy): due now.
                const uint32_t late = now - check.start;
                const uint32_t since_due = check.period ? late % check.period : late;
                if (since_due != 0 && since_due <= MISSED_WINDOW) delay = Result<uint32_t>::success(0);
            }
            if (!delay) {
                check.fault = RecordFault::PastOnce;
            } else {
                {
                    InterruptsOff off;
                    job.DELAY = delay.value;
                    job.ELINK = 0;
                    job.DLINK = 0;
                    job.FLAGS.store(0);
                }
                INSERT_DELAY(n);
                loaded[n] = true;
                if (observer) observer->loaded(index, check, delay.value);
            }
        }
        if (check.fault == RecordFault::None || check.fault == RecordFault::PastOnce) IN_SCHEDULE[n] = true;
        if (check.fault != RecordFault::None && observer) observer->skipped(index, check);

        const Result<uint32_t> past = dos.seek(FILE_HANDLE, SEEK_FROM_CURRENT, COMMAND_PART);
        if (!past) return past.status;
    }
}

}  // namespace kemo
