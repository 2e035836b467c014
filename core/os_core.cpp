// Kernel core: the kernel's variables, and the code that runs all the time:
// the scheduler, interrupt exit and the scheduler lock, the clock tick, and
// the steps that ready a waiting task and put the running one on a wait
// list. (Initialisation, the idle and statistics tasks, event names and the
// byte and string routines are in os_init.cpp.)
//
// All kernel variables are defined here, zero-initialised: the run-time
// start-up clears them before main, and OSInit gives them their initial
// values. Keeping them in the file of the code that uses them most lets the
// compiler reach them from one base address (section anchors) instead of one
// literal per variable.

#include "os_internal.h"

// ================================================================ variables

BOOLEAN OSRunning;
INT8U   OSIntNesting;
INT8U   OSLockNesting;
INT8U   OSPrioCur;
INT8U   OSPrioHighRdy;
OS_TCB *OSTCBCur;
OS_TCB *OSTCBHighRdy;
INT8U   OSRdyGrp;
INT8U   OSRdyTbl[OS_RDY_TBL_SIZE];
OS_TCB  OSTCBTbl[OS_N_TCBS];
OS_TCB *OSTCBFreeList;
OS_TCB *OSTCBList;
OS_TCB *OSTCBPrioTbl[OS_LOWEST_PRIO + 1u];
INT8U   OSTaskCtr;
INT32U  OSCtxSwCtr;

volatile INT32U OSTime;
INT8U           OSTickStepState;

volatile INT32U OSIdleCtr;
INT32U          OSIdleCtrRun;
INT32U          OSIdleCtrMax;
BOOLEAN         OSStatRdy;
INT8S           OSCPUUsage;
OS_STK          OSTaskIdleStk[OS_SYS_STK_SIZE];
OS_STK          OSTaskStatStk[OS_SYS_STK_SIZE];

OS_EVENT  OSEventTbl[OS_N_EVENTS];
OS_EVENT *OSEventFreeList;

#if OS_CFG_Q_EN
OS_Q  OSQTbl[OS_MAX_QS];
OS_Q *OSQFreeList;
#endif

#if OS_CFG_FLAG_EN
OS_FLAG_GRP  OSFlagTbl[OS_N_FLAG_GRPS];
OS_FLAG_GRP *OSFlagFreeList;
#endif

#if OS_CFG_MEM_EN
OS_MEM  OSMemTbl[OS_N_MEM_PARTS];
OS_MEM *OSMemFreeList;
#endif

#if OS_CFG_TMR_EN
OS_TMR       OSTmrTbl[OS_N_TMRS];
OS_TMR_WHEEL OSTmrWheelTbl[OS_N_TMR_SPOKES];
OS_TMR      *OSTmrFreeList;
INT16U       OSTmrFree;
INT16U       OSTmrUsed;
INT32U       OSTmrTime;
OS_EVENT    *OSTmrSem;
OS_EVENT    *OSTmrSemSignal;
OS_STK       OSTmrTaskStk[OS_TMR_TASK_STK_SIZE];
#endif

// Entry i is the number of the lowest set bit of i (0 for i = 0). Read-only;
// in SRAM with the hot code, which looks it up at every scheduling decision.
extern "C" OS_HOT_DATA const INT8U OSUnMapTbl[256] = {
    0u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x00-0x0F
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x10-0x1F
    5u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x20-0x2F
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x30-0x3F
    6u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x40-0x4F
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x50-0x5F
    5u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x60-0x6F
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x70-0x7F
    7u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x80-0x8F
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0x90-0x9F
    5u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0xA0-0xAF
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0xB0-0xBF
    6u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0xC0-0xCF
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0xD0-0xDF
    5u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0xE0-0xEF
    4u, 0u, 1u, 0u, 2u, 0u, 1u, 0u, 3u, 0u, 1u, 0u, 2u, 0u, 1u, 0u,  // 0xF0-0xFF
};

// ============================================================== scheduling

namespace {

// Finds the highest ready task; when it is not the running one, makes it
// OSTCBHighRdy, counts the switch and returns true. Inline in both callers:
// from an interrupt that readied nothing, OSIntExit does no more than the
// table lookup and the compare.
// The priority of the highest ready task, from the ready table.
__attribute__((always_inline)) inline INT8U OS_PrioHighest(void)
{
    const INT8U y = OSUnMapTbl[OSRdyGrp];
    return static_cast<INT8U>((y << 3u) + OSUnMapTbl[OSRdyTbl[y]]);
}

__attribute__((always_inline)) inline bool OS_SchedSwitchDue(void)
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

}  // namespace

void OS_SchedNew(void)
{
    OSPrioHighRdy = OS_PrioHighest();
}

OS_HOT void OS_Sched(void)
{
    OS_CPU_SR cpu_sr = 0;

    // From an interrupt handler (a post, a resume) the switch is OSIntExit's
    // to make: return at once. OSIntNesting is not 0 only while a handler
    // runs, and a handler that interrupts a task gives it back as it found
    // it, so the test needs no critical section.
    if (OSIntNesting != 0u) {
        return;
    }
    OS_ENTER_CRITICAL();
    if ((OSLockNesting == 0u) && OS_SchedSwitchDue()) {
        // Requested with interrupts masked: this task's saved context keeps
        // them masked, and it leaves the section when it resumes.
        OS_TASK_SW();
    }
    OS_EXIT_CRITICAL();
}

void OSIntEnter(void)
{
    // Interrupt handlers run with interrupts masked: no section needed.
    if (OSRunning == OS_TRUE) {
        if (OSIntNesting < 255u) {
            OSIntNesting++;
        }
    }
}

