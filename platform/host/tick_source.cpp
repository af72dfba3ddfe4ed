#include "platform/host/tick_source.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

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

// clock_nanosleep returns its error instead of setting errno. The deadline is absolute, so a sleep
// cut short by a signal simply starts again.
void sleep_until(int64_t when_ns) {
    timespec ts{};
    ts.tv_sec = time_t(when_ns / NS_PER_SECOND);
    ts.tv_nsec = long(when_ns % NS_PER_SECOND);
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

// Tick 1 gives 54,925,309 ns; tick 37288 gives one group and rest 1, so 2048 s plus that. The
// largest rest, 37286, makes a product near 7.6e16, well inside int64_t.
int64_t TickSource::due_offset_ns(uint64_t n) {
    // n * 2048 s / 37287 in whole nanoseconds, split so that no product
    // overflows: whole groups of 37287 ticks take exactly 2048 s each.
    const uint64_t groups = n / uint64_t(TICKS_PER_2048_SECONDS);
    const uint64_t rest = n % uint64_t(TICKS_PER_2048_SECONDS);
    return int64_t(groups) * NS_PER_2048_SECONDS + int64_t(rest) * NS_PER_2048_SECONDS / TICKS_PER_2048_SECONDS;
}

Status TickSource::start() {
    if (thread_.joinable()) return Status::success();
    // Without them the tick thread looks once per lapse while lent instead.
    if (lapse_fd_ < 0) lapse_fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (change_fd_ < 0) change_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        std::lock_guard<std::mutex> g(state_);
        stopping_ = false;
        lent_ = false;
        next_ = 1;
        deferred_to_ = 0;
        start_ns_ = boottime_ns();
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return Status::failure(DOS_GENERAL_FAILURE);
    }
    return Status::success();
}

void TickSource::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(state_);
        stopping_ = true;
    }
    signal_change();
    thread_.join();
}

TickSource::~TickSource() {
    stop();
    if (lapse_fd_ >= 0) ::close(lapse_fd_);
    if (change_fd_ >= 0) ::close(change_fd_);
}

void TickSource::signal_change() {
    if (change_fd_ >= 0) {
        const uint64_t one = 1;
        if (::write(change_fd_, &one, sizeof one) < 0) {
            // the counter is full: the thread has a change to read anyway
        }
    }
    changed_.notify_all();
}

