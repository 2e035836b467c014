// Torvanex real-time kernel: its internal functions.
//
// Only the kernel's own sources (and its tests) include this header; the
// application, the board support and the CPU port need torvanex.h alone.
// Every function below states what its caller must guarantee. "Interrupts
// masked" means inside a critical section (OS_ENTER_CRITICAL); "task level"
// means not from an interrupt handler (OSIntNesting is 0).
//
// The internal functions keep C linkage and their plain names like the rest
// of the kernel, so that a debugger and the simulator's reports show them by
// name. The table helpers at the end are inline and have no symbol.

#ifndef TORVANEX_OS_INTERNAL_H
#define TORVANEX_OS_INTERNAL_H

#include "torvanex.h"

// The type argument of OSTmr_Link: the interval from now to the expiry.
constexpr INT8U OS_TMR_LINK_DLY      = 0u;  // a start: OSTmrDly, or OSTmrPeriod if that is 0
constexpr INT8U OS_TMR_LINK_PERIODIC = 1u;  // the periodic re-link: OSTmrPeriod

extern "C" {

// ------------------------------------------- initialisation and scheduling

// OSInit's steps. Called by OSInit only, before OSStart.
void OS_InitMisc(void);
void OS_InitRdyList(void);
void OS_InitTCBList(void);

// Takes a control block from the free list, fills it and makes the task
// ready. Task level, interrupts enabled (masks them itself); the caller holds
// OSTCBPrioTbl[prio] with OS_TCB_PLACEHOLDER.
INT8U OS_TCBInit(INT8U prio, OS_STK *ptos, OS_STK *pbos, INT16U id, INT32U stk_size, void *pext,
                 INT16U opt);

// Sets OSPrioHighRdy from the ready table. Interrupts masked (or before
// OSStart).
void OS_SchedNew(void);
// OSIntExit without the check that the kernel runs and without a critical
// section: for an interrupt exit that knows both (the port's).
void OS_IntExitMasked(void);

// Switches to the highest ready task unless an interrupt is being served or
// the scheduler is locked. Task level; masks interrupts itself, and may be
// called inside a critical section, which the task leaves when it resumes.
void OS_Sched(void);

// Byte loops over memory the caller owns. Any context; the caller masks
// interrupts when the bytes are shared.
void OS_MemClr(INT8U *pdest, INT16U size);
void OS_MemCopy(INT8U *pdest, INT8U *psrc, INT16U size);

// Does nothing. Called between two critical sections so that pending
// interrupts are taken there.
void OS_Dummy(void);

// ---------------------------------------------------- idle and statistics

// Create the idle and the statistics task. Called by OSInit only.
void OS_InitTaskIdle(void);
void OS_InitTaskStat(void);

// The bodies of the idle and the statistics task; never called directly.
void OS_TaskIdle(void *p_arg);
void OS_TaskStat(void *p_arg);

// Records every task's stack use in its control block. Task level (the
// statistics task), interrupts enabled.
void OS_TaskStatStkChk(void);

// ------------------------------------------ event control blocks and names

// Readies the highest-priority waiter of pevent, hands it msg and clears msk
// from its status; returns its priority. Interrupts masked; pevent has at
// least one waiter. May be called from an interrupt handler (a post).
INT8U OS_EventTaskRdy(OS_EVENT *pevent, void *msg, INT8U msk);

// Moves the running task from the ready table to pevent's wait list.
// Interrupts masked, task level.
void OS_EventTaskWait(OS_EVENT *pevent);

// Takes the running task, whose wait timed out, off pevent's wait list and
// marks it ready in its control block. Interrupts masked, task level.
void OS_EventTO(OS_EVENT *pevent);

// Empties pevent's wait list. Interrupts masked, or pevent not yet visible
// to any other task.
void OS_EventWaitListInit(OS_EVENT *pevent);

// Builds the free list of event control blocks. Called by OSInit only.
void OS_InitEventList(void);

// String copy and length of NUL-terminated names. Any context; the caller
// masks interrupts when the string is shared.
INT8U OS_StrCopy(INT8U *pdest, INT8U *psrc);
INT8U OS_StrLen(INT8U *psrc);

// ------------------------------------------------------------------- tasks

// Clears a new task's stack when opt asks for checking and clearing. Task
// level; the stack is not in use yet.
void OS_TaskStkClr(OS_STK *pbos, INT32U size, INT16U opt);

// ---------------------------------------------------------- message queues

// Builds the free list of queue control blocks. Called by OSInit only.
void OS_QInit(void);

// ------------------------------------------------------- event flag groups

// Builds the free list of flag groups. Called by OSInit only.
void OS_FlagInit(void);

// Puts the running task on pgrp's wait list through pnode and takes it off
// the ready table. Interrupts masked, task level.
void OS_FlagBlock(OS_FLAG_GRP *pgrp, OS_FLAG_NODE *pnode, OS_FLAGS flags, INT8U wait_type,
                  INT16U timeout);

// Ends the wait of pnode's task with flags_rdy; OS_TRUE when the task went
// into the ready table. Interrupts masked; may be called from an interrupt
// handler (a post).
BOOLEAN OS_FlagTaskRdy(OS_FLAG_NODE *pnode, OS_FLAGS flags_rdy);

// Takes pnode off its group's wait list. Interrupts masked.
void OS_FlagUnlink(OS_FLAG_NODE *pnode);

// ------------------------------------------------------- memory partitions

// Builds the free list of partition control blocks. Called by OSInit only.
void OS_MemInit(void);

// --------------------------------------------------------- software timers

// Builds the timer pool, the wheel and the two semaphores, and creates the
// timer task. Called by OSInit only.
void OSTmr_Init(void);
void OSTmr_InitTask(void);

// The body of the timer task; never called directly.
void OSTmr_Task(void *p_arg);

// Takes and gives back the timer lock (a pend and a post on OSTmrSem). Task
// level, interrupts enabled; OSTmr_Lock also needs the scheduler unlocked
// and the lock not held by the caller.
void OSTmr_Lock(void);
void OSTmr_Unlock(void);

// Pool and wheel operations. The caller holds the timer lock; interrupts
// stay enabled.
OS_TMR *OSTmr_Alloc(void);
void    OSTmr_Free(OS_TMR *ptmr);
void    OSTmr_Link(OS_TMR *ptmr, INT8U type);
void    OSTmr_Unlink(OS_TMR *ptmr);

}  // extern "C"

