// Message queues.
//
// A queue is an event control block of type OS_EVENT_TYPE_Q joined, through
// OSEventPtr, to a queue control block that runs a ring over the creator's
// array of message slots. A post that finds a task waiting hands the message
// to the highest-priority waiter and leaves the ring alone, so a queue with
// waiters is always empty.
//
// The ring tells full from empty by OSQEntries alone: OSQIn and OSQOut are
// equal in both cases.

#include "os_internal.h"

#if OS_CFG_Q_EN  // the whole family is left out otherwise

namespace {

void *OS_QTake(OS_Q *pq);
void  OS_QInsertBack(OS_Q *pq, void *msg);
void  OS_QInsertFront(OS_Q *pq, void *msg);
INT8U OS_QPost(OS_EVENT *pevent, void *msg, INT8U opt);

}  // namespace


OS_EVENT *OSQCreate(void **start, INT16U size)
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

    OS_ENTER_CRITICAL();
    OS_Q *pq = OSQFreeList;
    if (pq == nullptr) {
        // No queue control block: give the event control block back so that
        // a failed creation costs nothing.
        pevent->OSEventPtr = OSEventFreeList;
        OSEventFreeList    = pevent;
        OS_EXIT_CRITICAL();
        return nullptr;
    }
    OSQFreeList = pq->OSQPtr;
    OS_EXIT_CRITICAL();

    // Both blocks are off their free lists and known to no one yet.
    pq->OSQStart   = start;
    pq->OSQEnd     = &start[size];
    pq->OSQIn      = start;
    pq->OSQOut     = start;
    pq->OSQSize    = size;
    pq->OSQEntries = 0u;
    pevent->OSEventType    = OS_EVENT_TYPE_Q;
    pevent->OSEventCnt     = 0u;
    pevent->OSEventPtr     = pq;
    pevent->OSEventName[0] = '?';
    pevent->OSEventName[1] = OS_ASCII_NUL;
    OS_EventWaitListInit(pevent);
    return pevent;
}

OS_EVENT *OSQDel(OS_EVENT *pevent, INT8U opt, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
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
        while (pevent->OSEventGrp != 0u) {
            (void)OS_EventTaskRdy(pevent, nullptr, OS_STAT_Q);
        }
        break;

    default:
        OS_EXIT_CRITICAL();
        *err = OS_ERR_INVALID_OPT;
        return pevent;
    }
    // Messages still held are dropped with the ring.
    OS_Q *pq = static_cast<OS_Q *>(pevent->OSEventPtr);
    pevent->OSEventName[0] = '?';
    pevent->OSEventName[1] = OS_ASCII_NUL;
    pq->OSQPtr             = OSQFreeList;
    OSQFreeList            = pq;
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

INT8U OSQFlush(OS_EVENT *pevent)
{
    OS_CPU_SR cpu_sr = 0;

    // Without this check a flush of a semaphore would write through its null
    // OSEventPtr.
    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        return OS_ERR_EVENT_TYPE;
    }
    OS_ENTER_CRITICAL();
    OS_Q *pq       = static_cast<OS_Q *>(pevent->OSEventPtr);
    pq->OSQIn      = pq->OSQStart;
    pq->OSQOut     = pq->OSQStart;
    pq->OSQEntries = 0u;
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

OS_HOT void *OSQPend(OS_EVENT *pevent, INT16U timeout, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    // A pend on anything but a queue would read a ring that is not there.
    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        *err = OS_ERR_EVENT_TYPE;
        return nullptr;
    }
    // Both refusals come before the ring is looked at: messages held stay
    // in the queue.
    if (OSIntNesting > 0u) {
        *err = OS_ERR_PEND_ISR;
        return nullptr;
    }
    if (OSLockNesting > 0u) {
        *err = OS_ERR_PEND_LOCKED;
        return nullptr;
    }
    OS_ENTER_CRITICAL();
    OS_Q *pq = static_cast<OS_Q *>(pevent->OSEventPtr);
    if (pq->OSQEntries > 0u) {
        void *pmsg = OS_QTake(pq);
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
        return pmsg;
    }
    OSTCBCur->OSTCBStat  |= OS_STAT_Q;
    OSTCBCur->OSTCBPendTO = OS_FALSE;
    OSTCBCur->OSTCBDly    = timeout;
    OS_EventTaskWait(pevent);
    OS_EXIT_CRITICAL();
    OS_Sched();

    OS_ENTER_CRITICAL();
    if (OSTCBCur->OSTCBPendTO == OS_TRUE) {
        OS_EventTO(pevent);
        OS_EXIT_CRITICAL();
        *err = OS_TIMEOUT;
        return nullptr;
    }
    // A post left the message in our control block.
    void *pmsg = OSTCBCur->OSTCBMsg;
    OSTCBCur->OSTCBMsg      = nullptr;
    OSTCBCur->OSTCBStat     = OS_STAT_RDY;
    OSTCBCur->OSTCBEventPtr = nullptr;
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return pmsg;
}

