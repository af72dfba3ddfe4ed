/*
 * Allocates, resizes and frees paragraphs of the arena, with the chain of control blocks in the
 * modelled memory as its only record. Each operation walks that chain afresh into a vector,
 * decides on the copy and writes back the control blocks it changed. A control block at segment s
 * describes the block at s + 1, and the next control block lies at s + 1 + size. Freeing only
 * clears the owner; free neighbours are joined later, by allocate() or by a resize() of the block
 * before them.
 */
#include "platform/dos/memory_blocks.h"

#include <algorithm>

#include "platform/layout.h"

namespace kemo {

namespace {

constexpr uint8_t SIG_MORE = 'M';
constexpr uint8_t SIG_LAST = 'Z';
constexpr uint16_t FIRST = layout::ARENA_FIRST_SEG;
constexpr uint16_t END = layout::ARENA_END_SEG;

// A failure that still carries a value, by which allocate() and resize() report the size that
// would have fitted.
Result<uint16_t> fail_with(uint16_t error, uint16_t value) { return Result<uint16_t>{Status::failure(error), value}; }

}  // namespace

MemoryBlocks::MemoryBlocks(Memory& mem) : mem_(mem) { reset(); }

// The control block itself takes one paragraph, hence the - 1. With an arena from 1000h to A000h
// the size would be 8FFFh, and 1000h + 1 + 8FFFh ends exactly at A000h, as walk() demands.
void MemoryBlocks::reset() { write(Mcb{FIRST, true, 0, uint16_t(END - FIRST - 1)}); }

void MemoryBlocks::write(const Mcb& mcb) {
    const FarPtr at(mcb.mcb_seg, 0);
    mem_.write8(at, mcb.last ? SIG_LAST : SIG_MORE);
    mem_.write16(at + 1, mcb.owner);
    mem_.write16(at + 3, mcb.size);
}

// The chain is sound only if each control block has a valid signature, starts below END, and the
// last one ends exactly at END. On false, out may hold the part read so far.
bool MemoryBlocks::walk(std::vector<Mcb>& out) const {
    out.clear();
    uint32_t seg = FIRST;
    while (true) {
        if (seg >= END) return false;
        const FarPtr at(uint16_t(seg), 0);
        const uint8_t sig = mem_.read8(at);
        if (sig != SIG_MORE && sig != SIG_LAST) return false;
        Mcb mcb{uint16_t(seg), sig == SIG_LAST, mem_.read16(at + 1), mem_.read16(at + 3)};
        // Kept in 32 bits so that a corrupt size can't wrap: 9000h + 1 + FFFFh is 19000h and is
        // refused, where 16 bits would lead back to 9000h and loop forever.
        const uint32_t next = seg + 1 + mcb.size;
        out.push_back(mcb);
        if (mcb.last) return next == END;
        seg = next;
    }
}

void MemoryBlocks::merge_free(std::vector<Mcb>& chain) {
    std::vector<Mcb> merged;
    for (const Mcb& mcb : chain) {
        if (!merged.empty() && merged.back().owner == 0 && mcb.owner == 0) {
            Mcb& prev = merged.back();
            // The absorbed control block becomes usable space: free blocks of 10 and 5 paragraphs
            // join into 10 + 1 + 5 = 16. Only the first control block is rewritten, and the sum
            // stays within the arena that walk() has checked.
            prev.size = uint16_t(prev.size + 1 + mcb.size);
            prev.last = mcb.last;
            write(prev);
        } else {
            merged.push_back(mcb);
        }
    }
    chain.swap(merged);
}

// Expects a chain that merge_free() has already joined; otherwise neighbours would count
// separately.
uint16_t MemoryBlocks::largest(const std::vector<Mcb>& chain) {
    uint16_t best = 0;
    for (const Mcb& mcb : chain)
        if (mcb.owner == 0) best = std::max(best, mcb.size);
    return best;
}

Result<uint16_t> MemoryBlocks::allocate(uint16_t paragraphs, uint16_t owner) {
    std::vector<Mcb> chain;
    if (!walk(chain)) return fail_with(DOS_MCB_DESTROYED, 0);
    merge_free(chain);
    for (Mcb& mcb : chain) {
        if (mcb.owner != 0 || mcb.size < paragraphs) continue;
        if (mcb.size > paragraphs) {
            // Split: the rest becomes a free block of its own.
            write(Mcb{uint16_t(mcb.mcb_seg + 1 + paragraphs), mcb.last, 0, uint16_t(mcb.size - paragraphs - 1)});
            mcb.last = false;
            mcb.size = paragraphs;
        }
        mcb.owner = owner;
        write(mcb);
        return Result<uint16_t>::success(uint16_t(mcb.mcb_seg + 1));
    }
    return fail_with(DOS_INSUFFICIENT_MEMORY, largest(chain));
}

Status MemoryBlocks::release(uint16_t seg) {
    std::vector<Mcb> chain;
    if (!walk(chain)) return Status::failure(DOS_MCB_DESTROYED);
    for (Mcb& mcb : chain) {
        // Only the exact first segment of a block matches; an address inside it is refused.
        // Freeing a block that is already free succeeds.
        if (mcb.mcb_seg + 1 != seg) continue;
        mcb.owner = 0;
        write(mcb);
        return Status::success();
    }
    return Status::failure(DOS_INVALID_BLOCK);
}

Result<uint16_t> MemoryBlocks::resize(uint16_t seg, uint16_t paragraphs) {
    std::vector<Mcb> chain;
    if (!walk(chain)) return fail_with(DOS_MCB_DESTROYED, 0);
    auto it = std::find_if(chain.begin(), chain.end(), [seg](const Mcb& m) { return m.mcb_seg + 1 == seg; });
    if (it == chain.end()) return fail_with(DOS_INVALID_BLOCK, 0);

    // What the block could reach: itself and the free blocks right after it.
    uint32_t reach = it->size;
    auto end = it + 1;
    bool last = it->last;
    for (; end != chain.end() && end->owner == 0; ++end) {
        reach += 1 + end->size;
        last = end->last;
    }
    // Nothing has been written up to here, so each failure leaves the chain as it was.
    if (paragraphs > reach) return fail_with(DOS_INSUFFICIENT_MEMORY, uint16_t(std::min<uint32_t>(reach, 0xFFFF)));

    Mcb block = *it;
    // Free blocks behind are taken in even when shrinking, so the remainder is one free block.
    // With 20 paragraphs and a free 10 behind, reach is 31: a resize to 25 leaves 5 free, a resize
    // to 8 leaves 22.
    if (paragraphs > block.size || end != it + 1) {
        // Take in the free blocks behind it first, then cut back.
        block.size = uint16_t(reach);
        block.last = last;
    }
    if (block.size > paragraphs) {
        write(Mcb{uint16_t(block.mcb_seg + 1 + paragraphs), block.last, 0, uint16_t(block.size - paragraphs - 1)});
        block.last = false;
        block.size = paragraphs;
    }
    write(block);
    return Result<uint16_t>::success(paragraphs);
}

void MemoryBlocks::release_owned_by(uint16_t owner) {
    std::vector<Mcb> chain;
    if (!walk(chain)) return;
    for (Mcb& mcb : chain) {
        // A program usually owns several blocks, at least its environment and its PSP block, so
        // the search goes on after a match.
        if (mcb.owner != owner) continue;
        mcb.owner = 0;
        write(mcb);
    }
}

Status MemoryBlocks::set_owner(uint16_t seg, uint16_t owner) {
    std::vector<Mcb> chain;
    if (!walk(chain)) return Status::failure(DOS_MCB_DESTROYED);
    for (Mcb& mcb : chain) {
        if (mcb.mcb_seg + 1 != seg) continue;
        mcb.owner = owner;
        write(mcb);
        return Status::success();
    }
    return Status::failure(DOS_INVALID_BLOCK);
}

Result<std::vector<MemoryBlocks::Block>> MemoryBlocks::blocks() const {
    using R = Result<std::vector<Block>>;
    std::vector<Mcb> chain;
    if (!walk(chain)) return R::failure(DOS_MCB_DESTROYED);
    std::vector<Block> out;
    for (const Mcb& mcb : chain) out.push_back(Block{uint16_t(mcb.mcb_seg + 1), mcb.size, mcb.owner});
    return R::success(out);
}

Result<MemoryBlocks::Block> MemoryBlocks::block(uint16_t seg) const {
    using R = Result<Block>;
    Result<std::vector<Block>> all = blocks();
    if (!all) return R::failure(all.status.code);
    for (const Block& b : all.value)
        if (b.seg == seg) return R::success(b);
    return R::failure(DOS_INVALID_BLOCK);
}

uint16_t MemoryBlocks::largest_free() const {
    std::vector<Mcb> chain;
    if (!walk(chain)) return 0;
    // Neighbouring free blocks count as one, as the next allocation merges them.
    uint32_t best = 0, run = 0;
    bool in_run = false;
    for (const Mcb& mcb : chain) {
        if (mcb.owner != 0) {
            in_run = false;
            continue;
        }
        // The extra 1 is the control block that merging would free. This method is const and can
        // only count what merge_free() would achieve.
        run = in_run ? run + 1 + mcb.size : mcb.size;
        in_run = true;
        best = std::max(best, run);
    }
    return uint16_t(std::min<uint32_t>(best, 0xFFFF));
}

}  // namespace kemo
