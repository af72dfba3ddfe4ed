// The modelled PC: 1 MiB of memory, the vector table, native code at far
// addresses, interrupts raised through their vectors, one interrupt lock and
// the processor's halt.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace kemo {

class Memory {
public:
    static constexpr uint32_t SIZE = 1u << 20;

    Memory();
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    uint8_t read8(FarPtr p) const { return bytes_[p.linear()]; }
    uint16_t read16(FarPtr p) const { return uint16_t(read8(p) | (read8(p + 1) << 8)); }
    uint32_t read32(FarPtr p) const { return read16(p) | (uint32_t(read16(p + 2)) << 16); }
    FarPtr read_far(FarPtr p) const { return FarPtr(read16(p + 2), read16(p)); }
    void write8(FarPtr p, uint8_t v) {
        const uint32_t at = p.linear();
        bytes_[at] = v;
        if (shows(at, 1)) note_video_change();
    }
    void write16(FarPtr p, uint16_t v) {
        const uint32_t lo = p.linear(), hi = (p + 1).linear();  // the offset wraps within the segment
        bytes_[lo] = uint8_t(v);
        bytes_[hi] = uint8_t(v >> 8);
        if (shows(lo, 1) || shows(hi, 1)) note_video_change();
    }
    void write32(FarPtr p, uint32_t v) { write16(p, uint16_t(v)); write16(p + 2, uint16_t(v >> 16)); }
    void write_far(FarPtr p, FarPtr v) { write16(p, v.off); write16(p + 2, v.seg); }

    void copy_in(FarPtr dst, const void* src, size_t n);
    void copy_out(void* dst, FarPtr src, size_t n) const;
    void fill(FarPtr dst, uint8_t value, size_t n);
    // Reads a NUL-terminated string of at most max bytes (the NUL not included).
    std::string read_string(FarPtr src, size_t max = 0xFFFF) const;
    // Writes the bytes of s followed by a NUL.
    void write_string(FarPtr dst, const std::string& s);

    // Writers through raw() into what the screen shows call
    // note_video_change() themselves.
    uint8_t* raw() { return bytes_; }
    const uint8_t* raw() const { return bytes_; }

    // --- what the screen shows ----------------------------------------------
    // Video memory (A0000h-BFFFFh) and the BIOS data area's video state (mode,
    // columns, page size and start, the cursors, their shape, the active
    // page: 0449h-0462h). Every write that touches either moves a counter, so
    // a reader that drew the screen at one count knows nothing it shows has
    // changed while the count stays (the tick count at 046Ch lies outside).
    static constexpr uint32_t VIDEO_MEMORY_START = 0xA0000, VIDEO_MEMORY_END = 0xC0000;
    static constexpr uint32_t VIDEO_STATE_START = 0x449, VIDEO_STATE_END = 0x463;
    static constexpr bool shows(uint32_t at, size_t n) {
        const uint64_t end = uint64_t(at) + n;  // a run past the megabyte's end wraps to 0
        return (at < VIDEO_MEMORY_END && end > VIDEO_MEMORY_START) || (at < VIDEO_STATE_END && end > VIDEO_STATE_START) ||
               (end > SIZE && end - SIZE > VIDEO_STATE_START);
    }
    void note_video_change() { video_changes_.fetch_add(1, std::memory_order_release); }
    uint64_t video_changes() const { return video_changes_.load(std::memory_order_acquire); }

private:
    // A mapping of its own, zero-filled by the system page by page as it is
    // first touched: a program uses a few pages of the megabyte, and only
    // those take real memory (a zero-filled array would be written whole).
    // Not a member array either: that would make every object that holds a
    // machine 1 MiB large (UBSan then takes the vptrs of fixtures built on a
    // SimPc for invalid).
    uint8_t* bytes_;
    std::atomic<uint64_t> video_changes_{0};
};

using NativeCode = std::function<void(Regs&)>;

// Hooks through which a backend makes the interrupt lock and the halt real.
class InterruptController {
public:
    virtual ~InterruptController() = default;
    // Called with the lock state after every change, so a backend can deliver
    // interrupts it deferred while the lock was held.
    virtual void on_enable() {}
    virtual void on_disable() {}
    // Waits until the next interrupt of any kind has been delivered.
    virtual void halt() {}
    // Ends a halt in progress without an interrupt (an end request).
    virtual void wake() {}
    // A controller whose lock is a real one, held by one thread at a time,
    // tells whether the calling thread has interrupts enabled (does not
    // hold the lock). Empty leaves the machine's own flag in charge.
    virtual std::optional<bool> enabled_here() const { return std::nullopt; }
};

class Machine {
public:
    Machine();

    Memory mem;

    // --- native code at far addresses -------------------------------------
    // Registers code at the next free offset of a segment and returns its
    // address.
    FarPtr add_code(uint16_t seg, const std::string& name, NativeCode code);
    void add_code_at(FarPtr at, const std::string& name, NativeCode code);
    bool has_code(FarPtr at) const;
    std::string code_name(FarPtr at) const;
    // Runs the code at a far address: how a handler calls another one or
    // passes an interrupt on. An address without code is a reported fault:
    // carry is set, AX becomes 1, and the fault is kept in faults().
    void far_jump(FarPtr target, Regs& regs);

