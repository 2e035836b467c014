// Software timers.
//
// Timers count timer ticks of OS_TMR_TICK_DIVIDER kernel ticks. The tick hook
// calls OSTmrSignal every OS_TMR_TICK_DIVIDER ticks; that posts OSTmrSemSignal,
// on which the timer task waits. Each pass of the timer task advances
// OSTmrTime by one and expires the due timers of one spoke of the wheel: a
// running timer sits on the spoke OSTmrMatch % OS_N_TMR_SPOKES and is due when
// OSTmrMatch equals OSTmrTime.
//
// Timer data is not guarded by masking interrupts but by the timer lock
// OSTmrSem, a semaphore taken by pending on it, so callbacks and list walks
// run with interrupts enabled. Because taking the lock is a pend, a service
// refuses to run where that pend could never be granted: with the scheduler
// locked, and in a callback, whose caller already holds the lock.

#include "os_internal.h"

#if OS_CFG_TMR_EN  // the whole family is left out otherwise

namespace {

// Whether the timer lock is taken, and by which task (null before
// multitasking starts). They let a service called from a callback see that
// its caller holds the lock already.
BOOLEAN OSTmrLockHeld;
OS_TCB *OSTmrLockOwner;

INT8U OSTmr_LockService(void);
INT8U OSTmr_Enter(OS_TMR *ptmr);

}  // namespace

OS_TMR *OSTmrCreate(INT32U dly, INT32U period, INT8U opt, OS_TMR_CALLBACK callback,
                    void *callback_arg, INT8U *pname, INT8U *perr)
{
    if (OSIntNesting > 0u) {
        *perr = OS_ERR_TMR_ISR;
        return nullptr;
    }
    const INT8U err = OSTmr_LockService();
    if (err != OS_NO_ERR) {
        *perr = err;
        return nullptr;
    }
    OS_TMR *ptmr = OSTmr_Alloc();
    if (ptmr == nullptr) {
        OSTmr_Unlock();
        *perr = OS_ERR_TMR_NON_AVAIL;
        return nullptr;
    }
    ptmr->OSTmrState       = OS_TMR_STATE_STOPPED;
    ptmr->OSTmrDly         = dly;
    ptmr->OSTmrPeriod      = period;
    ptmr->OSTmrOpt         = opt;
    ptmr->OSTmrCallback    = callback;
    ptmr->OSTmrCallbackArg = callback_arg;
    if (pname != nullptr) {
        if (OS_StrLen(pname) > (OS_NAME_SIZE - 1u)) {
            // Only the name is refused: the timer exists, stopped and usable.
            ptmr->OSTmrName[0] = '#';
            ptmr->OSTmrName[1] = OS_ASCII_NUL;
            *perr = OS_ERR_TMR_NAME_TOO_LONG;
            OSTmr_Unlock();
            return ptmr;
        }
        (void)OS_StrCopy(ptmr->OSTmrName, pname);
    }
    OSTmr_Unlock();
    *perr = OS_NO_ERR;
    return ptmr;
}

BOOLEAN OSTmrDel(OS_TMR *ptmr, INT8U *perr)
{
    const INT8U err = OSTmr_Enter(ptmr);
    if (err != OS_NO_ERR) {
        *perr = err;
        return OS_FALSE;
    }
    BOOLEAN deleted = OS_FALSE;
    switch (ptmr->OSTmrState) {
    case OS_TMR_STATE_RUNNING:
        OSTmr_Unlink(ptmr);
        [[fallthrough]];
    case OS_TMR_STATE_STOPPED:
    case OS_TMR_STATE_COMPLETED:
        OSTmr_Free(ptmr);
        *perr   = OS_NO_ERR;
        deleted = OS_TRUE;
        break;

    case OS_TMR_STATE_UNUSED:
        *perr = OS_ERR_TMR_INACTIVE;
        break;

    default:
        *perr = OS_ERR_TMR_INVALID_STATE;
        break;
    }
    OSTmr_Unlock();
    return deleted;
}

