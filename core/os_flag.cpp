// Event flag groups.
//
// A group holds 16 flags. A task waits for all or any of a set of flags to be
// set or cleared; its wait node lives in its own OSFlagPend frame and is
// linked at the head of the group's wait list, so the list runs from the
// newest waiter to the oldest. A post changes the flags and then readies, in
// one pass, every waiter whose condition holds. The post never consumes: a
// waiter that asked to consume does so when it resumes.

#include "os_internal.h"

#if OS_CFG_FLAG_EN  // the whole family is left out otherwise

namespace {

INT8U OS_FlagTest(INT8U wait_type, OS_FLAGS flags, OS_FLAGS cur, OS_FLAGS *pflags_rdy);
void  OS_FlagConsume(OS_FLAG_GRP *pgrp, INT8U wait_type, OS_FLAGS flags_rdy);
void  OS_FlagFree(OS_FLAG_GRP *pgrp);

}  // namespace

OS_FLAG_GRP *OSFlagCreate(OS_FLAGS flags, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSIntNesting > 0u) {
        *err = OS_ERR_CREATE_ISR;
        return nullptr;
    }
    OS_ENTER_CRITICAL();
    OS_FLAG_GRP *pgrp = OSFlagFreeList;
    if (pgrp != nullptr) {
        OSFlagFreeList       = static_cast<OS_FLAG_GRP *>(pgrp->OSFlagWaitList);
        pgrp->OSFlagType     = OS_EVENT_TYPE_FLAG;
        pgrp->OSFlagFlags    = flags;
        pgrp->OSFlagWaitList = nullptr;
        pgrp->OSFlagName[0]  = '?';
        pgrp->OSFlagName[1]  = OS_ASCII_NUL;
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
    } else {
        OS_EXIT_CRITICAL();
        *err = OS_FLAG_GRP_DEPLETED;
    }
    return pgrp;
}

OS_FLAG_GRP *OSFlagDel(OS_FLAG_GRP *pgrp, INT8U opt, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSIntNesting > 0u) {
        *err = OS_ERR_DEL_ISR;
        return pgrp;
    }
    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        *err = OS_ERR_EVENT_TYPE;
        return pgrp;
    }
    OS_ENTER_CRITICAL();
    const BOOLEAN tasks_waiting = (pgrp->OSFlagWaitList != nullptr) ? OS_TRUE : OS_FALSE;
    switch (opt) {
    case OS_DEL_NO_PEND:
        if (tasks_waiting == OS_TRUE) {
            OS_EXIT_CRITICAL();
            *err = OS_ERR_TASK_WAITING;
            return pgrp;
        }
        OS_FlagFree(pgrp);
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
        return nullptr;

    case OS_DEL_ALWAYS: {
        // Each waiter resumes with no flags and OS_NO_ERR. A node's own links
        // survive its unlinking, so the walk can go on from it.
        OS_FLAG_NODE *pnode = static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
        while (pnode != nullptr) {
            (void)OS_FlagTaskRdy(pnode, 0u);
            pnode = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodeNext);
        }
        OS_FlagFree(pgrp);
        OS_EXIT_CRITICAL();
        if (tasks_waiting == OS_TRUE) {
            OS_Sched();
        }
        *err = OS_NO_ERR;
        return nullptr;
    }

    default:
        OS_EXIT_CRITICAL();
        *err = OS_ERR_INVALID_OPT;
        return pgrp;
    }
}