// ====================================================== table helpers
//
// The ready table (OSRdyTbl, OSRdyGrp) and each event's wait list
// (OSEventTbl, OSEventGrp) share one encoding: priority p is bit p & 7 of row
// p >> 3, and bit p >> 3 of the group byte is set while that row is not
// empty. A task keeps its row (OSTCBY) and the two bits (OSTCBBitX,
// OSTCBBitY) in its control block. Apart from the initialisers
// (OS_InitRdyList, OS_EventWaitListInit), these helpers are the only code
// that changes the tables; all of them need interrupts masked.
//
// They are forced inline so that the firmware's size-optimised build keeps
// the few instructions in place instead of a call, and each reads the task's
// position where it uses it, as the hand-written code they replaced did, so
// that the firmware's code at those sites stays what it was.

#define OS_TBL_INLINE static inline __attribute__((always_inline))

// Makes the task ready: into the ready table at its priority.
OS_TBL_INLINE void OS_TaskRdy(OS_TCB *ptcb)
{
    OSRdyGrp |= ptcb->OSTCBBitY;
    OSRdyTbl[ptcb->OSTCBY] |= ptcb->OSTCBBitX;
}

// Makes the task not ready: out of the ready table; the group bit goes when
// the row becomes empty.
OS_TBL_INLINE void OS_TaskUnRdy(OS_TCB *ptcb)
{
    const INT8U y = ptcb->OSTCBY;
    OSRdyTbl[y] &= static_cast<INT8U>(~ptcb->OSTCBBitX);
    if (OSRdyTbl[y] == 0u) {
        OSRdyGrp &= static_cast<INT8U>(~ptcb->OSTCBBitY);
    }
}

// Adds the task to pevent's wait list.
OS_TBL_INLINE void OS_EventWaitAdd(OS_EVENT *pevent, OS_TCB *ptcb)
{
    pevent->OSEventTbl[ptcb->OSTCBY] |= ptcb->OSTCBBitX;
    pevent->OSEventGrp |= ptcb->OSTCBBitY;
}

// Removes the task from pevent's wait list.
OS_TBL_INLINE void OS_EventWaitRemove(OS_EVENT *pevent, OS_TCB *ptcb)
{
    pevent->OSEventTbl[ptcb->OSTCBY] &= static_cast<INT8U>(~ptcb->OSTCBBitX);
    if (pevent->OSEventTbl[ptcb->OSTCBY] == 0u) {
        pevent->OSEventGrp &= static_cast<INT8U>(~ptcb->OSTCBBitY);
    }
}

// The same two steps by position (row y, bits bitx and bity), for
// OS_EventTaskRdy, which finds the position in the wait list before it knows
// the task.
OS_TBL_INLINE void OS_RdyTblSet(INT8U y, INT8U bitx, INT8U bity)
{
    OSRdyGrp |= bity;
    OSRdyTbl[y] |= bitx;
}

