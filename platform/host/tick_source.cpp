#include "platform/host/tick_source.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include <system_error>

namespace kemo {

namespace {

constexpr int64_t NS_PER_SECOND = 1'000'000'000;
constexpr int64_t NS_PER_2048_SECONDS = 2048 * NS_PER_SECOND;

int64_t boottime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

void sleep_until(int64_t when_ns) {
    timespec ts{};
    ts.tv_sec = time_t(when_ns / NS_PER_SECOND);
    ts.tv_nsec = long(when_ns % NS_PER_SECOND);
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

int64_t TickSource::due_offset_ns(uint64_t n) {
    // n * 2048 s / 37287 in whole nanoseconds, split so that no product
    // overflows: whole groups of 37287 ticks take exactly 2048 s each.
    const uint64_t groups = n / uint64_t(TICKS_PER_2048_SECONDS);
    const uint64_t rest = n % uint64_t(TICKS_PER_2048_SECONDS);
    return int64_t(groups) * NS_PER_2048_SECONDS + int64_t(rest) * NS_PER_2048_SECONDS / TICKS_PER_2048_SECONDS;
}

Status TickSource::start() {
    if (thread_.joinable()) return Status::success();
    stopping_.store(false);
    const int64_t start_ns = boottime_ns();
    try {
        thread_ = std::thread([this, start_ns] { run(start_ns); });
    } catch (const std::system_error&) {
        return Status::failure(DOS_GENERAL_FAILURE);
    }
    return Status::success();
}

void TickSource::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    thread_.join();
}

void TickSource::run(int64_t start_ns) {
    // The slack applies to this thread's sleeps only.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (uint64_t n = 1; !stopping_.load(); ++n) {
        const int64_t due = start_ns + due_offset_ns(n);
        if (boottime_ns() < due) sleep_until(due);
        if (stopping_.load()) break;
        deliver_();
        delivered_.fetch_add(1);
    }
}

}  // namespace kemo