void *OSQAccept(OS_EVENT *pevent, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        *err = OS_ERR_EVENT_TYPE;
        return nullptr;
    }
    OS_ENTER_CRITICAL();
    OS_Q *pq   = static_cast<OS_Q *>(pevent->OSEventPtr);
    void *pmsg = nullptr;
    if (pq->OSQEntries > 0u) {
        pmsg = OS_QTake(pq);
        *err = OS_NO_ERR;
    } else {
        *err = OS_Q_EMPTY;
    }
    OS_EXIT_CRITICAL();
    return pmsg;
}

OS_HOT INT8U OSQPost(OS_EVENT *pevent, void *msg)
{
    return OS_QPost(pevent, msg, OS_POST_OPT_NONE);
}

INT8U OSQPostFront(OS_EVENT *pevent, void *msg)
{
    return OS_QPost(pevent, msg, OS_POST_OPT_FRONT);
}

INT8U OSQPostOpt(OS_EVENT *pevent, void *msg, INT8U opt)
{
    return OS_QPost(pevent, msg, opt);
}

INT8U OSQQuery(OS_EVENT *pevent, OS_Q_DATA *p_q_data)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        return OS_ERR_EVENT_TYPE;
    }
    OS_ENTER_CRITICAL();
    p_q_data->OSEventGrp = pevent->OSEventGrp;
    for (INT8U i = 0u; i < OS_EVENT_TBL_SIZE; i++) {
        p_q_data->OSEventTbl[i] = pevent->OSEventTbl[i];
    }
    const OS_Q *pq = static_cast<const OS_Q *>(pevent->OSEventPtr);
    p_q_data->OSMsg   = (pq->OSQEntries > 0u) ? *pq->OSQOut : nullptr;
    p_q_data->OSNMsgs = pq->OSQEntries;
    p_q_data->OSQSize = pq->OSQSize;
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

void OS_QInit(void)
{
    OS_MemClr(reinterpret_cast<INT8U *>(&OSQTbl[0]), sizeof(OSQTbl));
    for (INT16U i = 0u; i < (OS_MAX_QS - 1u); i++) {
        OSQTbl[i].OSQPtr = &OSQTbl[i + 1u];
    }
    OSQTbl[OS_MAX_QS - 1u].OSQPtr = nullptr;
    OSQFreeList = &OSQTbl[0];
}

namespace {

// Takes the next message; the caller holds a critical section and has seen
// OSQEntries above 0.
OS_HOT void *OS_QTake(OS_Q *pq)
{
    void *pmsg = *pq->OSQOut++;
    pq->OSQEntries--;
    if (pq->OSQOut == pq->OSQEnd) {
        pq->OSQOut = pq->OSQStart;
    }
    return pmsg;
}

// Appends at the back (FIFO); the caller has seen room for one message.
OS_HOT void OS_QInsertBack(OS_Q *pq, void *msg)
{
    *pq->OSQIn++ = msg;
    if (pq->OSQIn == pq->OSQEnd) {
        pq->OSQIn = pq->OSQStart;
    }
    pq->OSQEntries++;
}

// Inserts before the next message to be taken (LIFO); the caller has seen
// room for one message.
OS_HOT void OS_QInsertFront(OS_Q *pq, void *msg)
{
    if (pq->OSQOut == pq->OSQStart) {
        pq->OSQOut = pq->OSQEnd;
    }
    pq->OSQOut--;
    *pq->OSQOut = msg;
    pq->OSQEntries++;
}

// The post shared by OSQPost, OSQPostFront and OSQPostOpt.
OS_HOT INT8U OS_QPost(OS_EVENT *pevent, void *msg, INT8U opt)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_Q) {
        return OS_ERR_EVENT_TYPE;
    }
    OS_ENTER_CRITICAL();
    if (pevent->OSEventGrp != 0u) {
        if ((opt & OS_POST_OPT_BROADCAST) != 0u) {
            while (pevent->OSEventGrp != 0u) {
                (void)OS_EventTaskRdy(pevent, msg, OS_STAT_Q);
            }
        } else {
            (void)OS_EventTaskRdy(pevent, msg, OS_STAT_Q);
        }
        OS_EXIT_CRITICAL();
        if ((opt & OS_POST_OPT_NO_SCHED) == 0u) {
            OS_Sched();
        }
        return OS_NO_ERR;
    }
    OS_Q *pq = static_cast<OS_Q *>(pevent->OSEventPtr);
    if (pq->OSQEntries >= pq->OSQSize) {
        OS_EXIT_CRITICAL();
        return OS_Q_FULL;
    }
    if ((opt & OS_POST_OPT_FRONT) != 0u) {
        OS_QInsertFront(pq, msg);
    } else {
        OS_QInsertBack(pq, msg);
    }
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

}  // namespace

#endif  // OS_CFG_Q_EN
