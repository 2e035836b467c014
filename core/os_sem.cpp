// Counting semaphores.
//
// A semaphore is an event control block of type OS_EVENT_TYPE_SEM whose
// OSEventCnt counts the units available. While tasks wait the count is 0: a
// pend waits only on an empty semaphore, and a post that finds a waiter hands
// its unit straight to the highest-priority one instead of counting it.

#include "os_internal.h"

#if OS_CFG_SEM_EN  // the whole family is left out otherwise

OS_EVENT *OSSemCreate(INT16U cnt)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSIntNesting > 0u) {
        return nullptr;
    }
    OS_ENTER_CRITICAL();
    OS_EVENT *pevent = OSEventFreeList;
    if (OSEventFreeList != nullptr) {
        OSEventFreeList = static_cast<OS_EVENT *>(OSEventFreeList->OSEventPtr);
    }
    OS_EXIT_CRITICAL();
    if (pevent == nullptr) {
        return nullptr;
    }
    // The block is off the free list and not yet known to anyone: fill it
    // without holding off interrupts.
    pevent->OSEventType    = OS_EVENT_TYPE_SEM;
    pevent->OSEventCnt     = cnt;
    pevent->OSEventPtr     = nullptr;
    pevent->OSEventName[0] = '?';
    pevent->OSEventName[1] = OS_ASCII_NUL;
    OS_EventWaitListInit(pevent);
    return pevent;
}

OS_EVENT *OSSemDel(OS_EVENT *pevent, INT8U opt, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        *err = OS_ERR_EVENT_TYPE;
        return pevent;
    }
    if (OSIntNesting > 0u) {
        *err = OS_ERR_DEL_ISR;
        return pevent;
    }
    OS_ENTER_CRITICAL();
    const BOOLEAN tasks_waiting = (pevent->OSEventGrp != 0u) ? OS_TRUE : OS_FALSE;
    switch (opt) {
    case OS_DEL_NO_PEND:
        if (tasks_waiting == OS_TRUE) {
            OS_EXIT_CRITICAL();
            *err = OS_ERR_TASK_WAITING;
            return pevent;
        }
        break;

    case OS_DEL_ALWAYS:
        // Every waiter resumes as if posted, highest priority first.
        while (pevent->OSEventGrp != 0u) {
            (void)OS_EventTaskRdy(pevent, nullptr, OS_STAT_SEM);
        }
        break;

    default:
        OS_EXIT_CRITICAL();
        *err = OS_ERR_INVALID_OPT;
        return pevent;
    }
    pevent->OSEventName[0] = '?';
    pevent->OSEventName[1] = OS_ASCII_NUL;
    pevent->OSEventType    = OS_EVENT_TYPE_UNUSED;
    pevent->OSEventPtr     = OSEventFreeList;
    pevent->OSEventCnt     = 0u;
    OSEventFreeList        = pevent;
    OS_EXIT_CRITICAL();
    if (tasks_waiting == OS_TRUE) {
        OS_Sched();
    }
    *err = OS_NO_ERR;
    return nullptr;
}

OS_HOT void OSSemPend(OS_EVENT *pevent, INT16U timeout, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        *err = OS_ERR_EVENT_TYPE;
        return;
    }
    // Both refusals come before the count is looked at, so a pend from the
    // wrong context fails even when a unit is available, and takes none.
    if (OSIntNesting > 0u) {
        *err = OS_ERR_PEND_ISR;
        return;
    }
    if (OSLockNesting > 0u) {
        *err = OS_ERR_PEND_LOCKED;
        return;
    }
    OS_ENTER_CRITICAL();
    if (pevent->OSEventCnt > 0u) {
        pevent->OSEventCnt--;
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
        return;
    }
    OSTCBCur->OSTCBStat  |= OS_STAT_SEM;
    OSTCBCur->OSTCBPendTO = OS_FALSE;
    OSTCBCur->OSTCBDly    = timeout;
    OS_EventTaskWait(pevent);
    OS_EXIT_CRITICAL();
    OS_Sched();

    OS_ENTER_CRITICAL();
    if (OSTCBCur->OSTCBPendTO == OS_TRUE) {
        // The tick (or OSTimeDlyResume) readied us but left us on the wait
        // list; leaving it is our own job.
        OS_EventTO(pevent);
        OS_EXIT_CRITICAL();
        *err = OS_TIMEOUT;
        return;
    }
    OSTCBCur->OSTCBEventPtr = nullptr;
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

INT16U OSSemAccept(OS_EVENT *pevent)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        return 0u;
    }
    OS_ENTER_CRITICAL();
    const INT16U cnt = pevent->OSEventCnt;
    if (cnt > 0u) {
        pevent->OSEventCnt--;
    }
    OS_EXIT_CRITICAL();
    return cnt;
}

OS_HOT INT8U OSSemPost(OS_EVENT *pevent)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        return OS_ERR_EVENT_TYPE;
    }
    OS_ENTER_CRITICAL();
    if (pevent->OSEventGrp != 0u) {
        // The unit goes to the waiter; the count stays 0.
        (void)OS_EventTaskRdy(pevent, nullptr, OS_STAT_SEM);
        OS_EXIT_CRITICAL();
        // From a handler (the tick's post to the timer task) OS_Sched would
        // return at once: the call is left out there.
        if (OSIntNesting == 0u) {
            OS_Sched();
        }
        return OS_NO_ERR;
    }
    if (pevent->OSEventCnt < OS_SEM_CNT_MAX) {
        pevent->OSEventCnt++;
        OS_EXIT_CRITICAL();
        return OS_NO_ERR;
    }
    OS_EXIT_CRITICAL();
    return OS_SEM_OVF;
}

INT8U OSSemQuery(OS_EVENT *pevent, OS_SEM_DATA *p_sem_data)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        return OS_ERR_EVENT_TYPE;
    }
    OS_ENTER_CRITICAL();
    p_sem_data->OSEventGrp = pevent->OSEventGrp;
    for (INT8U i = 0u; i < OS_EVENT_TBL_SIZE; i++) {
        p_sem_data->OSEventTbl[i] = pevent->OSEventTbl[i];
    }
    p_sem_data->OSCnt = pevent->OSEventCnt;
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

void OSSemSet(OS_EVENT *pevent, INT16U cnt, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        *err = OS_ERR_EVENT_TYPE;
        return;
    }
    OS_ENTER_CRITICAL();
    *err = OS_NO_ERR;
    if (pevent->OSEventCnt > 0u) {
        pevent->OSEventCnt = cnt;
    } else if (pevent->OSEventGrp == 0u) {
        pevent->OSEventCnt = cnt;
    } else {
        // A count of 0 with waiters stays 0: setting a count never releases
        // anyone, and a non-zero count beside waiting tasks would break the
        // rule that waiters only exist on an empty semaphore.
        *err = OS_ERR_TASK_WAITING;
    }
    OS_EXIT_CRITICAL();
}

#endif  // OS_CFG_SEM_EN