// The interrupt exit's work once the kernel runs, with interrupts masked:
// the port's interrupt entry calls it straight (it knows both), OSIntExit
// from a handler written in C.
OS_HOT void OS_IntExitMasked(void)
{
    if (OSIntNesting > 0u) {
        OSIntNesting--;
    }
    if ((OSIntNesting == 0u) && (OSLockNesting == 0u) && OS_SchedSwitchDue()) {
        // Does not come back: the interrupted task resumes later from the
        // frame the exception entry saved.
        OSIntCtxSw();
    }
}

void OSIntExit(void)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSRunning != OS_TRUE) {
        return;
    }
    OS_ENTER_CRITICAL();
    OS_IntExitMasked();
    OS_EXIT_CRITICAL();
}

OS_HOT void OSSchedLock(void)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSRunning == OS_TRUE) {
        OS_ENTER_CRITICAL();
        if ((OSIntNesting == 0u) && (OSLockNesting < 255u)) {
            OSLockNesting++;
        }
        OS_EXIT_CRITICAL();
    }
}

OS_HOT void OSSchedUnlock(void)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSRunning == OS_TRUE) {
        OS_ENTER_CRITICAL();
        if (OSLockNesting > 0u) {
            OSLockNesting--;
            if ((OSLockNesting == 0u) && (OSIntNesting == 0u)) {
                OS_EXIT_CRITICAL();
                OS_Sched();
            } else {
                OS_EXIT_CRITICAL();
            }
        } else {
            OS_EXIT_CRITICAL();
        }
    }
}

// ============================================================== clock tick

namespace {

// Whether this tick counts for the delays, by the tick-step state a debugger
// sets: held, one tick and then held, or normal.
__attribute__((always_inline)) inline bool OS_TickStepGo(void)
{
    switch (OSTickStepState) {
    case OS_TICK_STEP_DIS:
        return true;
    case OS_TICK_STEP_WAIT:
        return false;
    case OS_TICK_STEP_ONCE:
        OSTickStepState = OS_TICK_STEP_WAIT;
        return true;
    default:
        OSTickStepState = OS_TICK_STEP_DIS;
        return true;
    }
}

// One task's delay on a tick. Interrupts masked.
__attribute__((always_inline)) inline void OS_TickTask(OS_TCB *ptcb)
{
    const INT16U dly = ptcb->OSTCBDly;
    if (dly != 0u) {
        ptcb->OSTCBDly = static_cast<INT16U>(dly - 1u);
        if (dly == 1u) {
            (void)OS_TaskDlyEnd(ptcb);
        }
    }
}

}  // namespace

OS_HOT void OSTimeTick(void)
{
    OS_CPU_SR cpu_sr = 0;

    OSTimeTickHook();

    // From the tick's handler IRQ is masked already (interrupts do not nest
    // in this build): one section covers the count and the whole walk, and
    // only keeps an FIQ handler out. From a task, or with nesting, the
    // section is left and entered again after each task's step, so that no
    // masked stretch grows with the number of tasks.
    const bool one_section = (OS_CFG_INT_NESTING_EN == 0) && (OSIntNesting != 0u);

    OS_ENTER_CRITICAL();
    OSTime = OSTime + 1u;
    if ((OSRunning == OS_TRUE) && OS_TickStepGo()) {
        // The idle task's block is always last and is never delayed.
        for (OS_TCB *ptcb = OSTCBList; ptcb->OSTCBPrio != OS_TASK_IDLE_PRIO; ptcb = ptcb->OSTCBNext) {
            OS_TickTask(ptcb);
            if (!one_section) {
                OS_EXIT_CRITICAL();
                OS_ENTER_CRITICAL();
            }
        }
    }
    OS_EXIT_CRITICAL();
}

// ================================================================ idle task

// Runs whenever nothing else is ready, so its critical section is short
// (inline, in SRAM): an interrupt that comes in waits for it.
OS_HOT void OS_TaskIdle(void *p_arg)
{
    OS_CPU_SR cpu_sr = 0;

    (void)p_arg;
    for (;;) {
#if OS_CFG_LOW_POWER_IDLE_EN
        // The processor sleeps until the next interrupt. OSIdleCtr grows by
        // the time asleep (in the port's units) instead of by one a pass, so
        // that the statistics task's ratio of idle counts stays the share of
        // idle time.
        const INT32U asleep = OS_CPU_IdleSleep();
        OS_ENTER_CRITICAL();
        OSIdleCtr = OSIdleCtr + asleep;
        OS_EXIT_CRITICAL();
#else
        OS_ENTER_CRITICAL();
        OSIdleCtr = OSIdleCtr + 1u;
        OS_EXIT_CRITICAL();
#endif
        OSTaskIdleHook();
    }
}

// ============================================ event control blocks and names

OS_HOT INT8U OS_EventTaskRdy(OS_EVENT *pevent, void *msg, INT8U msk)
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

OS_HOT void OS_EventTaskWait(OS_EVENT *pevent)
{
    OSTCBCur->OSTCBEventPtr = pevent;
    OS_TaskUnRdy(OSTCBCur);
    OS_EventWaitAdd(pevent, OSTCBCur);
}

OS_HOT void OS_EventTO(OS_EVENT *pevent)
{
    OS_EventWaitRemove(pevent, OSTCBCur);
    OSTCBCur->OSTCBPendTO   = OS_FALSE;
    OSTCBCur->OSTCBStat     = OS_STAT_RDY;
    OSTCBCur->OSTCBEventPtr = nullptr;
}

