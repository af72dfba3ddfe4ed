// The sim's clock: a start time plus the virtual time that has passed. Each
// timer tick is exactly 2048/37287 s; the tick count is kept whole, so the
// clock never drifts however many ticks pass.
#pragma once

#include <cstdint>

#include "platform/backend.h"

namespace kemo {

class VirtualClock {
public:
    void set_start(LocalMicros start) { start_ = start; }
    LocalMicros start() const { return start_; }

    void add_ticks(uint64_t n) { ticks_ += n; }
    void add_micros(int64_t micros) { extra_ += micros; }
    uint64_t ticks() const { return ticks_; }

    // Start + the ticks' time (rounded down to whole microseconds) + the
    // time added without ticks.
    LocalMicros now() const { return start_ + LocalMicros(micros_of_ticks(ticks_)) + extra_; }

    static uint64_t micros_of_ticks(uint64_t ticks) {
        constexpr uint64_t TICK_NUM = 2048ull * 1'000'000, TICK_DEN = 37287;
        return ticks / TICK_DEN * TICK_NUM + ticks % TICK_DEN * TICK_NUM / TICK_DEN;
    }

private:
    LocalMicros start_ = 0;
    uint64_t ticks_ = 0;
    int64_t extra_ = 0;
};

}  // namespace kemo