OS_FLAGS OSFlagPend(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT16U timeout, INT8U *err)
{
    OS_CPU_SR    cpu_sr = 0;
    OS_FLAG_NODE node;  // on our own stack: it lives exactly as long as the wait

    // Both refusals hold even when the condition is already met.
    if (OSIntNesting > 0u) {
        *err = OS_ERR_PEND_ISR;
        return 0u;
    }
    if (OSLockNesting > 0u) {
        *err = OS_ERR_PEND_LOCKED;
        return 0u;
    }
    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    const BOOLEAN consume = ((wait_type & OS_FLAG_CONSUME) != 0u) ? OS_TRUE : OS_FALSE;
    wait_type = static_cast<INT8U>(wait_type & ~OS_FLAG_CONSUME);

    OS_ENTER_CRITICAL();
    OS_FLAGS    flags_rdy = 0u;
    const INT8U status    = OS_FlagTest(wait_type, flags, pgrp->OSFlagFlags, &flags_rdy);
    if (status == OS_FLAG_ERR_WAIT_TYPE) {
        OS_EXIT_CRITICAL();
        *err = OS_FLAG_ERR_WAIT_TYPE;
        return 0u;
    }
    if (status == OS_NO_ERR) {
        if (consume == OS_TRUE) {
            OS_FlagConsume(pgrp, wait_type, flags_rdy);
        }
        OSTCBCur->OSTCBFlagsRdy = flags_rdy;
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
        return flags_rdy;
    }
    OS_FlagBlock(pgrp, &node, flags, wait_type, timeout);
    OS_EXIT_CRITICAL();
    OS_Sched();

    OS_ENTER_CRITICAL();
    if (OSTCBCur->OSTCBPendTO == OS_TRUE) {
        // The tick readied us but left our node on the list; a post in the
        // meantime would have unlinked it and cleared OSTCBPendTO.
        OSTCBCur->OSTCBPendTO = OS_FALSE;
        OS_FlagUnlink(&node);
        OSTCBCur->OSTCBStat = OS_STAT_RDY;
        OS_EXIT_CRITICAL();
        *err = OS_TIMEOUT;
        return 0u;
    }
    flags_rdy = OSTCBCur->OSTCBFlagsRdy;
    if (consume == OS_TRUE) {
        OS_FlagConsume(pgrp, wait_type, flags_rdy);
    }
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return flags_rdy;
}

OS_FLAGS OSFlagAccept(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    const BOOLEAN consume = ((wait_type & OS_FLAG_CONSUME) != 0u) ? OS_TRUE : OS_FALSE;
    wait_type = static_cast<INT8U>(wait_type & ~OS_FLAG_CONSUME);
    *err      = OS_NO_ERR;

    OS_ENTER_CRITICAL();
    OS_FLAGS    flags_rdy = 0u;
    const INT8U status    = OS_FlagTest(wait_type, flags, pgrp->OSFlagFlags, &flags_rdy);
    if (status == OS_FLAG_ERR_WAIT_TYPE) {
        OS_EXIT_CRITICAL();
        *err = OS_FLAG_ERR_WAIT_TYPE;
        return 0u;
    }
    if (status == OS_NO_ERR) {
        if (consume == OS_TRUE) {
            OS_FlagConsume(pgrp, wait_type, flags_rdy);
        }
    } else {
        *err = OS_FLAG_ERR_NOT_RDY;
    }
    OS_EXIT_CRITICAL();
    // Also when the condition fails: the caller learns which of the wanted
    // flags are already in the wanted state.
    return flags_rdy;
}

OS_FLAGS OSFlagPost(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U opt, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    OS_ENTER_CRITICAL();
    switch (opt) {
    case OS_FLAG_CLR:
        pgrp->OSFlagFlags = static_cast<OS_FLAGS>(pgrp->OSFlagFlags & ~flags);
        break;

    case OS_FLAG_SET:
        pgrp->OSFlagFlags = static_cast<OS_FLAGS>(pgrp->OSFlagFlags | flags);
        break;

    default:
        OS_EXIT_CRITICAL();
        *err = OS_FLAG_INVALID_OPT;
        return 0u;
    }
    // The flags stay as they are for the whole walk, so every satisfied
    // waiter is readied, also several that will consume the same flags.
    BOOLEAN       sched = OS_FALSE;
    OS_FLAG_NODE *pnode = static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
    while (pnode != nullptr) {
        OS_FLAGS flags_rdy = 0u;
        if (OS_FlagTest(pnode->OSFlagNodeWaitType, pnode->OSFlagNodeFlags, pgrp->OSFlagFlags,
                        &flags_rdy) == OS_NO_ERR) {
            if (OS_FlagTaskRdy(pnode, flags_rdy) == OS_TRUE) {
                sched = OS_TRUE;
            }
        }
        pnode = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodeNext);
    }
    OS_EXIT_CRITICAL();
    if (sched == OS_TRUE) {
        OS_Sched();
    }
    // Read after the reschedule: the result includes what readied tasks that
    // ran in between have consumed.
    OS_ENTER_CRITICAL();
    const OS_FLAGS flags_cur = pgrp->OSFlagFlags;
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return flags_cur;
}

