// DOS date and time (2Ah-2Dh) over the backend's clock plus an offset that
// the set functions move. The host clock itself is never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/backend.h"
#include "platform/types.h"

namespace kemo {

struct CivilTime {
    uint16_t year = 1980;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0, hundredths = 0;
    uint8_t weekday = 2;  // 0 = Sunday; 1 January 1980 was a Tuesday
};

// Calendar conversions for the proleptic Gregorian calendar, counted from
// 1 January 1980 00:00:00 local time.
CivilTime civil_from_micros(LocalMicros t);
LocalMicros micros_from_civil(const CivilTime& c);  // weekday ignored
bool valid_dos_date(uint16_t year, uint8_t month, uint8_t day);  // 1980-2099, real dates
bool valid_dos_time(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);

class DosClock {
public:
    explicit DosClock(Backend& backend) : backend_(backend) {}

    CivilTime now() const;                       // backend time + offset
    // 2Bh / 2Dh: returns 00h when accepted, FFh when refused.
    uint8_t set_date(uint16_t year, uint8_t month, uint8_t day);
    uint8_t set_time(uint8_t hour, uint8_t minute, uint8_t second, uint8_t hundredths);

    LocalMicros offset() const { return offset_; }
    void set_offset(LocalMicros o) { offset_ = o; }
    // Told of every change of the offset by a set date or time: by how much.
    void on_offset_change(std::function<void(LocalMicros change)> hook) { offset_hook_ = std::move(hook); }

    // The clock watch. mark() notes how the DOS clock stands against the
    // backend's steady time; moved() tells how far it has moved against that
    // time since (positive: forward), whether the backend's clock was moved
    // under DOS or the DOS date or time was set. 0 before the first mark.
    void mark();
    LocalMicros moved() const;

private:
    LocalMicros against_steady() const { return backend_.now() + offset_ - backend_.steady_now(); }

    Backend& backend_;
    void offset_changed(LocalMicros before) const {
        if (offset_hook_ && offset_ != before) offset_hook_(offset_ - before);
    }

    LocalMicros offset_ = 0;
    std::optional<LocalMicros> mark_;
    std::function<void(LocalMicros)> offset_hook_;
};

}  // namespace kemo
