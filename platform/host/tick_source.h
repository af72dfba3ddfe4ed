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
//    next_due() itself and calls deliver_due(), so an idle executive wakes
//    once per tick, not twice. Meanwhile the tick thread sleeps without a
//    timer until give_back(), or until a tick has gone undelivered for
//    LEASE_LAPSE (the foreground is busy elsewhere), and then delivers
//    again.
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
    // thread delivers again.
    static constexpr std::chrono::milliseconds LEASE_LAPSE{1000};

    // Nanoseconds from the start to the due instant of tick n, rounded down.
    static int64_t due_offset_ns(uint64_t n);

    // deliver runs once per tick, in order, on whichever thread delivers.
    explicit TickSource(std::function<void()> deliver) : deliver_(std::move(deliver)) {}
    ~TickSource() { stop(); }
    TickSource(const TickSource&) = delete;
    TickSource& operator=(const TickSource&) = delete;

    // Starts counting from now. Fails (error 31) when the thread cannot be
    // started.
    Status start();
    // Stops the thread; it notices within one tick period.
    void stop();
    bool running() const { return thread_.joinable(); }
    uint64_t delivered() const { return delivered_.load(); }

    // The calling thread delivers the ticks from now on (see above).
    void lend();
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
    void record_lateness(int64_t late_ns);

    std::function<void()> deliver_;
    std::thread thread_;
    std::atomic<uint64_t> delivered_{0};

    mutable std::mutex state_;   // next_, lent_, stopping_
    std::condition_variable changed_;
    int64_t start_ns_ = 0;
    uint64_t next_ = 1;          // the next tick to deliver
    bool lent_ = false;
    bool stopping_ = false;

    // Held across claiming a tick and delivering it, so ticks stay in order.
    mutable std::mutex delivering_;
    static constexpr int64_t LATENESS_BUCKET_US = 10;
    std::array<uint32_t, 5000> lateness_counts_{};  // 10 µs buckets up to 50 ms
    uint64_t lateness_beyond_ = 0;
    int64_t lateness_max_us_ = 0;
};

}  // namespace kemo
