// Task management: creation, priority change, suspension and resumption,
// names, stack check, query, deletion and deletion requests.
//
// A task is named by its priority. OSTCBPrioTbl[prio] is null while the
// priority is free, OS_TCB_PLACEHOLDER while a creation holds it, and the
// task's control block once it exists. Priorities outside 0..OS_LOWEST_PRIO
// (other than OS_PRIO_SELF where an operation accepts it) are refused with
// OS_PRIO_INVALID before anything is looked up, since they would index past
// OSTCBPrioTbl.

#include "os_internal.h"

namespace {

// A priority an operation may look up: a real one, or OS_PRIO_SELF where the
// operation accepts it.
OS_HOT bool OS_TaskPrioValid(INT8U prio, bool self_accepted)
{
    return (prio <= OS_LOWEST_PRIO) || (self_accepted && (prio == OS_PRIO_SELF));
}

// The task an operation that accepts OS_PRIO_SELF names, inside the
// caller's critical section; null when the slot is free or reserved.
OS_TCB *OS_TaskNamed(INT8U prio)
{
    OS_TCB *ptcb = OS_TaskPrioSlot(&prio);
    return (ptcb == OS_TCB_PLACEHOLDER) ? nullptr : ptcb;
}

INT8U OS_TaskCreate(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT8U prio, INT16U id,
                    OS_STK *pbos, INT32U stk_size, void *pext, INT16U opt, bool clear_stack)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    if (OSIntNesting > 0u) {
        OS_EXIT_CRITICAL();
        return OS_ERR_TASK_CREATE_ISR;
    }
    if (!OS_TaskPrioValid(prio, false)) {
        OS_EXIT_CRITICAL();
        return OS_PRIO_INVALID;
    }
    if (OSTCBPrioTbl[prio] != nullptr) {
        OS_EXIT_CRITICAL();
        return OS_PRIO_EXIST;
    }
    // The placeholder keeps every other creation off this priority while the
    // stack and the control block are prepared with interrupts enabled.
    OSTCBPrioTbl[prio] = OS_TCB_PLACEHOLDER;
    OS_EXIT_CRITICAL();

    if (clear_stack) {
        OS_TaskStkClr(pbos, stk_size, opt);
    }
    OS_STK     *psp = OSTaskStkInit(task, p_arg, ptos, opt);
    const INT8U err = OS_TCBInit(prio, psp, pbos, id, stk_size, pext, opt);
    if (err == OS_NO_ERR) {
        if (OSRunning == OS_TRUE) {
            OS_Sched();  // a new task of higher priority runs before this returns
        }
    } else {
        OS_ENTER_CRITICAL();
        OSTCBPrioTbl[prio] = nullptr;
        OS_EXIT_CRITICAL();
    }
    return err;
}

}  // namespace

// ================================================================ creation

INT8U OSTaskCreate(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT8U prio)
{
    return OS_TaskCreate(task, p_arg, ptos, prio, 0u, nullptr, 0u, nullptr, OS_TASK_OPT_NONE,
                         false);
}

INT8U OSTaskCreateExt(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT8U prio, INT16U id,
                      OS_STK *pbos, INT32U stk_size, void *pext, INT16U opt)
{
    return OS_TaskCreate(task, p_arg, ptos, prio, id, pbos, stk_size, pext, opt, true);
}

void OS_TaskStkClr(OS_STK *pbos, INT32U size, INT16U opt)
{
    if (((opt & OS_TASK_OPT_STK_CHK) != 0u) && ((opt & OS_TASK_OPT_STK_CLR) != 0u)) {
        // Upward from the bottom: the initial frame is built afterwards, at
        // the top, and the zeros below it are what the stack check counts.
        while (size > 0u) {
            *pbos++ = 0u;
            size--;
        }
    }
}

// ===================================================== control and inspection

