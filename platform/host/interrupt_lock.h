// The interrupt lock of the host: what cli()/sti() stand for when the timer
// and the keyboard are real threads.
//
// The lock is one mutex. A thread "has interrupts disabled" exactly while it
// holds it: cli() takes it unless the calling thread holds it already (as
// the processor's flag, a second cli() changes nothing), sti() gives it back
// if the calling thread holds it. An interrupt from outside the executive's
// own thread (the timer tick, the keyboard break, a residency question) is
// run through interrupt(): the delivering thread takes the lock first, as
// the processor clears the flag on entry, so an interrupt never runs while
// the executive has interrupts disabled, and one that enables interrupts
// inside (as the tick handler does) lets the executive go on meanwhile.
//
// halt() waits until the next interrupt of any kind: every interrupt() and
// every wake() (a key typed, a child ended, attention requested) ends it.
// A halt while the calling thread holds the lock would wait for ever on a
// PC; here it waits at most one tick period, since no tick can come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/host/video_access.h"
#include "platform/machine.h"

namespace kemo {

class InterruptLock final : public InterruptController, public VideoLock {
public:
    // One tick period, rounded up: the longest a halt with the lock held waits.
    static constexpr std::chrono::milliseconds HALT_WITH_LOCK_LIMIT{55};

    InterruptLock() = default;
    InterruptLock(const InterruptLock&) = delete;
    InterruptLock& operator=(const InterruptLock&) = delete;

    // --- InterruptController ---
    void on_disable() override { take(); }
    void on_enable() override { give(); }
    std::optional<bool> enabled_here() const override { return !held_here(); }
    void halt() override;
    // A halt that also ends at deadline; true when something woke it.
    bool halt_until(std::chrono::steady_clock::time_point deadline);

    // --- VideoLock: pairs that nest inside cli/sti and inside each other;
    // unlock gives the lock back only if the matching lock took it.
    void lock() override;
    void unlock() override;

    bool held_here() const { return owner_.load() == std::this_thread::get_id(); }

    // Runs an interrupt handler on the calling thread with the lock held,
    // then wakes a halted processor. The lock is as it was afterwards.
    void interrupt(const std::function<void()>& handler);
    // Runs f with the lock held and puts it back as it was; wakes nobody.
    template <typename F>
    void run_locked(F&& f) {
        const bool held = held_here();
        take();
        f();
        if (!held) give();
    }
    // Ends a halt without running a handler.
    void wake() override;
    // Interrupts and wake-ups so far.
    uint64_t wakes() const;

private:
    void take();
    void give();

    std::mutex lock_;
    std::atomic<std::thread::id> owner_{};

    mutable std::mutex wake_mutex_;
    std::condition_variable woken_;
    uint64_t wakes_ = 0;
    int halted_ = 0;  // threads waiting in halt()
};

}  // namespace kemo