OS_FLAGS OSFlagQuery(OS_FLAG_GRP *pgrp, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    OS_ENTER_CRITICAL();
    const OS_FLAGS flags = pgrp->OSFlagFlags;
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return flags;
}

OS_FLAGS OSFlagPendGetFlagsRdy(void)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    const OS_FLAGS flags = OSTCBCur->OSTCBFlagsRdy;
    OS_EXIT_CRITICAL();
    return flags;
}

INT8U OSFlagNameGet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        OS_EXIT_CRITICAL();
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    const INT8U len = OS_StrCopy(pname, pgrp->OSFlagName);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return len;
}

void OSFlagNameSet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    if (pgrp->OSFlagType != OS_EVENT_TYPE_FLAG) {
        OS_EXIT_CRITICAL();
        *err = OS_ERR_EVENT_TYPE;
        return;
    }
    if (OS_StrLen(pname) > (OS_NAME_SIZE - 1u)) {
        OS_EXIT_CRITICAL();
        *err = OS_ERR_FLAG_NAME_TOO_LONG;
        return;
    }
    (void)OS_StrCopy(pgrp->OSFlagName, pname);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

void OS_FlagInit(void)
{
    OS_MemClr(reinterpret_cast<INT8U *>(&OSFlagTbl[0]), sizeof(OSFlagTbl));
    for (INT16U i = 0u; i < OS_N_FLAG_GRPS; i++) {
        OS_FLAG_GRP *pgrp    = &OSFlagTbl[i];
        pgrp->OSFlagType     = OS_EVENT_TYPE_UNUSED;
        pgrp->OSFlagWaitList = (i < (OS_N_FLAG_GRPS - 1u)) ? &OSFlagTbl[i + 1u] : nullptr;
        pgrp->OSFlagName[0]  = '?';
        pgrp->OSFlagName[1]  = OS_ASCII_NUL;
    }
    OSFlagFreeList = &OSFlagTbl[0];
}

// Called with interrupts disabled, by OSFlagPend for the running task.
void OS_FlagBlock(OS_FLAG_GRP *pgrp, OS_FLAG_NODE *pnode, OS_FLAGS flags, INT8U wait_type,
                  INT16U timeout)
{
    OSTCBCur->OSTCBStat    |= OS_STAT_FLAG;
    OSTCBCur->OSTCBPendTO   = OS_FALSE;
    OSTCBCur->OSTCBDly      = timeout;
    OSTCBCur->OSTCBEventPtr = nullptr;
    OSTCBCur->OSTCBFlagNode = pnode;

    pnode->OSFlagNodeFlags    = flags;
    pnode->OSFlagNodeWaitType = wait_type;
    pnode->OSFlagNodeTCB      = OSTCBCur;
    pnode->OSFlagNodeNext     = pgrp->OSFlagWaitList;
    pnode->OSFlagNodePrev     = nullptr;
    pnode->OSFlagNodeFlagGrp  = pgrp;

    OS_FLAG_NODE *pnode_next = static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
    if (pnode_next != nullptr) {
        pnode_next->OSFlagNodePrev = pnode;
    }
    pgrp->OSFlagWaitList = pnode;

    OS_TaskUnRdy(OSTCBCur);
}

// Called with interrupts disabled. Returns OS_TRUE when the task went into
// the ready table; a suspended task stays out of it.
BOOLEAN OS_FlagTaskRdy(OS_FLAG_NODE *pnode, OS_FLAGS flags_rdy)
{
    OS_TCB *ptcb         = static_cast<OS_TCB *>(pnode->OSFlagNodeTCB);
    ptcb->OSTCBDly       = 0u;
    ptcb->OSTCBFlagsRdy  = flags_rdy;
    ptcb->OSTCBStat      = static_cast<INT8U>(ptcb->OSTCBStat & ~OS_STAT_FLAG);
    ptcb->OSTCBPendTO    = OS_FALSE;
    BOOLEAN sched        = OS_FALSE;
    if (ptcb->OSTCBStat == OS_STAT_RDY) {
        OS_TaskRdy(ptcb);
        sched = OS_TRUE;
    }
    OS_FlagUnlink(pnode);
    return sched;
}