    // --- vectors and interrupts --------------------------------------------
    FarPtr vector(uint8_t n) const { return mem.read_far(FarPtr(0, uint16_t(n * 4))); }
    void set_vector(uint8_t n, FarPtr handler) { mem.write_far(FarPtr(0, uint16_t(n * 4)), handler); }
    // INT n: the interrupt lock is taken for the entry (as the processor
    // clears IF) and put back as it was when the handler returns (IRET).
    void raise(uint8_t n, Regs& regs);

    // --- the interrupt lock --------------------------------------------------
    // With a controller that keeps the lock per thread, these act for the
    // calling thread only.
    void cli();
    void sti();
    bool interrupts_enabled() const;
    void halt();

    void set_controller(InterruptController* c) { controller_ = c; }

    // --- attention -------------------------------------------------------------
    // The executive calls request_attention whenever it raises an abort or
    // asks for the break prompt, so that a backend whose programs run outside
    // the model can bring about their next DOS request. Safe from any thread
    // once the hook is set; the backend sets it before interrupts start.
    void set_attention_hook(std::function<void()> hook) { attention_hook_ = std::move(hook); }
    void request_attention() {
        if (attention_hook_) attention_hook_();
    }
    // The attention is the break prompt's: a backend then stops the
    // program's processes and opens the prompt at once, without waiting for
    // a request of a program that makes none. The mark is set before the
    // executive's state says the prompt is wanted, so that an attention
    // asked for from that state on (by another thread, say) is already the
    // prompt's; the backend takes (and clears) it.
    void mark_prompt_attention() { prompt_attention_.store(true); }
    bool take_prompt_attention() { return prompt_attention_.exchange(false); }

    // --- the end request ---------------------------------------------------
    // Someone outside the executive wants it to end (on the host: SIGTERM,
    // SIGHUP, SIGINT, or the loss of the user's terminal). Safe from any
    // thread; a halted processor wakes. It is never taken back: every wait
    // of the executive for a key or a line ends once it is set (the keyboard
    // BIOS then answers a read with key word 0 and DOS line input with an
    // empty line), and the executive unwinds to its orderly end.
    void request_end() {
        end_requested_.store(true);
        if (controller_) controller_->wake();
    }
    bool end_requested() const { return end_requested_.load(); }

    // --- resident programs ---------------------------------------------------
    // Whether the resident program with this prefix has ended all the same:
    // on a PC a resident program lasts until its memory is released, but a
    // backend whose resident programs are processes left running reports
    // here when every one of them has ended, so the executive can give the
    // memory back. False when no hook is set or the prefix is not known.
    void set_resident_ended_hook(std::function<bool(uint16_t)> hook) { resident_ended_hook_ = std::move(hook); }
    bool resident_ended(uint16_t psp) const { return resident_ended_hook_ && resident_ended_hook_(psp); }

    // --- the clock watch ------------------------------------------------------
    // The DOS clock runs from the backend's clock, which can move under DOS
    // (the host's clock set or stepped, daylight saving time). mark_clock()
    // notes how the DOS clock stands against the time that passes;
    // clock_moved() tells how far, in microseconds, it has moved against it
    // since (positive: forward). Without hooks nothing moves: 0.
    void set_clock_watch(std::function<void()> mark, std::function<int64_t()> moved) {
        clock_mark_hook_ = std::move(mark);
        clock_moved_hook_ = std::move(moved);
    }
    void mark_clock() {
        if (clock_mark_hook_) clock_mark_hook_();
    }
    int64_t clock_moved() const { return clock_moved_hook_ ? clock_moved_hook_() : 0; }

    // --- notes for the record ---------------------------------------------
    // What the executive tells its platform for a record of what happened
    // (the host's run log): the outcome of each schedule build, a move of
    // the clock it followed, a job that could not be started. Without a hook
    // nothing is recorded.
    struct Note {
        enum class Kind {
            ScheduleLoaded,
            ScheduleNotLoaded,
            ClockFollowed,
            JobNotStarted,
            NothingToReload,
            ReloadRefused,  // a source with skipped job lines was not built
        };
        Kind kind = Kind::ScheduleLoaded;
        int64_t value = 0;  // jobs scheduled; seconds moved; the DOS error
        uint8_t job = 0;    // JobNotStarted: the job
        std::string text;   // the schedule file used
        // A build's skipped job lines and refused records; a refused
        // reload's skipped job lines.
        std::vector<std::string> lines;
    };
    void set_note_hook(std::function<void(const Note&)> hook) { note_hook_ = std::move(hook); }
    void note(const Note& n) const {
        if (note_hook_) note_hook_(n);
    }