BOOLEAN OSTmrStart(OS_TMR *ptmr, INT8U *perr)
{
    const INT8U err = OSTmr_Enter(ptmr);
    if (err != OS_NO_ERR) {
        *perr = err;
        return OS_FALSE;
    }
    BOOLEAN started = OS_FALSE;
    switch (ptmr->OSTmrState) {
    case OS_TMR_STATE_RUNNING:
        // A restart: the first interval counts again from now.
        OSTmr_Unlink(ptmr);
        [[fallthrough]];
    case OS_TMR_STATE_STOPPED:
    case OS_TMR_STATE_COMPLETED:
        OSTmr_Link(ptmr, OS_TMR_LINK_DLY);
        *perr   = OS_NO_ERR;
        started = OS_TRUE;
        break;

    case OS_TMR_STATE_UNUSED:
        *perr = OS_ERR_TMR_INACTIVE;
        break;

    default:
        *perr = OS_ERR_TMR_INVALID_STATE;
        break;
    }
    OSTmr_Unlock();
    return started;
}

BOOLEAN OSTmrStop(OS_TMR *ptmr, INT8U opt, void *callback_arg, INT8U *perr)
{
    const INT8U err = OSTmr_Enter(ptmr);
    if (err != OS_NO_ERR) {
        *perr = err;
        return OS_FALSE;
    }
    switch (ptmr->OSTmrState) {
    case OS_TMR_STATE_RUNNING:
        break;

    case OS_TMR_STATE_STOPPED:
    case OS_TMR_STATE_COMPLETED:
        // Already off the wheel: opt is not looked at and no callback runs.
        OSTmr_Unlock();
        *perr = OS_ERR_TMR_STOPPED;
        return OS_TRUE;

    case OS_TMR_STATE_UNUSED:
        OSTmr_Unlock();
        *perr = OS_ERR_TMR_INACTIVE;
        return OS_FALSE;

    default:
        OSTmr_Unlock();
        *perr = OS_ERR_TMR_INVALID_STATE;
        return OS_FALSE;
    }

    // The timer is stopped from here on, whatever opt turns out to be.
    OSTmr_Unlink(ptmr);
    *perr = OS_NO_ERR;
    switch (opt) {
    case OS_TMR_OPT_NONE:
        break;

    case OS_TMR_OPT_CALLBACK:
    case OS_TMR_OPT_CALLBACK_ARG: {
        OS_TMR_CALLBACK pfnct = ptmr->OSTmrCallback;
        if (pfnct == nullptr) {
            OSTmr_Unlock();
            *perr = OS_ERR_TMR_NO_CALLBACK;
            return OS_FALSE;
        }
        // Runs in the calling task, with the lock held by it.
        (*pfnct)(ptmr, (opt == OS_TMR_OPT_CALLBACK) ? ptmr->OSTmrCallbackArg : callback_arg);
        break;
    }

    default:
        OSTmr_Unlock();
        *perr = OS_ERR_TMR_INVALID_OPT;
        return OS_FALSE;
    }
    OSTmr_Unlock();
    return OS_TRUE;
}

INT8U OSTmrNameGet(OS_TMR *ptmr, INT8U *pdest, INT8U *perr)
{
    const INT8U err = OSTmr_Enter(ptmr);
    if (err != OS_NO_ERR) {
        *perr = err;
        return 0u;
    }
    INT8U len = 0u;
    switch (ptmr->OSTmrState) {
    case OS_TMR_STATE_STOPPED:
    case OS_TMR_STATE_COMPLETED:
    case OS_TMR_STATE_RUNNING:
        len   = OS_StrCopy(pdest, ptmr->OSTmrName);
        *perr = OS_NO_ERR;
        break;

    case OS_TMR_STATE_UNUSED:
        *perr = OS_ERR_TMR_INACTIVE;
        break;

    default:
        *perr = OS_ERR_TMR_INVALID_STATE;
        break;
    }
    OSTmr_Unlock();
    return len;
}