INT8U OSTaskChangePrio(INT8U oldprio, INT8U newprio)
{
    OS_CPU_SR cpu_sr = 0;

    // The idle task must stay at OS_LOWEST_PRIO: the scheduler needs it
    // ready there and the tick's walk ends at it.
    if (!OS_TaskPrioValid(oldprio, true) || !OS_TaskPrioValid(newprio, false) ||
        (oldprio == OS_TASK_IDLE_PRIO)) {
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    if (OSTCBPrioTbl[newprio] != nullptr) {
        OS_EXIT_CRITICAL();
        return OS_PRIO_EXIST;
    }
    OS_TCB *ptcb = OS_TaskPrioSlot(&oldprio);
    if (oldprio == OS_TASK_IDLE_PRIO) {  // the idle task naming itself OS_PRIO_SELF
        OS_EXIT_CRITICAL();
        return OS_PRIO_INVALID;
    }
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_PRIO_ERR;
    }
    if (ptcb == OS_TCB_PLACEHOLDER) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    const INT8U y    = static_cast<INT8U>(newprio >> 3u);
    const INT8U x    = static_cast<INT8U>(newprio & 0x07u);
    const INT8U bity = static_cast<INT8U>(1u << y);
    const INT8U bitx = static_cast<INT8U>(1u << x);

    OSTCBPrioTbl[oldprio] = nullptr;
    OSTCBPrioTbl[newprio] = ptcb;

    // Off the tables at the old priority, onto them at the new one. Whether
    // the task waits for a semaphore or a queue is in its status bits: a
    // task whose wait timed out (or was ended by OSTimeDlyResume) still
    // links the object until it runs, but no longer waits, ready or not.
    OS_EVENT  *pevent  = ptcb->OSTCBEventPtr;
    const bool ready   = (OSRdyTbl[ptcb->OSTCBY] & ptcb->OSTCBBitX) != 0u;
    const bool waiting = (pevent != nullptr) &&
                         ((ptcb->OSTCBStat & OS_STAT_PEND_ANY & ~OS_STAT_FLAG) != OS_STAT_RDY);
    if (ready) {
        OS_TaskUnRdy(ptcb);
    }
    if (pevent != nullptr) {
        OS_EventWaitRemove(pevent, ptcb);
        if (!waiting) {
            // Its wait bit is gone, and so goes the link: a later change
            // cannot put it back on the list, where a post would hand it a
            // message it no longer waits for. Its wait operation cleans up
            // from its own pointer to the object.
            ptcb->OSTCBEventPtr = nullptr;
        }
    }
    ptcb->OSTCBPrio = newprio;
    ptcb->OSTCBY    = y;
    ptcb->OSTCBX    = x;
    ptcb->OSTCBBitY = bity;
    ptcb->OSTCBBitX = bitx;
    if (ready) {
        OS_TaskRdy(ptcb);
    }
    if (waiting) {
        OS_EventWaitAdd(pevent, ptcb);
    }
    OS_EXIT_CRITICAL();
    OS_Sched();
    return OS_NO_ERR;
}

OS_HOT INT8U OSTaskSuspend(INT8U prio)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_TaskPrioValid(prio, true)) {
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    // (Before OSStart there is no current task.)
    const bool self =
        (prio == OS_PRIO_SELF) || ((OSTCBCur != nullptr) && (prio == OSTCBCur->OSTCBPrio));
    OS_TCB *ptcb = OS_TaskPrioSlot(&prio);
    // Without the idle task the ready list could become empty.
    if (prio == OS_TASK_IDLE_PRIO) {
        OS_EXIT_CRITICAL();
        return OS_TASK_SUSPEND_IDLE;
    }
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_TASK_SUSPEND_PRIO;
    }
    if (ptcb == OS_TCB_PLACEHOLDER) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    OS_TaskUnRdy(ptcb);
    ptcb->OSTCBStat |= OS_STAT_SUSPEND;
    OS_EXIT_CRITICAL();
    if (self) {
        OS_Sched();
    }
    return OS_NO_ERR;
}

OS_HOT INT8U OSTaskResume(INT8U prio)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_TaskPrioValid(prio, false)) {
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_TASK_RESUME_PRIO;
    }
    if (ptcb == OS_TCB_PLACEHOLDER) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) == OS_STAT_RDY) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_SUSPENDED;
    }
    ptcb->OSTCBStat &= static_cast<INT8U>(~OS_STAT_SUSPEND);
    if ((ptcb->OSTCBStat == OS_STAT_RDY) && (ptcb->OSTCBDly == 0u)) {
        OS_TaskRdy(ptcb);
        OS_EXIT_CRITICAL();
        OS_Sched();
    } else {
        // Still pending or delayed: the post, time-out or tick that ends the
        // wait makes it ready.
        OS_EXIT_CRITICAL();
    }
    return OS_NO_ERR;
}

INT8U OSTaskNameGet(INT8U prio, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_TaskPrioValid(prio, true)) {
        *err = OS_PRIO_INVALID;
        return 0u;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OS_TaskNamed(prio);
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        *err = OS_TASK_NOT_EXIST;
        return 0u;
    }
    const INT8U len = OS_StrCopy(pname, ptcb->OSTCBTaskName);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return len;
}

