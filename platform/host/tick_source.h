// The PC's timer on the host: a thread that delivers, on average, exactly
// 37287/2048 ticks per second of CLOCK_BOOTTIME, the clock that goes on
// counting while the machine is suspended.
//
// Tick n (from 1) is due at start + n * 2048/37287 s, computed exactly in
// whole nanoseconds from the start, so no rounding error adds up. The
// thread sleeps until each due instant (absolute, with 1 ns timer slack);
// a tick that is late (the thread was held up, the machine slept) is
// delivered late and at once, never dropped, so the count of ticks follows
// real time and catches up after a suspend.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/types.h"

namespace kemo {

class TickSource {
public:
    static constexpr int64_t TICKS_PER_2048_SECONDS = 37287;

    // Nanoseconds from the start to the due instant of tick n, rounded down.
    static int64_t due_offset_ns(uint64_t n);

    // deliver runs on the tick thread, once per tick, in order.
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

private:
    void run(int64_t start_ns);

    std::function<void()> deliver_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> delivered_{0};
};

}  // namespace kemo