INT32U OSTmrRemainGet(OS_TMR *ptmr, INT8U *perr)
{
    const INT8U err = OSTmr_Enter(ptmr);
    if (err != OS_NO_ERR) {
        *perr = err;
        return 0u;
    }
    INT32U remain = 0u;
    switch (ptmr->OSTmrState) {
    case OS_TMR_STATE_RUNNING:
        remain = ptmr->OSTmrMatch - OSTmrTime;
        *perr  = OS_NO_ERR;
        break;

    case OS_TMR_STATE_STOPPED:
        // The interval a start would run first.
        if (ptmr->OSTmrOpt == OS_TMR_OPT_ONE_SHOT) {
            remain = ptmr->OSTmrDly;
        } else {
            // Periodic, and any other mode, which the timer task runs as a
            // one-shot: a start links with OSTmrDly, or OSTmrPeriod when
            // OSTmrDly is 0.
            remain = (ptmr->OSTmrDly != 0u) ? ptmr->OSTmrDly : ptmr->OSTmrPeriod;
        }
        *perr = OS_NO_ERR;
        break;

    case OS_TMR_STATE_COMPLETED:
        *perr = OS_NO_ERR;
        break;

    case OS_TMR_STATE_UNUSED:
        *perr = OS_ERR_TMR_INACTIVE;
        break;

    default:
        *perr = OS_ERR_TMR_INVALID_STATE;
        break;
    }
    OSTmr_Unlock();
    return remain;
}

INT8U OSTmrStateGet(OS_TMR *ptmr, INT8U *perr)
{
    const INT8U err = OSTmr_Enter(ptmr);
    if (err != OS_NO_ERR) {
        *perr = err;
        return 0u;
    }
    const INT8U state = ptmr->OSTmrState;
    switch (state) {
    case OS_TMR_STATE_UNUSED:
    case OS_TMR_STATE_STOPPED:
    case OS_TMR_STATE_COMPLETED:
    case OS_TMR_STATE_RUNNING:
        *perr = OS_NO_ERR;
        break;

    default:
        *perr = OS_ERR_TMR_INVALID_STATE;
        break;
    }
    OSTmr_Unlock();
    return state;
}

// Called from the tick interrupt; touches nothing but the signal semaphore.
// Its count keeps timer ticks that the timer task has not served yet.
OS_HOT INT8U OSTmrSignal(void)
{
    return OSSemPost(OSTmrSemSignal);
}

void OSTmr_Init(void)
{
    OS_MemClr(reinterpret_cast<INT8U *>(&OSTmrTbl[0]), sizeof(OSTmrTbl));
    OS_MemClr(reinterpret_cast<INT8U *>(&OSTmrWheelTbl[0]), sizeof(OSTmrWheelTbl));
    for (INT16U i = 0u; i < OS_N_TMRS; i++) {
        OS_TMR *ptmr       = &OSTmrTbl[i];
        ptmr->OSTmrType    = OS_TMR_TYPE;
        ptmr->OSTmrState   = OS_TMR_STATE_UNUSED;
        ptmr->OSTmrName[0] = '?';
        ptmr->OSTmrName[1] = OS_ASCII_NUL;
        ptmr->OSTmrNext    = (i < (OS_N_TMRS - 1u)) ? &OSTmrTbl[i + 1u] : nullptr;
    }
    OSTmrTime      = 0u;
    OSTmrUsed      = 0u;
    OSTmrFree      = OS_N_TMRS;
    OSTmrFreeList  = &OSTmrTbl[0];
    OSTmrLockHeld  = OS_FALSE;
    OSTmrLockOwner = nullptr;

    // The first two event control blocks: OSInit has taken none before us.
    OSTmrSem       = OSSemCreate(1u);
    OSTmrSemSignal = OSSemCreate(0u);

    INT8U err           = OS_NO_ERR;
    INT8U name_lock[]   = "OS-TmrLock";
    INT8U name_signal[] = "OS-TmrSig";
    OSEventNameSet(OSTmrSem, name_lock, &err);
    OSEventNameSet(OSTmrSemSignal, name_signal, &err);

    OSTmr_InitTask();
}

