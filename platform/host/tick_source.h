// The PC's timer on the host: 37287/2048 ticks per second of CLOCK_BOOTTIME,
// the clock that goes on counting while the machine is suspended.
//
// Tick n (from 1) is due at start + n * 2048/37287 s, computed exactly in
// whole nanoseconds from the start, so no rounding error adds up. A tick
// that is late (its thread was held up, the machine slept) is delivered
// late and at once, never dropped, so the count of ticks follows real time
// and catches up after a suspend.
//
// Two threads may deliver them, one at a time and in order:
//  - the tick thread, which sleeps until each due instant (absolute, with
//    1 ns timer slack) and delivers it;
//  - the halted foreground, which lend() makes the deliverer: it waits for
//    the instant lend() returns itself and calls deliver_due(), so an idle
//    executive wakes once per tick, not twice. It may also defer ticks
//    that change nothing anyone can see: lend(n) returns the instant of
//    the n-th tick from the next, and the ticks before it are delivered
//    together with it (or at once, should something wake the borrower
//    first). Meanwhile the tick thread sleeps, without waking, until
//    give_back() or until a tick has gone undelivered for LEASE_LAPSE
//    beyond its instant (the foreground is busy elsewhere), and then
//    delivers again. The lapse is an alarm (a timerfd) that lend() moves
//    on about once a second, so a borrower that keeps delivering never
//    wakes the tick thread at all.
//
// The lateness of a deferred tick is counted from the instant of the tick
// it was deferred to: what the figures tell is how late what can be seen
// came.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/types.h"

namespace kemo {

class TickSource {
public:
    static constexpr int64_t TICKS_PER_2048_SECONDS = 37287;
    // How long a tick may stay undelivered while lent before the tick
    // thread delivers again: at least this, at most twice this (the alarm
    // is moved on in steps, not at every lend).
    static constexpr std::chrono::milliseconds LEASE_LAPSE{1000};

    // Nanoseconds from the start to the due instant of tick n, rounded down.
    static int64_t due_offset_ns(uint64_t n);

    // deliver runs once per tick, in order, on whichever thread delivers.
    explicit TickSource(std::function<void()> deliver) : deliver_(std::move(deliver)) {}
    ~TickSource();
    TickSource(const TickSource&) = delete;
    TickSource& operator=(const TickSource&) = delete;

    // Starts counting from now. Fails (error 31) when the thread cannot be
    // started.
    Status start();
    // Stops the thread; it notices within one tick period.
    void stop();
    bool running() const { return thread_.joinable(); }
    uint64_t delivered() const { return delivered_.load(); }

    // The calling thread delivers the ticks from now on (see above); the
    // ticks up to the together-th from the next may wait for that one. The
    // instant at which that tick is due.
    std::chrono::steady_clock::time_point lend(unsigned together = 1);
    // The tick thread delivers them again, from its next due instant.
    void give_back();
    bool lent() const;
    // The steady-clock instant at which the next tick is due.
    std::chrono::steady_clock::time_point next_due() const;
    // Delivers every tick whose instant has come; how many it delivered.
    unsigned deliver_due();

    // How late ticks were delivered after their due instants, over the run.
    struct Lateness {
        uint64_t delivered = 0;
        int64_t median_us = 0, p95_us = 0, p99_us = 0, max_us = 0;
    };
    Lateness lateness() const;

private:
    void run();
    void wait_while_lent(std::unique_lock<std::mutex>& g);
    void arm_lapse(int64_t at_ns);
    void signal_change();
    void record_lateness(int64_t late_ns);
    int64_t due_ns(uint64_t n) const { return start_ns_ + due_offset_ns(n); }

    std::function<void()> deliver_;
    std::thread thread_;
    std::atomic<uint64_t> delivered_{0};

    mutable std::mutex state_;   // next_, lent_, stopping_
    std::condition_variable changed_;
    int64_t start_ns_ = 0;
    uint64_t next_ = 1;          // the next tick to deliver
    uint64_t deferred_to_ = 0;   // ticks before this one wait for it (lend)
    bool lent_ = false;
    bool stopping_ = false;
    int lapse_fd_ = -1;          // timerfd: the lapse of a lend
    int64_t armed_ns_ = 0;       // where the alarm was last set
    int change_fd_ = -1;         // eventfd: give_back() or stop()

    // Held across claiming a tick and delivering it, so ticks stay in order.
    mutable std::mutex delivering_;
    static constexpr int64_t LATENESS_BUCKET_US = 10;
    std::array<uint32_t, 5000> lateness_counts_{};  // 10 µs buckets up to 50 ms
    uint64_t lateness_beyond_ = 0;
    int64_t lateness_max_us_ = 0;
};

}  // namespace kemo
