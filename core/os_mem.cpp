// Fixed-size memory partitions.
//
// A partition hands out blocks of one size from a region the application
// provides. Its free blocks form a last-in, first-out list threaded through
// their own first word, so a get or a put is one pop or one push and needs
// no bookkeeping memory of its own. Partitions are never deleted.

#include "os_internal.h"

#if OS_CFG_MEM_EN  // the whole family is left out otherwise

#include <stdint.h>

namespace {

// Every free block holds a link in its first word, so a block must have room
// for one pointer and start where a pointer may be stored.
constexpr INT32U OS_MEM_LINK_SIZE = sizeof(void *);

BOOLEAN OS_MemBlkValid(const OS_MEM *pmem, const void *pblk);

}  // namespace

OS_MEM *OSMemCreate(void *addr, INT32U nblks, INT32U blksize, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    // A region that breaks these limits would have its links written at
    // misaligned addresses, into overlapping blocks or through null; refuse
    // it before a control block is taken.
    if ((addr == nullptr) || ((reinterpret_cast<uintptr_t>(addr) % OS_MEM_LINK_SIZE) != 0u)) {
        *err = OS_MEM_INVALID_ADDR;
        return nullptr;
    }
    if (nblks == 0u) {
        *err = OS_MEM_INVALID_BLKS;
        return nullptr;
    }
    if ((blksize < OS_MEM_LINK_SIZE) || ((blksize % OS_MEM_LINK_SIZE) != 0u)) {
        *err = OS_MEM_INVALID_SIZE;
        return nullptr;
    }

    OS_ENTER_CRITICAL();
    OS_MEM *pmem = OSMemFreeList;
    if (OSMemFreeList != nullptr) {
        OSMemFreeList = static_cast<OS_MEM *>(OSMemFreeList->OSMemFreeList);
    }
    OS_EXIT_CRITICAL();
    if (pmem == nullptr) {
        *err = OS_MEM_INVALID_PART;
        return nullptr;
    }

    // The control block is ours alone until we return it: thread the blocks
    // without holding off interrupts.
    INT8U *pblk = static_cast<INT8U *>(addr);
    for (INT32U i = 0u; i < (nblks - 1u); i++) {
        INT8U *pblk_next = pblk + blksize;
        *reinterpret_cast<void **>(pblk) = pblk_next;
        pblk = pblk_next;
    }
    *reinterpret_cast<void **>(pblk) = nullptr;

    pmem->OSMemAddr     = addr;
    pmem->OSMemFreeList = addr;
    pmem->OSMemNFree    = nblks;
    pmem->OSMemNBlks    = nblks;
    pmem->OSMemBlkSize  = blksize;
    *err = OS_NO_ERR;
    return pmem;
}

OS_HOT void *OSMemGet(OS_MEM *pmem, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    if (pmem->OSMemNFree > 0u) {
        void *pblk          = pmem->OSMemFreeList;
        pmem->OSMemFreeList = *static_cast<void **>(pblk);
        pmem->OSMemNFree--;
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
        return pblk;
    }
    OS_EXIT_CRITICAL();
    *err = OS_MEM_NO_FREE_BLKS;
    return nullptr;
}

OS_HOT INT8U OSMemPut(OS_MEM *pmem, void *pblk)
{
    OS_CPU_SR cpu_sr = 0;

    // A block from elsewhere, or a pointer into the middle of a block, would
    // become a link through which a later get hands out memory that the
    // partition does not own. The region's bounds never change after
    // creation: the check needs no critical section.
    const BOOLEAN valid = OS_MemBlkValid(pmem, pblk);
    OS_ENTER_CRITICAL();
    // A full partition takes nothing back, whatever the block: "full" is the
    // first answer.
    if (pmem->OSMemNFree >= pmem->OSMemNBlks) {
        OS_EXIT_CRITICAL();
        return OS_MEM_FULL;
    }
    if (valid == OS_FALSE) {
        OS_EXIT_CRITICAL();
        return OS_MEM_INVALID_PBLK;
    }
#if OS_CFG_MEM_CHECK_FREE
    // A block already free would be linked twice and handed out twice.
    for (void *pfree = pmem->OSMemFreeList; pfree != nullptr; pfree = *static_cast<void **>(pfree)) {
        if (pfree == pblk) {
            OS_EXIT_CRITICAL();
            return OS_MEM_INVALID_PBLK;
        }
    }
#endif
    *static_cast<void **>(pblk) = pmem->OSMemFreeList;
    pmem->OSMemFreeList         = pblk;
    pmem->OSMemNFree++;
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

INT8U OSMemQuery(OS_MEM *pmem, OS_MEM_DATA *p_mem_data)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    p_mem_data->OSAddr     = pmem->OSMemAddr;
    p_mem_data->OSFreeList = pmem->OSMemFreeList;
    p_mem_data->OSBlkSize  = pmem->OSMemBlkSize;
    p_mem_data->OSNBlks    = pmem->OSMemNBlks;
    p_mem_data->OSNFree    = pmem->OSMemNFree;
    OS_EXIT_CRITICAL();
    p_mem_data->OSNUsed = p_mem_data->OSNBlks - p_mem_data->OSNFree;
    return OS_NO_ERR;
}

INT8U OSMemNameGet(OS_MEM *pmem, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    const INT8U len = OS_StrCopy(pname, pmem->OSMemName);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return len;
}

void OSMemNameSet(OS_MEM *pmem, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    if (OS_StrLen(pname) > (OS_NAME_SIZE - 1u)) {
        OS_EXIT_CRITICAL();
        *err = OS_MEM_NAME_TOO_LONG;
        return;
    }
    (void)OS_StrCopy(pmem->OSMemName, pname);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

void OS_MemInit(void)
{
    OS_MemClr(reinterpret_cast<INT8U *>(&OSMemTbl[0]), sizeof(OSMemTbl));
    for (INT16U i = 0u; i < OS_N_MEM_PARTS; i++) {
        OS_MEM *pmem        = &OSMemTbl[i];
        pmem->OSMemFreeList = (i < (OS_N_MEM_PARTS - 1u)) ? &OSMemTbl[i + 1u] : nullptr;
        pmem->OSMemName[0]  = '?';
        pmem->OSMemName[1]  = OS_ASCII_NUL;
    }
    OSMemFreeList = &OSMemTbl[0];
}

namespace {

// A block may come back only if it starts on a block boundary inside the
// partition's region. Works by division, so a region that reaches the top of
// the address space cannot make the bound wrap.
OS_HOT BOOLEAN OS_MemBlkValid(const OS_MEM *pmem, const void *pblk)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(pmem->OSMemAddr);
    const uintptr_t blk  = reinterpret_cast<uintptr_t>(pblk);
    if (blk < base) {
        return OS_FALSE;
    }
    const uintptr_t offset = blk - base;
    if ((offset % pmem->OSMemBlkSize) != 0u) {
        return OS_FALSE;
    }
    if ((offset / pmem->OSMemBlkSize) >= pmem->OSMemNBlks) {
        return OS_FALSE;
    }
    return OS_TRUE;
}

}  // namespace

#endif  // OS_CFG_MEM_EN