    // --- a reload asked from outside ------------------------------------------
    // Someone outside the executive asks for the schedule to be built again
    // (on the host: "kemo reload"). Safe from any thread; the executive takes
    // the request at an idle pass, which a halted processor wakes for. A
    // plain request builds only when a new source waits; a forced one builds
    // in any case.
    enum class Reload : uint8_t { None, Plain, Forced };
    void request_reload(bool force = false) {
        const uint8_t want = uint8_t(force ? Reload::Forced : Reload::Plain);
        uint8_t was = reload_requested_.load();
        while (was < want && !reload_requested_.compare_exchange_weak(was, want)) {
        }
        if (controller_) controller_->wake();
    }
    Reload take_reload_request() { return Reload(reload_requested_.exchange(uint8_t(Reload::None))); }

    // --- screen updates shown whole ---------------------------------------------
    // A change of the screen made in several steps (the break prompt: its
    // text, then its colour) is shown in one frame: while an update is open
    // the backend draws no frame, and when the last one open closes it
    // draws at once (the hook). Safe from any thread.
    void begin_screen_update() { screen_updates_.fetch_add(1); }
    void end_screen_update() {
        if (screen_updates_.fetch_sub(1) == 1 && screen_update_hook_) screen_update_hook_();
    }
    bool screen_update_open() const { return screen_updates_.load() > 0; }
    void set_screen_update_hook(std::function<void()> hook) { screen_update_hook_ = std::move(hook); }

    // --- ticks that may wait ---------------------------------------------------
    // How many ticks from the next one on could be delivered together, at
    // the instant of the last of them, without a difference anyone could
    // see (the ticks before it only count): the executive's tick handler
    // tells, 1 when the next tick may matter. A backend whose halted
    // processor waits for the tick itself asks, with interrupts disabled,
    // and sleeps that much longer; anything that wakes the processor
    // meanwhile has the ticks due so far delivered first.
    using TicksTogetherFn = unsigned (*)();
    void set_ticks_together_hook(TicksTogetherFn f) { ticks_together_ = f; }
    unsigned ticks_together() const { return ticks_together_ ? ticks_together_() : 1; }

    const std::vector<std::string>& faults() const { return faults_; }

private:
    struct CodeEntry {
        uint32_t key;  // (seg << 16) | off
        std::string name;
        NativeCode code;
    };
    bool has_code_unlocked(FarPtr at) const;
    const CodeEntry* find_code(FarPtr at, bool lock_held = false) const;
    void publish_code(FarPtr at, const std::string& name, NativeCode code);

    // Code is registered while other threads (a timer, the keyboard) may
    // already raise interrupts. Every interrupt and DOS request jumps
    // through a few entries, so a jump takes no lock and counts nothing:
    // a flat open-addressed table of entry pointers, filled under the lock
    // (registrations happen at set-up) and read without it. An entry is
    // never freed before the machine, so a jump in progress (or a handler
    // that replaces its own registration) still holds a valid one. Beyond
    // three quarters full, further entries go to a map under the lock.
public:
    static constexpr size_t CODE_SLOTS = 1024;

private:
    mutable std::mutex code_lock_;  // registrations, the overflow and the fault list
    std::unique_ptr<std::atomic<const CodeEntry*>[]> code_slots_;
    size_t code_used_ = 0;
    std::unordered_map<uint32_t, const CodeEntry*> code_overflow_;
    std::atomic<bool> code_overflowed_{false};
    std::vector<std::unique_ptr<const CodeEntry>> entries_;
    std::map<uint16_t, uint16_t> next_off_;
    std::vector<std::string> faults_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> end_requested_{false};
    std::atomic<uint8_t> reload_requested_{0};
    std::function<void(const Note&)> note_hook_;
    InterruptController* controller_ = nullptr;
    TicksTogetherFn ticks_together_ = nullptr;
    std::atomic<int> screen_updates_{0};
    std::function<void()> screen_update_hook_;
    std::function<void()> attention_hook_;
    std::atomic<bool> prompt_attention_{false};
    std::function<bool(uint16_t)> resident_ended_hook_;
    std::function<void()> clock_mark_hook_;
    std::function<int64_t()> clock_moved_hook_;
};

// The machine the executive runs on. Interrupt-level code reaches it without
// set-up; the backend that builds a PC installs it.
Machine* active_machine();
void set_active_machine(Machine* m);

// The interrupt lock as the executive uses it. Without an active machine
// these keep a plain flag, so core logic can run on its own in tests.
void cli();
void sti();
bool interrupts_enabled();

// Whether the active machine has been asked to end (Machine::request_end);
// false without an active machine.
bool end_requested();

// Keeps the active machine's screen from being shown for a scope, then shows
// what the scope drew in one frame (Machine::begin_screen_update).
class ScreenUpdate {
public:
    ScreenUpdate() : m_(active_machine()) {
        if (m_) m_->begin_screen_update();
    }
    ~ScreenUpdate() {
        if (m_) m_->end_screen_update();
    }
    ScreenUpdate(const ScreenUpdate&) = delete;
    ScreenUpdate& operator=(const ScreenUpdate&) = delete;

private:
    Machine* m_;
};

// Holds the lock for a scope and then restores the state found on entry.
class InterruptsOff {
public:
    InterruptsOff() : was_enabled_(interrupts_enabled()) { cli(); }
    ~InterruptsOff() { if (was_enabled_) sti(); }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

private:
    bool was_enabled_;
};

}  // namespace kemo