void OSTaskNameSet(INT8U prio, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_TaskPrioValid(prio, true)) {
        *err = OS_PRIO_INVALID;
        return;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OS_TaskNamed(prio);
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        *err = OS_TASK_NOT_EXIST;
        return;
    }
    if (OS_StrLen(pname) > (OS_TCB_NAME_SIZE - 1u)) {
        OS_EXIT_CRITICAL();
        *err = OS_ERR_TASK_NAME_TOO_LONG;
        return;
    }
    (void)OS_StrCopy(ptcb->OSTCBTaskName, pname);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA *p_stk_data)
{
    OS_CPU_SR cpu_sr = 0;

    // Zeros before any test, so that a failed call leaves zeros.
    p_stk_data->OSFree = 0u;
    p_stk_data->OSUsed = 0u;
    if (!OS_TaskPrioValid(prio, true)) {
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OS_TaskNamed(prio);
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    if ((ptcb->OSTCBOpt & OS_TASK_OPT_STK_CHK) == 0u) {
        OS_EXIT_CRITICAL();
        return OS_TASK_OPT_ERR;
    }
    const INT32U size = ptcb->OSTCBStkSize;
    const OS_STK *pchk = ptcb->OSTCBStkBottom;
    OS_EXIT_CRITICAL();

    // Only reads the stack, so it may run beside its owner with interrupts
    // enabled. The initial frame at the top is never all zeros.
    INT32U nfree = 0u;
    while ((nfree < size) && (*pchk++ == 0u)) {
        nfree++;
    }
    p_stk_data->OSFree = nfree * sizeof(OS_STK);
    p_stk_data->OSUsed = (size - nfree) * sizeof(OS_STK);
    return OS_NO_ERR;
}

INT8U OSTaskQuery(INT8U prio, OS_TCB *p_task_data)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_TaskPrioValid(prio, true)) {
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OS_TaskPrioSlot(&prio);
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_PRIO_ERR;
    }
    if (ptcb == OS_TCB_PLACEHOLDER) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    OS_MemCopy(reinterpret_cast<INT8U *>(p_task_data), reinterpret_cast<INT8U *>(ptcb),
               sizeof(OS_TCB));
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

// ================================================================ deletion

INT8U OSTaskDel(INT8U prio)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSIntNesting > 0u) {
        return OS_TASK_DEL_ISR;
    }
    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_TASK_DEL_IDLE;
    }
    if (!OS_TaskPrioValid(prio, true)) {
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OS_TaskPrioSlot(&prio);
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    if (ptcb == OS_TCB_PLACEHOLDER) {
        OS_EXIT_CRITICAL();
        return OS_TASK_DEL_ERR;
    }
    OS_TaskUnRdy(ptcb);
    OS_EVENT *pevent = ptcb->OSTCBEventPtr;
    if (pevent != nullptr) {
        OS_EventWaitRemove(pevent, ptcb);
    }
#if OS_CFG_FLAG_EN
    if (ptcb->OSTCBFlagNode != nullptr) {
        OS_FlagUnlink(ptcb->OSTCBFlagNode);
    }
#endif
    ptcb->OSTCBDly    = 0u;
    ptcb->OSTCBStat   = OS_STAT_RDY;
    ptcb->OSTCBPendTO = OS_FALSE;
    if (OSLockNesting < 255u) {
        OSLockNesting++;
    }
    // Lets pending interrupts in. The task is on no ready or wait list by
    // now, and the raised lock keeps their exit from switching tasks.
    OS_EXIT_CRITICAL();
    OS_Dummy();
    OS_ENTER_CRITICAL();
    if (OSLockNesting > 0u) {
        OSLockNesting--;
    }
    OSTaskDelHook(ptcb);
    OSTaskCtr--;
    OSTCBPrioTbl[prio] = nullptr;
    if (ptcb->OSTCBPrev == nullptr) {
        ptcb->OSTCBNext->OSTCBPrev = nullptr;
        OSTCBList                  = ptcb->OSTCBNext;
    } else {
        ptcb->OSTCBPrev->OSTCBNext = ptcb->OSTCBNext;
        ptcb->OSTCBNext->OSTCBPrev = ptcb->OSTCBPrev;
    }
    ptcb->OSTCBNext        = OSTCBFreeList;
    OSTCBFreeList          = ptcb;
    ptcb->OSTCBTaskName[0] = '?';
    ptcb->OSTCBTaskName[1] = OS_ASCII_NUL;
    OS_EXIT_CRITICAL();
    // A task that deleted itself is not ready: this switches away for good.
    OS_Sched();
    return OS_NO_ERR;
}

INT8U OSTaskDelReq(INT8U prio)
{
    OS_CPU_SR cpu_sr = 0;

    if (prio == OS_TASK_IDLE_PRIO) {
        return OS_TASK_DEL_IDLE;
    }
    if (!OS_TaskPrioValid(prio, true)) {
        return OS_PRIO_INVALID;
    }
    if (prio == OS_PRIO_SELF) {
        OS_ENTER_CRITICAL();
        const INT8U stat = OSTCBCur->OSTCBDelReq;
        OS_EXIT_CRITICAL();
        return stat;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    if (ptcb == OS_TCB_PLACEHOLDER) {
        OS_EXIT_CRITICAL();
        return OS_TASK_DEL_ERR;
    }
    ptcb->OSTCBDelReq = OS_TASK_DEL_REQ;
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}
