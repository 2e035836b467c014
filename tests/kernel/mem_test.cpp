// Fixed-size memory partitions: the free list threaded through the blocks,
// get and put in constant time, the pool of control blocks, names, and the
// refusal of regions and blocks that would corrupt a partition.

#include <cstdint>
#include <cstring>

#include "kernel_fixture.h"

namespace {

// Sizes are built from the host's pointer width because each free block stores a pointer.
constexpr INT32U kPtr = sizeof(void *);

class MemTest : public KernelTest {
protected:
    // Two pointers per block, so that Blk(i) + kPtr is pointer-aligned yet inside a block.
    static constexpr INT32U kBlkSize = 2u * kPtr;
    static constexpr INT32U kNBlks   = 4u;

    // Aligned for pointers because the free list keeps its links in the blocks, and OSMemCreate
    // refuses a misaligned region.
    alignas(void *) INT8U region_[kNBlks * kBlkSize] = {};

    INT8U *Blk(INT32U i) { return &region_[i * kBlkSize]; }

    static OS_MEM_DATA Query(OS_MEM *pmem)
    {
        OS_MEM_DATA data{};
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(OSMemQuery(pmem, &data), OS_NO_ERR);
        return data;
    }
};

TEST_F(MemTest, OneBlockPartitionHandsOutItsBlockOnce)
{
    INT8U   err  = 0xFFu;
    OS_MEM *pmem = OSMemCreate(region_, 1u, kBlkSize, &err);
    ASSERT_NE(pmem, nullptr);
    EXPECT_EQ(err, OS_NO_ERR);
    // Checked before the first get: the only block ends the list, so its link is null.
    EXPECT_EQ(*reinterpret_cast<void **>(region_), nullptr);
    EXPECT_EQ(OSMemGet(pmem, &err), region_);
    EXPECT_EQ(err, OS_NO_ERR);
    EXPECT_EQ(OSMemGet(pmem, &err), nullptr);
    EXPECT_EQ(err, OS_MEM_NO_FREE_BLKS);
}

TEST_F(MemTest, BlocksComeInAddressOrderAndTheLastPutComesBackFirst)
{
    INT8U   err  = 0xFFu;
    OS_MEM *pmem = OSMemCreate(region_, kNBlks, kBlkSize, &err);
    const OS_MEM_DATA fresh = Query(pmem);
    EXPECT_EQ(fresh.OSAddr, region_);
    EXPECT_EQ(fresh.OSFreeList, region_);
    EXPECT_EQ(fresh.OSBlkSize, kBlkSize);
    EXPECT_EQ(fresh.OSNBlks, kNBlks);
    EXPECT_EQ(fresh.OSNFree, kNBlks);
    EXPECT_EQ(fresh.OSNUsed, 0u);

    for (INT32U i = 0u; i < 3u; i++) {
        EXPECT_EQ(OSMemGet(pmem, &err), Blk(i)) << "block " << i;
    }
    // Block 3 is still free. Putting 1 and then 0 makes the list 0, 1, 3, which is the order of
    // the next three gets.
    EXPECT_EQ(OSMemPut(pmem, Blk(1)), OS_NO_ERR);
    EXPECT_EQ(OSMemPut(pmem, Blk(0)), OS_NO_ERR);
    EXPECT_EQ(OSMemGet(pmem, &err), Blk(0));
    EXPECT_EQ(OSMemGet(pmem, &err), Blk(1));
    EXPECT_EQ(OSMemGet(pmem, &err), Blk(3));
    const OS_MEM_DATA empty = Query(pmem);
    EXPECT_EQ(empty.OSNFree, 0u);
    EXPECT_EQ(empty.OSNUsed, kNBlks);
    EXPECT_EQ(empty.OSFreeList, nullptr);
}

// "Full" is the first answer: a full partition takes nothing back, whether
// the block is its own, off a boundary or from elsewhere.
TEST_F(MemTest, PutIntoAPartitionWithEveryBlockFreeReportsFull)
{
    INT8U   err  = 0xFFu;
    OS_MEM *pmem = OSMemCreate(region_, kNBlks, kBlkSize, &err);
    alignas(void *) INT8U elsewhere[kBlkSize];
    EXPECT_EQ(OSMemPut(pmem, Blk(2)), OS_MEM_FULL);
    EXPECT_EQ(OSMemPut(pmem, Blk(1) + kPtr), OS_MEM_FULL) << "off a block boundary";
    EXPECT_EQ(OSMemPut(pmem, elsewhere), OS_MEM_FULL) << "a block from elsewhere";
    const OS_MEM_DATA after = Query(pmem);
    EXPECT_EQ(after.OSNFree, kNBlks);
    EXPECT_EQ(after.OSFreeList, region_);
    // Block 2 still links to block 3, so the refused put did not write its link.
    EXPECT_EQ(*reinterpret_cast<void **>(Blk(2)), Blk(3));
}

TEST_F(MemTest, CreateRefusesARegionItCouldNotThreadAndTakesNoControlBlock)
{
    struct Case {
        const char *name;
        void       *addr;
        INT32U      nblks, blksize;
        INT8U       err;
    };
    // Each row breaks one rule and keeps the others, so the error code points to that rule. With
    // 8-byte pointers the refused block sizes are 4, 0 and 9.
    const Case cases[] = {
        {"null address", nullptr, kNBlks, kBlkSize, OS_MEM_INVALID_ADDR},
        {"misaligned address", region_ + 1, 2u, kBlkSize, OS_MEM_INVALID_ADDR},
        {"no blocks", region_, 0u, kBlkSize, OS_MEM_INVALID_BLKS},
        {"block smaller than a pointer", region_, kNBlks, kPtr / 2u, OS_MEM_INVALID_SIZE},
        {"block of size 0", region_, kNBlks, 0u, OS_MEM_INVALID_SIZE},
        {"block not a multiple of a pointer", region_, 2u, kPtr + 1u, OS_MEM_INVALID_SIZE},
    };
    // The head of the list of free control blocks must not move, or a refused create would have
    // used one up.
    OS_MEM *const free_before = OSMemFreeList;
    // A known pattern makes a stray link written into the region visible.
    std::memset(region_, 0xA5, sizeof(region_));
    for (const Case &c : cases) {
        INT8U err = 0xFFu;
        EXPECT_EQ(OSMemCreate(c.addr, c.nblks, c.blksize, &err), nullptr) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
    EXPECT_EQ(OSMemFreeList, free_before);
    for (INT8U byte : region_) {
        ASSERT_EQ(byte, 0xA5u) << "the region was written";
    }
}

TEST_F(MemTest, PutRefusesABlockThatIsNotOneOfThePartitionsBlocks)
{
    INT8U   err   = 0xFFu;
    OS_MEM *pmem  = OSMemCreate(region_, kNBlks, kBlkSize, &err);
    alignas(void *) INT8U other_region[2u * kBlkSize];
    OS_MEM *other = OSMemCreate(other_region, 2u, kBlkSize, &err);
    ASSERT_NE(other, nullptr);
    // Every block must be out first: a full partition answers OS_MEM_FULL whatever the address.
    for (INT32U i = 0u; i < kNBlks; i++) {
        (void)OSMemGet(pmem, &err);
    }
    struct Case {
        const char *name;
        void       *pblk;
    };
    // The addresses cover both ends of the region and the block boundaries. The one below is
    // computed as an integer, because pointer arithmetic to before the array is undefined.
    const Case cases[] = {
        {"below the region",
         reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(region_) - kBlkSize)},
        {"just past the region", region_ + kNBlks * kBlkSize},
        {"inside a block", Blk(1) + kPtr},
        {"one byte into the region", region_ + 1},
        {"a block of another partition", OSMemGet(other, &err)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OSMemPut(pmem, c.pblk), OS_MEM_INVALID_PBLK) << c.name;
    }
    const OS_MEM_DATA after = Query(pmem);
    EXPECT_EQ(after.OSNFree, 0u);
    EXPECT_EQ(after.OSFreeList, nullptr);
    EXPECT_EQ(OSMemPut(pmem, Blk(kNBlks - 1u)), OS_NO_ERR);  // its own last block still fits
}

// Without OS_CFG_MEM_CHECK_FREE (the default) a put does not walk the free
// list: a block put twice is taken twice, and the next two gets hand it out
// to two owners. mem_check_free_test.cpp shows the option refusing it.
TEST_F(MemTest, ByDefaultABlockPutTwiceIsAcceptedTwice)
{
    INT8U   err  = 0xFFu;
    OS_MEM *pmem = OSMemCreate(region_, kNBlks, kBlkSize, &err);
    // Two blocks go out so that both puts fit: the free count goes from 2 to 3 to 4. With a single
    // block out, the second put would meet a full partition and get OS_MEM_FULL.
    void   *a    = OSMemGet(pmem, &err);
    (void)OSMemGet(pmem, &err);
    EXPECT_EQ(OSMemPut(pmem, a), OS_NO_ERR);
    EXPECT_EQ(OSMemPut(pmem, a), OS_NO_ERR);
    // The second put made the block's link point to itself, so both of these gets return it.
    EXPECT_EQ(OSMemGet(pmem, &err), a);
    EXPECT_EQ(OSMemGet(pmem, &err), a);
}

TEST_F(MemTest, CreateFailsOnceEveryControlBlockIsTaken)
{
    INT8U err = 0xFFu;
    for (INT8U i = 0u; i < OS_N_MEM_PARTS; i++) {
        // The partitions can share one region because no block is taken from them; the test uses
        // up just the control blocks.
        ASSERT_NE(OSMemCreate(region_, kNBlks, kBlkSize, &err), nullptr) << "partition " << int(i);
    }
    EXPECT_EQ(OSMemCreate(region_, kNBlks, kBlkSize, &err), nullptr);
    EXPECT_EQ(err, OS_MEM_INVALID_PART);
}

}  // namespace
