#include "platform/host/interrupt_lock.h"

namespace kemo {

namespace {

// The video lock's nesting on this thread: one bit per open lock(), set
// when that lock() found the interrupt lock held already.
struct VideoNesting {
    uint64_t found_held = 0;
    int depth = 0;
};
thread_local VideoNesting t_video;

}  // namespace

void InterruptLock::take() {
    if (held_here()) return;
    lock_.lock();
    owner_.store(std::this_thread::get_id());
}

void InterruptLock::give() {
    if (!held_here()) return;
    // Cleared while the mutex is still held; after the unlock this store could wipe out the next
    // holder's id.
    owner_.store(std::thread::id());
    lock_.unlock();
}

void InterruptLock::lock() {
    const bool held = held_here();
    if (t_video.depth < 64 && held) t_video.found_held |= uint64_t(1) << t_video.depth;
    ++t_video.depth;
    if (!held) take();
}

void InterruptLock::unlock() {
    if (t_video.depth == 0) return;
    --t_video.depth;
    const uint64_t bit = t_video.depth < 64 ? uint64_t(1) << t_video.depth : 0;
    // After cli() and lock(), bit 0 is set, so this unlock() leaves the interrupt lock held.
    const bool was_held = (t_video.found_held & bit) != 0;
    t_video.found_held &= ~bit;
    if (!was_held) give();
}

void InterruptLock::interrupt(const std::function<void()>& handler) {
    const bool held = held_here();
    take();
    handler();
    // The handler may have enabled interrupts, so the state found on entry is restored.
    if (held) take();
    else give();
    wake();
}

void InterruptLock::wake() {
    bool halted;
    {
        std::lock_guard<std::mutex> g(wake_mutex_);
        ++wakes_;
        halted = halted_ > 0;
    }
    // Most interrupts are delivered by the halted thread itself as it
    // wakes: nobody waits then, and no futex call is made.
    if (halted) woken_.notify_all();
}

uint64_t InterruptLock::wakes() const {
    std::lock_guard<std::mutex> g(wake_mutex_);
    return wakes_;
}

void InterruptLock::halt() {
    std::unique_lock<std::mutex> g(wake_mutex_);
    const uint64_t seen = wakes_;
    auto woken = [&] { return wakes_ != seen; };
    ++halted_;
    if (held_here()) woken_.wait_for(g, HALT_WITH_LOCK_LIMIT, woken);
    else woken_.wait(g, woken);
    --halted_;
}

bool InterruptLock::halt_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(wake_mutex_);
    const uint64_t seen = wakes_;
    ++halted_;
    const bool woken = woken_.wait_until(g, deadline, [&] { return wakes_ != seen; });
    --halted_;
    return woken;
}

}  // namespace kemo
