/*
 * Backs the modelled PC's megabyte with an anonymous mapping and runs native handlers by far
 * address. An interrupt goes from raise, which disables interrupts, through the vector held in
 * memory to far_jump, which looks the handler up with find_code and calls it on the caller's
 * registers. Registration fills a hash table under code_lock_, with a map for the overflow, while
 * lookups in the table take no lock. The free functions at the end forward to the active machine,
 * and cli, sti and interrupts_enabled use a plain flag when there is none.
 */
#include "platform/machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kemo {

Memory::Memory() {
    void* p = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::fputs("kemo: no memory for the PC\n", stderr);
        std::abort();
    }
    bytes_ = static_cast<uint8_t*>(p);
}

Memory::~Memory() { munmap(bytes_, SIZE); }

// Copies run in at most two pieces: up to the end of the megabyte, then on
// from address 0 (addresses wrap as on the PC).
void Memory::copy_in(FarPtr dst, const void* src, size_t n) {
    const auto* s = static_cast<const uint8_t*>(src);
    uint32_t at = dst.linear() & (SIZE - 1);
    if (shows(at, n)) note_video_change();
    while (n > 0) {
        // With 32 bytes at linear FFFF0h, the first pass copies 16 up to the end and the second
        // copies the other 16 from address 0.
        const size_t piece = std::min<size_t>(n, SIZE - at);
        std::memcpy(bytes_ + at, s, piece);
        s += piece;
        n -= piece;
        at = 0;
    }
}

void Memory::copy_out(void* dst, FarPtr src, size_t n) const {
    auto* d = static_cast<uint8_t*>(dst);
    uint32_t at = src.linear() & (SIZE - 1);
    while (n > 0) {
        const size_t piece = std::min<size_t>(n, SIZE - at);
        std::memcpy(d, bytes_ + at, piece);
        d += piece;
        n -= piece;
        at = 0;
    }
}

void Memory::fill(FarPtr dst, uint8_t value, size_t n) {
    uint32_t at = dst.linear() & (SIZE - 1);
    if (shows(at, n)) note_video_change();
    while (n > 0) {
        const size_t piece = std::min<size_t>(n, SIZE - at);
        std::memset(bytes_ + at, value, piece);
        n -= piece;
        at = 0;
    }
}

std::string Memory::read_string(FarPtr src, size_t max) const {
    std::string s;
    uint32_t at = src.linear();
    for (size_t i = 0; i < max; ++i) {
        uint8_t c = bytes_[(at + i) & (SIZE - 1)];
        if (c == 0) break;
        s.push_back(char(c));
    }
    return s;
}

void Memory::write_string(FarPtr dst, const std::string& s) {
    copy_in(dst, s.data(), s.size());
    // The terminator needs its own check, since copy_in looked only at the text: a string whose
    // last byte is at 9FFFFh puts its NUL at A0000h, inside video memory.
    const uint32_t nul = (dst.linear() + uint32_t(s.size())) & (SIZE - 1);
    bytes_[nul] = 0;
    if (shows(nul, 1)) note_video_change();
}

namespace {
// Keys keep segment and offset apart, so 0040:0000 and 0000:0400 are different entries although
// they name the same byte.
uint32_t key_of(FarPtr p) { return (uint32_t(p.seg) << 16) | p.off; }
}  // namespace

static_assert(Machine::CODE_SLOTS == size_t(1) << 10, "slot_of spreads over 2^10 slots");

Machine::Machine() : code_slots_(new std::atomic<const CodeEntry*>[CODE_SLOTS]) {
    // Probing takes a null slot as the end of a chain, so the slots must be null before the first
    // lookup.
    for (size_t i = 0; i < CODE_SLOTS; ++i) code_slots_[i].store(nullptr, std::memory_order_relaxed);
}

namespace {
// Fibonacci hashing: the top bits of the product spread addresses that
// differ only in a few bits (entries 16 bytes apart) over the whole table.
constexpr unsigned CODE_SLOT_BITS = 10;
// The shift by 22 leaves a slot from 0 to 1023: key 0 goes to slot 0 and key 16 to slot 909.
size_t slot_of(uint32_t key) { return size_t(uint32_t(key * 2654435761u) >> (32 - CODE_SLOT_BITS)); }
}  // namespace

// Under code_lock_.
void Machine::publish_code(FarPtr at, const std::string& name, NativeCode code) {
    const uint32_t key = key_of(at);
    // entries_ keeps replaced entries too, so a pointer that a reader already took from a slot
    // stays valid.
    entries_.push_back(std::make_unique<const CodeEntry>(CodeEntry{key, name, std::move(code)}));
    const CodeEntry* entry = entries_.back().get();
    for (size_t i = slot_of(key), n = 0; n < CODE_SLOTS; i = (i + 1) & (CODE_SLOTS - 1), ++n) {
        const CodeEntry* there = code_slots_[i].load(std::memory_order_relaxed);
        if (there && there->key == key) {
            // The release store pairs with the acquire load in find_code, so a reader that sees
            // the pointer also sees the finished entry.
            code_slots_[i].store(entry, std::memory_order_release);  // registered again: replaced
            return;
        }
        if (!there) {
            // The limit is 768 of 1024 slots, which keeps probe chains short and leaves empty
            // slots to end them.
            if (code_used_ >= CODE_SLOTS / 4 * 3) break;
            ++code_used_;
            code_slots_[i].store(entry, std::memory_order_release);
            return;
        }
    }
    code_overflow_[key] = entry;
    code_overflowed_.store(true);
}

