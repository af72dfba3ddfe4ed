// The executive's fixed state: the job table, the three lists threaded
// through it, the running job, the time base and the state flag byte. It is
// one static block that exists from load to exit; interrupt-level code
// reaches it without set-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace kemo {

// One job record. Field order and widths as the record is laid out.
struct JOBTAB {
    uint8_t ELINK = 0;               // next job in the job queue or cycle queue
    uint8_t DLINK = 0;               // next job in the delay list
    std::atomic<uint8_t> FLAGS{0};   // job state bits (JF_QUEUED)
    uint8_t ERPTR = 0;               // unused, zero
    uint32_t DELAY = 0;              // seconds; delta-coded while listed
    uint32_t PERIOD = 0;             // repeat period in seconds; 0 = once
    uint32_t DURATION = 0xFFFFFFFFu; // run time allowed to each start
};

constexpr uint8_t JF_QUEUED = 0x40;

// Bits of TB_FLAG.
constexpr uint8_t TB_DLYBUSY = 0x80;  // the delay-list lock
constexpr uint8_t TB_CHILD = 0x40;    // an outermost child runs, not held at the break prompt
constexpr uint8_t TB_EXEC = 0x20;     // the executive holds the console
constexpr uint8_t TB_STRIPE = 0x10;   // the idle stripe is requested
constexpr uint8_t TB_ABORT = 0x08;    // end the running outermost program at its next DOS call
constexpr uint8_t TB_MENU = 0x04;     // no usable compiled schedule
constexpr uint8_t TB_DRAWN = 0x01;    // the idle stripe is drawn
constexpr uint8_t TB_FLAG_AT_LOAD = TB_DLYBUSY | TB_EXEC;  // A0h

constexpr int JOB_COUNT = 256;  // records 0..255; record 0 never holds a job

// REALTIME is 40 bits wide.
constexpr uint64_t REALTIME_MASK = (uint64_t(1) << 40) - 1;

struct ExecutiveState {
    JOBTAB JOB[JOB_COUNT];

    uint8_t DLYHEAD = 0;  // delay list, through DLINK
    uint8_t JOBHEAD = 0;  // job queue, through ELINK
    uint8_t JOBTAIL = 0;
    uint8_t CYCHEAD = 0;  // cycle queue, through ELINK
    uint8_t CYCTAIL = 0;

    std::atomic<uint8_t> RUNNING{0};   // job being started or run; 0 = none
    uint32_t RUNNING_TIMER = 0xFFFFFFFFu;

    // The time base.
    uint64_t REALTIME = 0;  // ticks since 1 January 1980, 40 bits
    uint8_t TICK = 19;      // countdown of the current 19-tick step
    uint32_t DOSTIME = 0;   // seconds since the epoch, as last derived from REALTIME
    uint16_t FRAC_SEC = 0;  // remainder of the last tick-to-second conversion
    int32_t REMAIN = 0;     // elapsed seconds not yet charged to the delay list
    bool TIME_BASE_SET = false;  // a clock start has set the time base

    std::atomic<uint8_t> TB_FLAG{TB_FLAG_AT_LOAD};
};

// The one instance.
extern ExecutiveState STATE;

// Puts the whole state back to its values at load (for a fresh start and
// for tests).
void reset_state();

// Indivisible bit operations on TB_FLAG; each returns the value before.
inline uint8_t tb_set(uint8_t bits) { return STATE.TB_FLAG.fetch_or(bits); }
inline uint8_t tb_clear(uint8_t bits) { return STATE.TB_FLAG.fetch_and(uint8_t(~bits)); }
inline bool tb_test(uint8_t bits) { return (STATE.TB_FLAG.load() & bits) != 0; }

}  // namespace kemo
