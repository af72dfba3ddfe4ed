// DOS memory blocks over the arena of the modelled PC. Each block is preceded
// by a one-paragraph control block in memory, as in DOS: a signature byte
// ('M', or 'Z' for the last block), the owner's PSP segment (0 = free) and
// the size in paragraphs. A chain that a program has overwritten is found
// out and reported as error 7, as DOS does.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.h"
#include "platform/types.h"

namespace kemo {

class MemoryBlocks {
public:
    // Owner of blocks taken while no program is current: DOS itself.
    static constexpr uint16_t SYSTEM_OWNER = 0x0008;

    struct Block {
        uint16_t seg = 0;         // first paragraph of the block (the control block is just below)
        uint16_t paragraphs = 0;
        uint16_t owner = 0;       // 0 = free
        bool operator==(const Block&) const = default;
    };

    explicit MemoryBlocks(Memory& mem);

    // One free block over the whole arena.
    void reset();

    // 48h, first fit. Fails with 8 and the largest free block as value, or
    // with 7 when the chain is broken.
    Result<uint16_t> allocate(uint16_t paragraphs, uint16_t owner);
    // 49h. Fails with 9 when seg is not a block, 7 when the chain is broken.
    Status release(uint16_t seg);
    // 4Ah. Grows into free blocks that follow. Fails with 8 and the largest
    // size the block could have as value, 9 or 7; the block is unchanged then.
    Result<uint16_t> resize(uint16_t seg, uint16_t paragraphs);

    // Frees every block of a program (its end).
    void release_owned_by(uint16_t owner);
    Status set_owner(uint16_t seg, uint16_t owner);

    // The blocks in address order (free neighbours not yet merged are listed
    // separately), or 7 when the chain is broken.
    Result<std::vector<Block>> blocks() const;
    Result<Block> block(uint16_t seg) const;
    uint16_t largest_free() const;

private:
    struct Mcb {
        uint16_t mcb_seg;
        bool last;
        uint16_t owner;
        uint16_t size;
    };
    // Walks the chain; false when it is broken.
    bool walk(std::vector<Mcb>& out) const;
    void write(const Mcb& mcb);
    // Merges runs of free blocks, as DOS does on its walks.
    void merge_free(std::vector<Mcb>& chain);
    static uint16_t largest(const std::vector<Mcb>& chain);

    Memory& mem_;
};

}  // namespace kemo
