// Memory partitions built with OS_CFG_MEM_CHECK_FREE 1 (config/
// mem_check_free_config.h): a put walks the free list and refuses a block
// that is already free, so no two gets hand out the same block.

#include "kernel_fixture.h"

namespace {

static_assert(OS_CFG_MEM_CHECK_FREE == 1, "this test needs the kernel built with the check");

using MemCheckFreeTest = KernelTest;

TEST_F(MemCheckFreeTest, PutRefusesABlockThatIsAlreadyFree)
{
    alignas(void *) INT8U region[4u * 2u * sizeof(void *)] = {};
    INT8U   err  = 0xFFu;
    OS_MEM *pmem = OSMemCreate(region, 4u, 2u * sizeof(void *), &err);
    void   *a    = OSMemGet(pmem, &err);
    void   *b    = OSMemGet(pmem, &err);
    EXPECT_EQ(OSMemPut(pmem, a), OS_NO_ERR);
    EXPECT_EQ(OSMemPut(pmem, a), OS_MEM_INVALID_PBLK) << "a is free already";
    EXPECT_EQ(OSMemPut(pmem, region + 3u * 2u * sizeof(void *)), OS_MEM_INVALID_PBLK)
        << "never handed out";
    EXPECT_EQ(pmem->OSMemNFree, 3u);
    EXPECT_EQ(OSMemGet(pmem, &err), a);
    EXPECT_NE(OSMemGet(pmem, &err), a);
    EXPECT_EQ(OSMemPut(pmem, b), OS_NO_ERR);
}

}  // namespace
