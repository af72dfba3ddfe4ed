// The schedule loader: builds the job table from a file of schedule
// records (FILE_HANDLE), inserting every accepted job into the delay list
// with its first delay counted from DOSTIME.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// Why a record is not scheduled.
enum class RecordFault : uint8_t {
    None,
    NotInUse,       // job number field 0: a blank record
    JobNumber,      // job number above 255
    Month,          // month above 12
    Day,            // day above 31
    MonthZero,      // month 0 with a day or a year
    YearHigh,       // year above 2115
    YearLow,        // year (after adding 1900 to 0-99) before 1980
    Hour,           // hour 24 or more
    Minute,         // minute 60 or more
    Second,         // second 60 or more
    Duplicate,      // a record of the same file already loaded this job
    PastOnce,       // START has passed and PERIOD is 0
};

// The fields of one time part, as the loader reads them.
struct TimeFields {
    uint16_t job = 0;
    uint16_t month = 0, day = 0, year = 0;  // year as written (0-99 not yet 19xx)
    uint16_t hour = 0, minute = 0, second = 0;
    uint32_t duration_days = 0;             // as written, up to 99999
    uint16_t duration_h = 0, duration_m = 0, duration_s = 0;
    uint32_t period_days = 0;
    uint16_t period_h = 0, period_m = 0, period_s = 0;
};

// The result of the acceptance rules applied to one time part.
struct RecordCheck {
    TimeFields fields;
    RecordFault fault = RecordFault::None;  // the first rule broken
    uint32_t start = 0;                     // second count of START
    uint32_t duration = 0;                  // seconds, days limited to 49,706
    uint32_t period = 0;
};

// Reads the fields of a 60-byte time part and applies the acceptance rules
// in their order (job number, month and day, date, time of day); DURATION
// and PERIOD have no rule of their own. Does not look at now.
RecordCheck CHECK_RECORD(const uint8_t* time_part);

// Seconds from now until the first due instant of a job with this START
// and PERIOD, or nothing (ok false) when START has passed and PERIOD is 0.
Result<uint32_t> FIRST_DELAY(uint32_t start, uint32_t period, uint32_t now);

// Watches a load, for diagnostics; the executive passes none.
class LoadObserver {
public:
    virtual ~LoadObserver() = default;
    // index: the record's position in the file (0-based).
    virtual void loaded(uint32_t index, const RecordCheck& rec, uint32_t delay) {
        (void)index, (void)rec, (void)delay;
    }
    virtual void skipped(uint32_t index, const RecordCheck& rec) { (void)index, (void)rec; }
    // The file ended inside a record of `bytes` bytes (fewer than 140).
    virtual void partial(uint32_t index, uint32_t bytes) { (void)index, (void)bytes; }
};

// Loads every accepted record of the file in FILE_HANDLE. Failure on a read
// or positioning error; success at the end of the file. The load ends at a
// record that the file does not hold whole: fewer than 60 bytes of time
// part, or a time part whose command part is cut short (its command could
// not be read at a start, so the job is not scheduled).
Status SCHED_UPDATE(LoadObserver* observer = nullptr);

// Due instants up to this many seconds before now count as due now in the
// loads that follow (0: none, as the rules have it). The clock follow sets
// it for its rebuild after a move it met late, so that a start that fell
// due between the move and the rebuild is not lost; it puts 0 back after.
void set_missed_window(uint32_t seconds);

// Whether the last SCHED_UPDATE found a sound record for the job: one it
// scheduled, or one whose start has passed without a period.
bool job_in_schedule(uint8_t job);

}  // namespace kemo