const Machine::CodeEntry* Machine::find_code(FarPtr at, bool lock_held) const {
    const uint32_t key = key_of(at);
    for (size_t i = slot_of(key), n = 0; n < CODE_SLOTS; i = (i + 1) & (CODE_SLOTS - 1), ++n) {
        const CodeEntry* there = code_slots_[i].load(std::memory_order_acquire);
        // Slots are never emptied again, so a key stored in the table cannot lie beyond the first
        // empty slot of its chain.
        if (!there) break;
        if (there->key == key) return there;
    }
    // Until something has overflowed, even a failed lookup ends here without the lock.
    if (!code_overflowed_.load()) return nullptr;
    std::unique_lock<std::mutex> g(code_lock_, std::defer_lock);
    // add_code searches with code_lock_ already held; locking this non-recursive mutex again would
    // deadlock.
    if (!lock_held) g.lock();
    const auto it = code_overflow_.find(key);
    return it == code_overflow_.end() ? nullptr : it->second;
}

FarPtr Machine::add_code(uint16_t seg, const std::string& name, NativeCode code) {
    std::lock_guard<std::mutex> g(code_lock_);
    uint16_t& next = next_off_[seg];
    FarPtr at(seg, next);
    while (has_code_unlocked(at)) at = FarPtr(seg, uint16_t(at.off + 16));
    next = uint16_t(at.off + 16);
    publish_code(at, name, std::move(code));
    return at;
}

void Machine::add_code_at(FarPtr at, const std::string& name, NativeCode code) {
    std::lock_guard<std::mutex> g(code_lock_);
    publish_code(at, name, std::move(code));
}

bool Machine::has_code_unlocked(FarPtr at) const { return find_code(at, true) != nullptr; }

bool Machine::has_code(FarPtr at) const { return find_code(at) != nullptr; }

std::string Machine::code_name(FarPtr at) const {
    const CodeEntry* e = find_code(at);
    return e ? e->name : std::string();
}

void Machine::far_jump(FarPtr target, Regs& regs) {
    const CodeEntry* e = find_code(target);
    // An entry holding an empty function counts as no code, since calling it would throw.
    if (!e || !e->code) {
        char text[64];
        std::snprintf(text, sizeof text, "no code at %04X:%04X", target.seg, target.off);
        {
            std::lock_guard<std::mutex> g(code_lock_);
            faults_.emplace_back(text);
        }
        regs.set_carry(true);
        regs.ax = 1;
        return;
    }
    // Runs without code_lock_, so a handler may itself register code or jump on to another
    // handler.
    e->code(regs);
}

namespace {
// Restores the interrupt lock on every way out of a handler, unwinding included.
class IretGuard {
public:
    // The state is read before cli changes it; was_enabled_ relies on that order.
    explicit IretGuard(Machine& m) : m_(m), was_enabled_(m.interrupts_enabled()) { m_.cli(); }
    ~IretGuard() {
        if (was_enabled_) m_.sti();
        else m_.cli();
    }

private:
    Machine& m_;
    bool was_enabled_;
};
}  // namespace

void Machine::raise(uint8_t n, Regs& regs) {
    IretGuard iret(*this);
    far_jump(vector(n), regs);
}

void Machine::cli() {
    enabled_.store(false, std::memory_order_relaxed);
    if (controller_) controller_->on_disable();
}

void Machine::sti() {
    enabled_.store(true, std::memory_order_relaxed);
    if (controller_) controller_->on_enable();
}

bool Machine::interrupts_enabled() const {
    if (controller_) {
        // A controller that answers for the calling thread overrides the shared flag, which cli
        // and sti change whichever thread calls them.
        if (const std::optional<bool> here = controller_->enabled_here()) return *here;
    }
    return enabled_.load(std::memory_order_relaxed);
}

void Machine::halt() {
    if (controller_) controller_->halt();
}

namespace {
Machine* g_active = nullptr;
// Used only while no machine is active; installing or removing one does not carry the state
// across.
bool g_plain_enabled = true;
}  // namespace

Machine* active_machine() { return g_active; }
void set_active_machine(Machine* m) { g_active = m; }

void cli() {
    if (g_active) g_active->cli();
    else g_plain_enabled = false;
}

void sti() {
    if (g_active) g_active->sti();
    else g_plain_enabled = true;
}

bool interrupts_enabled() { return g_active ? g_active->interrupts_enabled() : g_plain_enabled; }

bool end_requested() { return g_active != nullptr && g_active->end_requested(); }

}  // namespace kemo
