// The stress runs' structural checks of the kernel's state, shared by the
// host stress (stress.cpp) and the stress firmware on the board
// (tests/system/images/stress_image.cpp): freestanding, no allocation. Each
// returns nullptr when the rule holds, else what is wrong.
#ifndef TORVANEX_TESTS_KERNEL_CHECKS_H
#define TORVANEX_TESTS_KERNEL_CHECKS_H

#include "torvanex.h"

namespace torvanex::checks {

inline bool Ready(INT8U prio) { return (OSRdyTbl[prio >> 3u] & (1u << (prio & 7u))) != 0u; }

inline OS_TCB *TaskAt(INT8U prio)
{
    OS_TCB *t = OSTCBPrioTbl[prio];
    return (t == OS_TCB_PLACEHOLDER) ? nullptr : t;
}

inline bool InWaitList(const OS_EVENT *e, INT8U prio)
{
    return (e->OSEventTbl[prio >> 3u] & (1u << (prio & 7u))) != 0u;
}

inline bool InFlagList(const OS_FLAG_GRP *grp, const OS_TCB *t)
{
    for (auto *n = static_cast<const OS_FLAG_NODE *>(grp->OSFlagWaitList); n != nullptr;
         n = static_cast<const OS_FLAG_NODE *>(n->OSFlagNodeNext)) {
        if (n->OSFlagNodeTCB == t) return true;
    }
    return false;
}

// The ready table and its group agree; a task is ready exactly when it is
// neither suspended, waiting nor delayed; a waiting task is in its object's
// wait list; the running task is the highest ready one unless the scheduler
// is locked or an interrupt is being served. `bad_prio` names the task.
inline const char *CheckTasks(const OS_FLAG_GRP *flags, INT8U &bad_prio)
{
    bad_prio = 0xFFu;
    for (INT8U y = 0u; y < OS_RDY_TBL_SIZE; ++y) {
        if (((OSRdyGrp >> y) & 1u) != (OSRdyTbl[y] != 0u ? 1u : 0u)) return "ready group and table disagree";
    }
    INT8U highest = 0xFFu;
    for (INT8U p = 0u; p <= OS_LOWEST_PRIO; ++p) {
        bad_prio     = p;
        const OS_TCB *t = TaskAt(p);
        if (t == nullptr) {
            if (Ready(p)) return "a priority without a task is ready";
            continue;
        }
        if (t->OSTCBPrio != p) return "a task's priority is not its place in the priority table";
        const bool should = (t->OSTCBStat & (OS_STAT_SUSPEND | OS_STAT_PEND_ANY)) == 0u && t->OSTCBDly == 0u;
        // OSTaskDel opens a window to interrupts with the scheduler locked,
        // its task off the ready table but still in the priority table: an
        // interrupt in a locked section skips the rule for a task off the
        // table.
        const bool deleting = OSIntNesting > 0u && OSLockNesting > 0u && !Ready(p);
        if (Ready(p) != should && !deleting)
            return should ? "a task that should be ready is not" : "a task is ready but waits, sleeps or is suspended";
        if (should && highest == 0xFFu) highest = p;
        if ((t->OSTCBStat & (OS_STAT_SEM | OS_STAT_Q)) != 0u) {
            const OS_EVENT *e    = t->OSTCBEventPtr;
            const INT8U     want = ((t->OSTCBStat & OS_STAT_SEM) != 0u) ? OS_EVENT_TYPE_SEM : OS_EVENT_TYPE_Q;
            if (e == nullptr || e->OSEventType != want || !InWaitList(e, p))
                return "a task waits but is not in its object's wait list";
        }
        if (flags != nullptr && (t->OSTCBStat & OS_STAT_FLAG) != 0u && !InFlagList(flags, t))
            return "a task waits for flags but is not in the group's wait list";
    }
    bad_prio = OSTCBCur->OSTCBPrio;
    if (OSIntNesting == 0u && OSLockNesting == 0u && OSTCBCur->OSTCBPrio != highest)
        return "the running task is not the highest ready one";
    bad_prio = 0xFFu;
    return nullptr;
}

// Every task in the object's wait list links the object and waits for it, or
// timed out and has not yet run; an object with a count or queued messages
// has no waiter.
inline const char *CheckEvent(const OS_EVENT *e, INT8U &bad_prio)
{
    bad_prio = 0xFFu;
    for (INT8U y = 0u; y < OS_EVENT_TBL_SIZE; ++y) {
        if (((e->OSEventGrp >> y) & 1u) != (e->OSEventTbl[y] != 0u ? 1u : 0u)) return "wait group and table disagree";
    }
    const INT8U bit = (e->OSEventType == OS_EVENT_TYPE_SEM) ? OS_STAT_SEM : OS_STAT_Q;
    for (INT8U p = 0u; p <= OS_LOWEST_PRIO; ++p) {
        if (!InWaitList(e, p)) continue;
        bad_prio        = p;
        const OS_TCB *t = TaskAt(p);
        if (t == nullptr) return "a priority without a task waits";
        if (t->OSTCBEventPtr != e) return "a task in the wait list links another object";
        if ((t->OSTCBStat & bit) == 0u && t->OSTCBPendTO != OS_TRUE)
            return "a task in the wait list neither waits nor timed out";
    }
    bad_prio = 0xFFu;
    const bool held = (e->OSEventType == OS_EVENT_TYPE_SEM)
                          ? e->OSEventCnt > 0u
                          : static_cast<const OS_Q *>(e->OSEventPtr)->OSQEntries > 0u;
    if (held && e->OSEventGrp != 0u) return "an object holds a post and has a waiter";
    return nullptr;
}

// Every node of the group's wait list belongs to the group and to a task
// that waits for it (or timed out and has not yet run).
inline const char *CheckFlagGroup(const OS_FLAG_GRP *grp)
{
    for (auto *n = static_cast<const OS_FLAG_NODE *>(grp->OSFlagWaitList); n != nullptr;
         n = static_cast<const OS_FLAG_NODE *>(n->OSFlagNodeNext)) {
        const auto *t = static_cast<const OS_TCB *>(n->OSFlagNodeTCB);
        if (n->OSFlagNodeFlagGrp != grp || t->OSTCBFlagNode != n ||
            ((t->OSTCBStat & OS_STAT_FLAG) == 0u && t->OSTCBPendTO != OS_TRUE))
            return "a flag wait node does not match its task";
    }
    return nullptr;
}

// The partition's free list: inside the region, on block boundaries, each
// block once, as long as the count says. Marks the free blocks in `seen`
// (one flag per block, cleared by the caller) for the caller's own count of
// the blocks held.
inline const char *CheckFreeList(const OS_MEM *pmem, bool *seen)
{
    INT32U n = 0u;
    auto *const base = static_cast<const unsigned char *>(pmem->OSMemAddr);
    for (void *b = pmem->OSMemFreeList; b != nullptr; b = *static_cast<void **>(b)) {
        const auto *p = static_cast<const unsigned char *>(b);
        if (p < base) return "a free block lies outside the partition";
        const auto off = static_cast<size_t>(p - base);
        if (off % pmem->OSMemBlkSize != 0u || off / pmem->OSMemBlkSize >= pmem->OSMemNBlks)
            return "a free block lies outside the partition or off a boundary";
        if (seen[off / pmem->OSMemBlkSize]) return "a block is twice in the free list";
        seen[off / pmem->OSMemBlkSize] = true;
        if (++n > pmem->OSMemNBlks) return "the free list is longer than the partition";
    }
    if (n != pmem->OSMemNFree) return "the free count is not the free list's length";
    return nullptr;
}

// Marks the blocks of `held` in `seen`: false if one is already marked (held
// twice, or held and free).
inline bool MarkHeld(const OS_MEM *pmem, void *const *held, INT32U count, bool *seen)
{
    auto *const base = static_cast<const unsigned char *>(pmem->OSMemAddr);
    for (INT32U i = 0u; i < count; ++i) {
        const auto idx = static_cast<size_t>(static_cast<const unsigned char *>(held[i]) - base) / pmem->OSMemBlkSize;
        if (seen[idx]) return false;
        seen[idx] = true;
    }
    return true;
}

}  // namespace torvanex::checks

#endif  // TORVANEX_TESTS_KERNEL_CHECKS_H