OS_TBL_INLINE void OS_WaitTblClr(OS_EVENT *pevent, INT8U y, INT8U bitx, INT8U bity)
{
    pevent->OSEventTbl[y] &= static_cast<INT8U>(~bitx);
    if (pevent->OSEventTbl[y] == 0u) {
        pevent->OSEventGrp &= static_cast<INT8U>(~bity);
    }
}

// The priority of the highest ready task, from the ready table.
OS_TBL_INLINE INT8U OS_PrioHighest(void)
{
    const INT8U y = OSUnMapTbl[OSRdyGrp];
    return static_cast<INT8U>((y << 3u) + OSUnMapTbl[OSRdyTbl[y]]);
}

// Finds the highest ready task; when it is not the running one, makes it
// OSTCBHighRdy, counts the switch and returns true. Inline in the scheduler,
// the interrupt exit and the semaphore's post and pend: from an interrupt
// that readied nothing, OSIntExit does no more than the table lookup and the
// compare.
OS_TBL_INLINE bool OS_SchedSwitchDue(void)
{
    OSPrioHighRdy = OS_PrioHighest();
    if (OSPrioHighRdy == OSPrioCur) {
        return false;
    }
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    OSTCBHighRdy->OSTCBCtxSwCtr++;
    OSCtxSwCtr++;
    return true;
}

// OS_EventTaskRdy's work, in the caller (the semaphore's post).
OS_TBL_INLINE INT8U OS_EventTaskRdyInline(OS_EVENT *pevent, void *msg, INT8U msk)
{
    const INT8U y    = OSUnMapTbl[pevent->OSEventGrp];
    const INT8U bity = static_cast<INT8U>(1u << y);
    const INT8U x    = OSUnMapTbl[pevent->OSEventTbl[y]];
    const INT8U bitx = static_cast<INT8U>(1u << x);
    const INT8U prio = static_cast<INT8U>((y << 3u) + x);

    OS_WaitTblClr(pevent, y, bitx, bity);
    OS_TCB *ptcb        = OSTCBPrioTbl[prio];
    ptcb->OSTCBDly      = 0u;
    ptcb->OSTCBEventPtr = nullptr;
    ptcb->OSTCBMsg      = msg;
    ptcb->OSTCBPendTO   = OS_FALSE;
    ptcb->OSTCBStat &= static_cast<INT8U>(~msk);
    if (ptcb->OSTCBStat == OS_STAT_RDY) {
        // A waiter that is also suspended stays off the ready list.
        OS_RdyTblSet(y, bitx, bity);
    }
    return prio;
}

// OS_EventTaskWait's work, in the caller (the semaphore's pend).
OS_TBL_INLINE void OS_EventTaskWaitInline(OS_EVENT *pevent)
{
    OS_TCB *ptcb        = OSTCBCur;
    ptcb->OSTCBEventPtr = pevent;
    OS_TaskUnRdy(ptcb);
    OS_EventWaitAdd(pevent, ptcb);
}

// Ends the task's delay as its time-out would (the tick when the count runs
// out, or OSTimeDlyResume): a wait ends and reports OS_TIMEOUT (the task
// leaves the object's wait list itself when it resumes in its wait
// operation), and the task becomes ready unless it is suspended. True when
// it became ready.
OS_TBL_INLINE bool OS_TaskDlyEnd(OS_TCB *ptcb)
{
    if ((ptcb->OSTCBStat & OS_STAT_PEND_ANY) != OS_STAT_RDY) {
        ptcb->OSTCBStat &= static_cast<INT8U>(~OS_STAT_PEND_ANY);
        ptcb->OSTCBPendTO = OS_TRUE;
    } else {
        ptcb->OSTCBPendTO = OS_FALSE;
    }
    if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) != OS_STAT_RDY) {
        return false;
    }
    OS_TaskRdy(ptcb);
    return true;
}

// The task an operation that accepts OS_PRIO_SELF names: replaces *pprio by
// the running task's priority when it is OS_PRIO_SELF, and returns the slot
// OSTCBPrioTbl[*pprio] as it is (null, OS_TCB_PLACEHOLDER or the task).
// Interrupts masked; *pprio is a valid priority or OS_PRIO_SELF.
OS_TBL_INLINE OS_TCB *OS_TaskPrioSlot(INT8U *pprio)
{
    if (*pprio == OS_PRIO_SELF) {
        *pprio = OSTCBCur->OSTCBPrio;
    }
    return OSTCBPrioTbl[*pprio];
}

#undef OS_TBL_INLINE

#endif  // TORVANEX_OS_INTERNAL_H