void OSTmr_InitTask(void)
{
    INT8U err    = OS_NO_ERR;
    INT8U name[] = "Torvanex Tmr";

    (void)OSTaskCreateExt(OSTmr_Task, nullptr, &OSTmrTaskStk[OS_TMR_TASK_STK_SIZE - 1u],
                          OS_TMR_TASK_PRIO, OS_TASK_TMR_ID, &OSTmrTaskStk[0], OS_TMR_TASK_STK_SIZE,
                          nullptr, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    OSTaskNameSet(OS_TMR_TASK_PRIO, name, &err);
}

void OSTmr_Task(void *p_arg)
{
    INT8U err = OS_NO_ERR;

    (void)p_arg;
    for (;;) {
        OSSemPend(OSTmrSemSignal, 0u, &err);
        OSTmr_Lock();
        OSTmrTime++;
        OS_TMR_WHEEL *pspoke = &OSTmrWheelTbl[OSTmrTime % OS_N_TMR_SPOKES];
        OS_TMR       *ptmr   = pspoke->OSTmrFirst;
        while (ptmr != nullptr) {
            // Taken first: the timer may leave the spoke, or be put back at
            // its head, during its own step.
            OS_TMR *ptmr_next = static_cast<OS_TMR *>(ptmr->OSTmrNext);
            if (ptmr->OSTmrMatch == OSTmrTime) {
                // The callback sees the timer still running, with the match
                // it is being served for.
                OS_TMR_CALLBACK pfnct = ptmr->OSTmrCallback;
                if (pfnct != nullptr) {
                    (*pfnct)(ptmr, ptmr->OSTmrCallbackArg);
                }
                OSTmr_Unlink(ptmr);
                if (ptmr->OSTmrOpt == OS_TMR_OPT_PERIODIC) {
                    OSTmr_Link(ptmr, OS_TMR_LINK_PERIODIC);
                } else {
                    ptmr->OSTmrState = OS_TMR_STATE_COMPLETED;
                }
            }
            ptmr = ptmr_next;
        }
        OSTmr_Unlock();
    }
}

void OSTmr_Lock(void)
{
    INT8U err = OS_NO_ERR;

    OSSemPend(OSTmrSem, 0u, &err);
    OSTmrLockOwner = OSTCBCur;
    OSTmrLockHeld  = OS_TRUE;
}

void OSTmr_Unlock(void)
{
    // Cleared before the post, which may switch at once to a task that takes
    // the lock in its turn.
    OSTmrLockHeld  = OS_FALSE;
    OSTmrLockOwner = nullptr;
    (void)OSSemPost(OSTmrSem);
}

OS_TMR *OSTmr_Alloc(void)
{
    OS_TMR *ptmr = OSTmrFreeList;
    if (ptmr == nullptr) {
        return nullptr;
    }
    OSTmrFreeList   = static_cast<OS_TMR *>(ptmr->OSTmrNext);
    ptmr->OSTmrNext = nullptr;
    ptmr->OSTmrPrev = nullptr;
    OSTmrUsed++;
    OSTmrFree--;
    return ptmr;
}

void OSTmr_Free(OS_TMR *ptmr)
{
    ptmr->OSTmrState       = OS_TMR_STATE_UNUSED;
    ptmr->OSTmrOpt         = OS_TMR_OPT_NONE;
    ptmr->OSTmrPeriod      = 0u;
    ptmr->OSTmrMatch       = 0u;
    ptmr->OSTmrCallback    = nullptr;
    ptmr->OSTmrCallbackArg = nullptr;
    ptmr->OSTmrName[0]     = '?';
    ptmr->OSTmrName[1]     = OS_ASCII_NUL;
    ptmr->OSTmrPrev        = nullptr;
    ptmr->OSTmrNext        = OSTmrFreeList;
    OSTmrFreeList          = ptmr;
    OSTmrUsed--;
    OSTmrFree++;
}

void OSTmr_Link(OS_TMR *ptmr, INT8U type)
{
    ptmr->OSTmrState = OS_TMR_STATE_RUNNING;
    if (type == OS_TMR_LINK_PERIODIC) {
        ptmr->OSTmrMatch = OSTmrTime + ptmr->OSTmrPeriod;
    } else if (ptmr->OSTmrDly != 0u) {
        ptmr->OSTmrMatch = OSTmrTime + ptmr->OSTmrDly;
    } else {
        ptmr->OSTmrMatch = OSTmrTime + ptmr->OSTmrPeriod;
    }
    OS_TMR_WHEEL *pspoke = &OSTmrWheelTbl[ptmr->OSTmrMatch % OS_N_TMR_SPOKES];
    OS_TMR       *pfirst = pspoke->OSTmrFirst;
    if (pfirst == nullptr) {
        pspoke->OSTmrFirst   = ptmr;
        ptmr->OSTmrNext      = nullptr;
        pspoke->OSTmrEntries = 1u;
    } else {
        ptmr->OSTmrNext    = pfirst;
        pfirst->OSTmrPrev  = ptmr;
        pspoke->OSTmrFirst = ptmr;
        pspoke->OSTmrEntries++;
    }
    ptmr->OSTmrPrev = nullptr;
}

void OSTmr_Unlink(OS_TMR *ptmr)
{
    OS_TMR_WHEEL *pspoke    = &OSTmrWheelTbl[ptmr->OSTmrMatch % OS_N_TMR_SPOKES];
    OS_TMR       *ptmr_next = static_cast<OS_TMR *>(ptmr->OSTmrNext);
    OS_TMR       *ptmr_prev = static_cast<OS_TMR *>(ptmr->OSTmrPrev);
    if (pspoke->OSTmrFirst == ptmr) {
        pspoke->OSTmrFirst = ptmr_next;
        if (ptmr_next != nullptr) {
            ptmr_next->OSTmrPrev = nullptr;
        }
    } else {
        ptmr_prev->OSTmrNext = ptmr_next;
        if (ptmr_next != nullptr) {
            ptmr_next->OSTmrPrev = ptmr_prev;
        }
    }
    ptmr->OSTmrState = OS_TMR_STATE_STOPPED;
    ptmr->OSTmrNext  = nullptr;
    ptmr->OSTmrPrev  = nullptr;
    pspoke->OSTmrEntries--;
}

namespace {

// Takes the timer lock on behalf of a service. Taking it is a pend, and two
// pends could never be granted: with the scheduler locked the pend is
// refused, and in a callback the caller (the timer task, or the task inside
// OSTmrStop) already holds the lock and would wait for itself for ever. Both
// are reported as OS_ERR_PEND_LOCKED, the code for a wait that the lock state
// does not allow, and no timer data is touched.
INT8U OSTmr_LockService(void)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    const BOOLEAN sched_locked = (OSLockNesting > 0u) ? OS_TRUE : OS_FALSE;
    const BOOLEAN lock_held    =
        ((OSTmrLockHeld == OS_TRUE) && (OSTmrLockOwner == OSTCBCur)) ? OS_TRUE : OS_FALSE;
    OS_EXIT_CRITICAL();
    if ((sched_locked == OS_TRUE) || (lock_held == OS_TRUE)) {
        return OS_ERR_PEND_LOCKED;
    }
    OSTmr_Lock();
    return OS_NO_ERR;
}

// The entry of every service that takes a timer, checks in this order: the
// type first, so that a pointer to another object is refused also at
// interrupt level; then the interrupt level; then the lock. On OS_NO_ERR
// the caller holds the lock.
INT8U OSTmr_Enter(OS_TMR *ptmr)
{
    if (ptmr->OSTmrType != OS_TMR_TYPE) {
        return OS_ERR_TMR_INVALID_TYPE;
    }
    if (OSIntNesting > 0u) {
        return OS_ERR_TMR_ISR;
    }
    return OSTmr_LockService();
}

}  // namespace

#endif  // OS_CFG_TMR_EN
