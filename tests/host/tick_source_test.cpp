// The host timer's two deliverers: the tick thread, and a halted thread
// that borrows the ticks (lend) and delivers them itself.
#include "platform/host/tick_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/host/executive_run.h"

namespace kemo {
namespace {

using namespace std::chrono_literals;
using test::wait_for;

// Each delivery in order, with the thread that made it.
class Deliveries {
public:
    void note() {
        std::lock_guard<std::mutex> g(lock_);
        by_.push_back(std::this_thread::get_id());
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock_);
        return by_.size();
    }
    std::vector<std::thread::id> since(size_t first) {
        std::lock_guard<std::mutex> g(lock_);
        return std::vector<std::thread::id>(by_.begin() + long(std::min(first, by_.size())), by_.end());
    }

private:
    std::mutex lock_;
    std::vector<std::thread::id> by_;
};

TEST(TickSource, ABorrowerDeliversEveryTickItselfUntilItGivesThemBack) {
    Deliveries d;
    TickSource ticks([&] { d.note(); });
    ASSERT_TRUE(ticks.start());
    ASSERT_TRUE(wait_for([&] { return d.count() >= 2; }, 10s));
    const std::thread::id me = std::this_thread::get_id();
    EXPECT_NE(d.since(0).front(), me);

    ticks.lend();
    EXPECT_TRUE(ticks.lent());
    // A tick the tick thread had claimed already may still come from it.
    const size_t lent_at = d.count() + 1;
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_until(ticks.next_due());
        EXPECT_GE(ticks.deliver_due(), 1u);
    }
    for (std::thread::id by : d.since(lent_at)) EXPECT_EQ(by, me);
    EXPECT_GE(d.count(), lent_at + 5);

    ticks.give_back();
    const size_t given_at = d.count();
    ASSERT_TRUE(wait_for([&] { return d.count() >= given_at + 2; }, 10s));
    for (std::thread::id by : d.since(given_at)) EXPECT_NE(by, me);
    ticks.stop();
}

TEST(TickSource, TicksABorrowerLeavesUndeliveredComeLateFromTheTickThreadNoneDropped) {
    Deliveries d;
    TickSource ticks([&] { d.note(); });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ticks.start());
    ticks.lend();
    // Nobody delivers: after the lapse the tick thread takes them back and
    // delivers every tick due so far.
    ASSERT_TRUE(wait_for([&] { return d.count() > 0; }, 10s));
    EXPECT_FALSE(ticks.lent());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 0.9) << "taken back before the lapse";
    ASSERT_TRUE(wait_for([&] { return d.count() >= 19; }, 10s)) << "the first second's ticks, all of them";
    const TickSource::Lateness late = ticks.lateness();
    EXPECT_GE(late.max_us, 900'000) << "the first ticks came after the lapse";
    ticks.stop();
}

TEST(TickSource, LatenessFiguresCoverEveryDeliveredTickInOrderOfSize) {
    Deliveries d;
    TickSource ticks([&] { d.note(); });
    ASSERT_TRUE(ticks.start());
    ASSERT_TRUE(wait_for([&] { return d.count() >= 10; }, 10s));
    ticks.stop();
    const TickSource::Lateness late = ticks.lateness();
    EXPECT_EQ(late.delivered, d.count());
    EXPECT_EQ(late.delivered, ticks.delivered());
    EXPECT_LE(late.median_us, late.p95_us);
    EXPECT_LE(late.p95_us, late.p99_us);
    EXPECT_LE(late.p99_us, late.max_us);
}

TEST(TickSource, TicksLentTogetherComeAtTheInstantOfTheLastOfThem) {
    Deliveries d;
    TickSource ticks([&] { d.note(); });
    ASSERT_TRUE(ticks.start());
    ASSERT_TRUE(wait_for([&] { return d.count() >= 1; }, 10s));
    const auto first_due = ticks.lend(1);
    const auto last_due = ticks.lend(5);
    // Four tick periods (2048/37287 s each) between the first and the fifth.
    EXPECT_NEAR(std::chrono::duration<double>(last_due - first_due).count(), 4 * 2048.0 / 37287, 0.002);
    const size_t before = d.count();
    std::this_thread::sleep_until(last_due);
    EXPECT_GE(ticks.deliver_due(), 5u) << "all of them, at once";
    EXPECT_EQ(d.since(before).size(), d.count() - before);
    // None counted late for the wait it was asked to make.
    EXPECT_LT(ticks.lateness().median_us, 100'000);
    ticks.give_back();
    ticks.stop();
}

}  // namespace
}  // namespace kemo
