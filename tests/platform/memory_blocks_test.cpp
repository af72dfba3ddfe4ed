/*
 * Checks the DOS memory arena by allocating, resizing and releasing through DOS requests, then
 * looking at the resulting blocks in the kernel directly. Sizes and segments count 16-byte
 * paragraphs, and each block is preceded by a one-paragraph control block, which explains the
 * extra 1 in most of the sums.
 */
#include <gtest/gtest.h>

#include "platform/dos/kernel.h"
#include "platform/layout.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// The largest single request an untouched arena can meet: one paragraph goes to the control block.
constexpr uint16_t WHOLE_ARENA = layout::ARENA_END_SEG - layout::ARENA_FIRST_SEG - 1;

class MemoryRequests : public ::testing::Test {
protected:
    MemoryBlocks& blocks() { return sim.dos().memory; }
    // Expects the segment allocate returned, not that of the control block before it; the status
    // is not checked.
    uint16_t size_of(uint16_t seg) { return blocks().block(seg).value.paragraphs; }

    SimPc sim;
    Dos dos = sim.api();
};

TEST_F(MemoryRequests, AllocateIsFirstFitAndReleasedNeighboursMerge) {
    const uint16_t a = dos.allocate(0x100).value;
    const uint16_t b = dos.allocate(0x200).value;
    const uint16_t c = dos.allocate(0x10).value;
    EXPECT_EQ(a, layout::ARENA_FIRST_SEG + 1);
    EXPECT_EQ(b, a + 0x101);
    EXPECT_EQ(c, b + 0x201);
    EXPECT_EQ(blocks().block(a).value.owner, MemoryBlocks::SYSTEM_OWNER);

    ASSERT_TRUE(dos.release(a));
    EXPECT_EQ(dos.allocate(0x80).value, a);  // the first hole that fits
    // The 0x80 request split the hole into 0x80, a control block and 0x7F. Releasing must join
    // these again, or the 0x301 below would not fit at a.
    ASSERT_TRUE(dos.release(a));
    ASSERT_TRUE(dos.release(b));
    EXPECT_EQ(dos.allocate(0x301).value, a);  // both holes and the control block between
}

TEST_F(MemoryRequests, TooLargeFailsWithEightAndTheLargestFreeBlock) {
    ASSERT_TRUE(dos.allocate(0x1000));
    const Result<uint16_t> r = dos.allocate(0xFFFF);
    EXPECT_EQ(r.status, Status::failure(DOS_INSUFFICIENT_MEMORY));
    // A failed request carries the largest free size as its value: the first block took 0x1000 and
    // its control block 1.
    EXPECT_EQ(r.value, WHOLE_ARENA - 0x1001);
    EXPECT_TRUE(dos.allocate(r.value));  // exactly the largest fits
    EXPECT_EQ(dos.allocate(1).value, 0);
}

TEST_F(MemoryRequests, ASegmentThatIsNoBlockFailsWithNine) {
    const uint16_t a = dos.allocate(0x40).value;
    EXPECT_EQ(dos.release(a + 1), Status::failure(DOS_INVALID_BLOCK));
    EXPECT_EQ(dos.resize(0x3000, 4).status, Status::failure(DOS_INVALID_BLOCK));
    EXPECT_TRUE(dos.release(a));
}

TEST_F(MemoryRequests, AnOverwrittenControlBlockFailsWithSeven) {
    const uint16_t a = dos.allocate(0x40).value;
    sim.machine.mem.write8(FarPtr(uint16_t(a - 1), 0), 'X');
    // The damaged block is the first in the arena, so even a request that does not name it fails.
    EXPECT_EQ(dos.allocate(1).status, Status::failure(DOS_MCB_DESTROYED));
    EXPECT_EQ(dos.release(a), Status::failure(DOS_MCB_DESTROYED));
    EXPECT_EQ(dos.resize(a, 1).status, Status::failure(DOS_MCB_DESTROYED));
}

TEST_F(MemoryRequests, ResizeShrinksGrowsIntoFreeSpaceAndReportsTheMostItCouldHave) {
    const uint16_t a = dos.allocate(0x100).value;
    const uint16_t b = dos.allocate(0x100).value;
    const uint16_t c = dos.allocate(0x100).value;

    ASSERT_TRUE(dos.resize(a, 0x40));
    EXPECT_EQ(size_of(a), 0x40);
    // Shrinking from 0x100 to 0x40 frees 0xC0 paragraphs, one of them for the new control block,
    // so 0xBF fit at a + 0x40 + 1.
    EXPECT_EQ(dos.allocate(0xBF).value, a + 0x41);  // the freed tail is a block of its own
    ASSERT_TRUE(dos.release(a + 0x41));

    ASSERT_TRUE(dos.release(b));
    // 0x40, then 1 + 0xBF for the tail, then 1 + 0x100 for b, make 0x201.
    ASSERT_TRUE(dos.resize(a, 0x201));  // takes in the hole and b
    EXPECT_EQ(size_of(a), 0x201);

    const Result<uint16_t> too_big = dos.resize(a, 0x202);
    EXPECT_EQ(too_big.status, Status::failure(DOS_INSUFFICIENT_MEMORY));
    EXPECT_EQ(too_big.value, 0x201);  // c is in the way
    EXPECT_EQ(size_of(a), 0x201);
    EXPECT_EQ(size_of(c), 0x100);
}

TEST_F(MemoryRequests, AProgramsBlocksAreReleasedTogether) {
    // Calls the kernel because its allocate takes an owner. The owners are plain numbers here,
    // with no program behind them; owner 0 marks a block as free.
    const uint16_t a = blocks().allocate(0x10, 0x4000).value;
    const uint16_t b = blocks().allocate(0x10, 0x5000).value;
    const uint16_t c = blocks().allocate(0x10, 0x4000).value;
    blocks().release_owned_by(0x4000);
    EXPECT_EQ(blocks().block(a).value.owner, 0);
    EXPECT_EQ(blocks().block(b).value.owner, 0x5000);
    EXPECT_EQ(blocks().block(c).value.owner, 0);
}

}  // namespace
}  // namespace kemo
