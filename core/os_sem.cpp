// Counting semaphores.
//
// A semaphore is an event control block of type OS_EVENT_TYPE_SEM whose
// OSEventCnt counts the units available. While tasks wait the count is 0: a
// pend waits only on an empty semaphore, and a post that finds a waiter hands
// its unit straight to the highest-priority one instead of counting it.
//
// OSSemPend and OSSemPost, which run all the time, are in os_core.cpp beside
// the kernel's variables (one base address for all of them).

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