void TickSource::arm_lapse(int64_t at_ns) {
    if (lapse_fd_ < 0) return;
    armed_ns_ = at_ns;
    itimerspec when{};
    when.it_value.tv_sec = time_t(at_ns / NS_PER_SECOND);
    when.it_value.tv_nsec = long(at_ns % NS_PER_SECOND);
    ::timerfd_settime(lapse_fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

std::chrono::steady_clock::time_point TickSource::lend(unsigned together) {
    int64_t due;
    {
        std::lock_guard<std::mutex> g(state_);
        lent_ = true;
        deferred_to_ = next_ + std::max(together, 1u) - 1;
        due = due_ns(deferred_to_);
        // The alarm is moved on only once it stands less than a lapse
        // ahead, and then two lapses on: about once a second, not at
        // every lend.
        const int64_t lapse = std::chrono::nanoseconds(LEASE_LAPSE).count();
        if (armed_ns_ < due + lapse) arm_lapse(due + 2 * lapse);
    }
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(due - boottime_ns());
}

void TickSource::give_back() {
    {
        std::lock_guard<std::mutex> g(state_);
        if (!lent_) return;
        lent_ = false;
    }
    signal_change();
}

bool TickSource::lent() const {
    std::lock_guard<std::mutex> g(state_);
    return lent_;
}

std::chrono::steady_clock::time_point TickSource::next_due() const {
    int64_t due;
    {
        std::lock_guard<std::mutex> g(state_);
        due = start_ns_ + due_offset_ns(next_);
    }
    // Carries the remaining time over to the steady clock; for an overdue tick it is negative and
    // the result lies in the past.
    const int64_t left = due - boottime_ns();
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
}

unsigned TickSource::deliver_due() {
    std::lock_guard<std::mutex> order(delivering_);
    unsigned count = 0;
    for (;;) {
        int64_t due;
        {
            std::lock_guard<std::mutex> g(state_);
            due = start_ns_ + due_offset_ns(next_);
            const int64_t now = boottime_ns();
            if (now < due || stopping_) break;
            ++next_;
            const int64_t seen_due = std::max(due, due_ns(std::max(next_ - 1, deferred_to_)));
            record_lateness(std::max<int64_t>(now - seen_due, 0));
        }
        deliver_();
        delivered_.fetch_add(1);
        ++count;
    }
    return count;
}

void TickSource::run() {
    // The slack applies to this thread's sleeps only.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ::prctl(PR_SET_NAME, "kemo-tick", 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> g(state_);
    while (!stopping_) {
        if (lent_) {
            wait_while_lent(g);
            continue;
        }
        const int64_t due = start_ns_ + due_offset_ns(next_);
        g.unlock();
        if (boottime_ns() < due) sleep_until(due);
        g.lock();
        if (lent_ || stopping_) continue;
        g.unlock();
        deliver_due();
        g.lock();
    }
}

// Asleep while the foreground delivers, until a change or the lapse: a tick
// left undelivered LEASE_LAPSE beyond the instant it was deferred to. Then
// the ticks are taken back.
void TickSource::wait_while_lent(std::unique_lock<std::mutex>& g) {
    const int64_t lapse_ns = std::chrono::nanoseconds(LEASE_LAPSE).count();
    const int64_t lapse_at = due_ns(std::max(next_, deferred_to_)) + lapse_ns;
    if (boottime_ns() >= lapse_at) {
        lent_ = false;
        return;
    }
    if (lapse_fd_ < 0 || change_fd_ < 0) {
        const auto lapse = std::chrono::steady_clock::now() + std::chrono::nanoseconds(lapse_at - boottime_ns());
        changed_.wait_until(g, lapse, [&] { return stopping_ || !lent_; });
        return;
    }
    // The alarm stands at the lapse of the latest lend(); a lapse already
    // moved on by deliveries since (the foreground busy after its halt)
    // is armed here.
    itimerspec armed{};
    ::timerfd_gettime(lapse_fd_, &armed);
    if (armed.it_value.tv_sec == 0 && armed.it_value.tv_nsec == 0) arm_lapse(lapse_at);
    else if (armed_ns_ > lapse_at + lapse_ns) arm_lapse(lapse_at);  // not later than a lapse beyond
    g.unlock();
    pollfd fds[2] = {{lapse_fd_, POLLIN, 0}, {change_fd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t count = 0;
    if (fds[0].revents & POLLIN) {
        if (::read(lapse_fd_, &count, sizeof count) < 0) count = 0;
    }
    if (fds[1].revents & POLLIN) {
        if (::read(change_fd_, &count, sizeof count) < 0) count = 0;
    }
    g.lock();
}

// Called with state_ held. 123,456 ns becomes 123 µs and bucket 12; from 50,000 µs on, ticks count
// as beyond.
void TickSource::record_lateness(int64_t late_ns) {
    const int64_t us = late_ns / 1000;
    if (us > lateness_max_us_) lateness_max_us_ = us;
    const int64_t bucket = us / LATENESS_BUCKET_US;
    if (bucket < int64_t(lateness_counts_.size())) ++lateness_counts_[size_t(bucket)];
    else ++lateness_beyond_;
}

TickSource::Lateness TickSource::lateness() const {
    std::lock_guard<std::mutex> order(delivering_);
    std::lock_guard<std::mutex> g(state_);
    Lateness out;
    uint64_t total = lateness_beyond_;
    for (uint32_t c : lateness_counts_) total += c;
    out.delivered = total;
    out.max_us = lateness_max_us_;
    if (total == 0) return out;
    // The upper edge of the bucket that holds the given share of ticks.
    auto at = [&](double share) {
        // Ranks count from 1: of 100 ticks, the 0.95 share takes the 95th.
        const uint64_t rank = uint64_t(share * double(total - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < lateness_counts_.size(); ++i) {
            seen += lateness_counts_[i];
            if (seen >= rank) return std::min<int64_t>(int64_t(i + 1) * LATENESS_BUCKET_US, lateness_max_us_);
        }
        return lateness_max_us_;
    };
    out.median_us = at(0.5);
    out.p95_us = at(0.95);
    out.p99_us = at(0.99);
    return out;
}

}  // namespace kemo