// Called with interrupts disabled. Leaves the node's own links as they were,
// so that a walk of the wait list can go on from it.
void OS_FlagUnlink(OS_FLAG_NODE *pnode)
{
    OS_FLAG_NODE *pnode_prev = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodePrev);
    OS_FLAG_NODE *pnode_next = static_cast<OS_FLAG_NODE *>(pnode->OSFlagNodeNext);
    if (pnode_prev == nullptr) {
        OS_FLAG_GRP *pgrp    = static_cast<OS_FLAG_GRP *>(pnode->OSFlagNodeFlagGrp);
        pgrp->OSFlagWaitList = pnode_next;
        if (pnode_next != nullptr) {
            pnode_next->OSFlagNodePrev = nullptr;
        }
    } else {
        pnode_prev->OSFlagNodeNext = pnode_next;
        if (pnode_next != nullptr) {
            pnode_next->OSFlagNodePrev = pnode_prev;
        }
    }
    OS_TCB *ptcb        = static_cast<OS_TCB *>(pnode->OSFlagNodeTCB);
    ptcb->OSTCBFlagNode = nullptr;
}

namespace {

// Evaluates a wait: *pflags_rdy receives the wanted flags that are in the
// wanted state. Returns OS_NO_ERR when that satisfies the wait type,
// OS_FLAG_ERR_NOT_RDY when it does not, OS_FLAG_ERR_WAIT_TYPE for a wait type
// that is none of the four.
INT8U OS_FlagTest(INT8U wait_type, OS_FLAGS flags, OS_FLAGS cur, OS_FLAGS *pflags_rdy)
{
    OS_FLAGS flags_rdy = 0u;
    BOOLEAN  all       = OS_FALSE;
    switch (wait_type) {
    case OS_FLAG_WAIT_SET_ALL:
        all = OS_TRUE;
        [[fallthrough]];
    case OS_FLAG_WAIT_SET_ANY:
        flags_rdy = static_cast<OS_FLAGS>(flags & cur);
        break;

    case OS_FLAG_WAIT_CLR_ALL:
        all = OS_TRUE;
        [[fallthrough]];
    case OS_FLAG_WAIT_CLR_ANY:
        flags_rdy = static_cast<OS_FLAGS>(flags & ~cur);
        break;

    default:
        *pflags_rdy = 0u;
        return OS_FLAG_ERR_WAIT_TYPE;
    }
    *pflags_rdy = flags_rdy;
    const BOOLEAN met = (all == OS_TRUE) ? (flags_rdy == flags) : (flags_rdy != 0u);
    return met ? OS_NO_ERR : OS_FLAG_ERR_NOT_RDY;
}

// Consumption undoes what satisfied the wait: flags waited for as set are
// cleared, flags waited for as clear are set again.
void OS_FlagConsume(OS_FLAG_GRP *pgrp, INT8U wait_type, OS_FLAGS flags_rdy)
{
    if ((wait_type == OS_FLAG_WAIT_SET_ALL) || (wait_type == OS_FLAG_WAIT_SET_ANY)) {
        pgrp->OSFlagFlags = static_cast<OS_FLAGS>(pgrp->OSFlagFlags & ~flags_rdy);
    } else {
        pgrp->OSFlagFlags = static_cast<OS_FLAGS>(pgrp->OSFlagFlags | flags_rdy);
    }
}

// Returns a group to the free list; the caller holds a critical section.
void OS_FlagFree(OS_FLAG_GRP *pgrp)
{
    pgrp->OSFlagName[0]  = '?';
    pgrp->OSFlagName[1]  = OS_ASCII_NUL;
    pgrp->OSFlagType     = OS_EVENT_TYPE_UNUSED;
    pgrp->OSFlagWaitList = OSFlagFreeList;
    pgrp->OSFlagFlags    = 0u;
    OSFlagFreeList       = pgrp;
}

}  // namespace

#endif  // OS_CFG_FLAG_EN
