// Kernel core: the kernel's variables, and the code that runs all the time:
// the scheduler, interrupt exit and the scheduler lock, the clock tick, and
// the steps that ready a waiting task and put the running one on a wait
// list, and the semaphore's pend and post. (Initialisation, the idle and statistics tasks, event names and the
// byte and string routines are in os_init.cpp.)
//
// All kernel variables are defined here, zero-initialised: the run-time
// start-up clears them before main, and OSInit gives them their initial
// values. Keeping them in the file of the code that uses them most lets the
// compiler reach them from one base address (section anchors) instead of one
// literal per variable.

#include "os_internal.h"

#if defined(OS_CPU_TIME_TICK_HOOK_INLINE)
#include "os_cpu_hook.h"
#endif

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
    INT8U nesting = OSIntNesting;
    if (nesting > 0u) {
        nesting--;
        OSIntNesting = nesting;
    }
    if ((nesting == 0u) && (OSLockNesting == 0u) && OS_SchedSwitchDue()) {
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
    const INT8U state = OSTickStepState;
    if (state == OS_TICK_STEP_DIS) [[likely]] {
        return true;
    }
    if (state == OS_TICK_STEP_WAIT) {
        return false;
    }
    OSTickStepState = (state == OS_TICK_STEP_ONCE) ? OS_TICK_STEP_WAIT : OS_TICK_STEP_DIS;
    return true;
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

#if defined(OS_CPU_TIME_TICK_HOOK_INLINE)
    OS_CPU_TimeTickHookInline();  // OSTimeTickHook's work, without the call
#else
    OSTimeTickHook();
#endif

    // From the tick's handler IRQ is masked already (interrupts do not nest
    // in this build): one section covers the count and the whole walk, and
    // only keeps an FIQ handler out. From a task, or with nesting, the
    // section is left and entered again after each task's step, so that no
    // masked stretch grows with the number of tasks.
    const bool one_section = (OS_CFG_INT_NESTING_EN == 0) && (OSIntNesting != 0u);

    OS_ENTER_CRITICAL();
    OSTime = OSTime + 1u;
    if ((OSRunning != OS_TRUE) || !OS_TickStepGo()) [[unlikely]] {
        OS_EXIT_CRITICAL();
        return;
    }
    // The idle task's block is always last and is never delayed.
    OS_TCB *ptcb = OSTCBList;
    if (one_section) {
        // Nothing can change the list during the walk: the next block is
        // read with this one's, and the walk ends at the block without a
        // next, the idle task's.
        for (OS_TCB *next = ptcb->OSTCBNext; next != nullptr; next = next->OSTCBNext) {
            // The ready table stays in memory: a delay rarely ends, and the
            // compiler would otherwise carry OSRdyGrp through the loop.
            __asm__ volatile("" ::: "memory");
            OS_TickTask(ptcb);
            ptcb = next;
        }
    } else {
        for (; ptcb->OSTCBPrio != OS_TASK_IDLE_PRIO; ptcb = ptcb->OSTCBNext) {
            OS_TickTask(ptcb);
            OS_EXIT_CRITICAL();
            OS_ENTER_CRITICAL();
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
    return OS_EventTaskRdyInline(pevent, msg, msk);
}

OS_HOT void OS_EventTaskWait(OS_EVENT *pevent)
{
    OS_EventTaskWaitInline(pevent);
}

OS_HOT void OS_EventTO(OS_EVENT *pevent)
{
    OS_EventWaitRemove(pevent, OSTCBCur);
    OSTCBCur->OSTCBPendTO   = OS_FALSE;
    OSTCBCur->OSTCBStat     = OS_STAT_RDY;
    OSTCBCur->OSTCBEventPtr = nullptr;
}

// ============================================== semaphore pend and post
//
// Here rather than in os_sem.cpp with the rest of the family: they reach the
// ready table, the wait list's helpers and the scheduler's variables, which
// this file addresses from one base. When a task waits or is readied, each
// does OS_Sched's work inside its own critical section instead of leaving it
// and calling OS_Sched.

#if OS_CFG_SEM_EN

namespace {

// OSSemPend on an empty semaphore: the running task waits. Called inside the
// pend's critical section (cpu_sr is its saved status word), which this
// leaves once the task is on the wait list. OS_Sched's work follows in a
// section of its own (so that neither masked stretch holds both): the pend
// runs at task level with the scheduler unlocked (it has checked both;
// neither changes under a task), and this task has just left the ready
// table. It resumes there, still masked, when a post or its time-out has
// readied it. Out of line, so that the pend's path for an available unit
// saves no registers.
__attribute__((noinline)) OS_HOT void OS_SemPendWait(OS_EVENT *pevent, INT16U timeout, INT8U *err,
                                                    OS_CPU_SR cpu_sr)
{
    OS_TCB *ptcb      = OSTCBCur;
    ptcb->OSTCBStat  |= OS_STAT_SEM;
    ptcb->OSTCBPendTO = OS_FALSE;
    ptcb->OSTCBDly    = timeout;
    OS_EventTaskWaitInline(pevent);
    OS_EXIT_CRITICAL();

    OS_ENTER_CRITICAL();
    if (OS_SchedSwitchDue()) {
        OS_TASK_SW();
    }
    ptcb = OSTCBCur;
    if (ptcb->OSTCBPendTO == OS_TRUE) {
        // The tick (or OSTimeDlyResume) readied us but left us on the wait
        // list; leaving it is our own job.
        OS_EventTO(pevent);
        OS_EXIT_CRITICAL();
        *err = OS_TIMEOUT;
        return;
    }
    ptcb->OSTCBEventPtr = nullptr;
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

// OSSemPost with a waiter: the unit goes to the highest-priority one (the
// count stays 0), and OS_Sched's work follows in the same section. From a
// handler (the tick's post to the timer task) the switch is OSIntExit's to
// make. Called inside the post's critical section, which this leaves; out of
// line for the same reason as OS_SemPendWait.
__attribute__((noinline)) OS_HOT INT8U OS_SemPostRdy(OS_EVENT *pevent, OS_CPU_SR cpu_sr)
{
    (void)OS_EventTaskRdyInline(pevent, nullptr, OS_STAT_SEM);
    if ((OSIntNesting == 0u) && (OSLockNesting == 0u) && OS_SchedSwitchDue()) {
        OS_TASK_SW();
    }
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

}  // namespace

OS_HOT void OSSemPend(OS_EVENT *pevent, INT16U timeout, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    // Both refusals come before the count is looked at, so a pend from the
    // wrong context fails even when a unit is available, and takes none.
    if ((pevent->OSEventType != OS_EVENT_TYPE_SEM) || ((OSIntNesting | OSLockNesting) != 0u)) [[unlikely]] {
        *err = (pevent->OSEventType != OS_EVENT_TYPE_SEM) ? OS_ERR_EVENT_TYPE
               : (OSIntNesting > 0u)                      ? OS_ERR_PEND_ISR
                                                          : OS_ERR_PEND_LOCKED;
        return;
    }
    OS_ENTER_CRITICAL();
    if (pevent->OSEventCnt > 0u) {
        pevent->OSEventCnt--;
        OS_EXIT_CRITICAL();
        *err = OS_NO_ERR;
        return;
    }
    OS_SemPendWait(pevent, timeout, err, cpu_sr);
}

// Not inline in OSTimeTick (whose tick hook posts the timer task's
// semaphore every 100th tick): the call costs only then.
__attribute__((noinline)) OS_HOT INT8U OSSemPost(OS_EVENT *pevent)
{
    OS_CPU_SR cpu_sr = 0;

    if (pevent->OSEventType != OS_EVENT_TYPE_SEM) {
        return OS_ERR_EVENT_TYPE;
    }
    OS_ENTER_CRITICAL();
    if (pevent->OSEventGrp != 0u) {
        return OS_SemPostRdy(pevent, cpu_sr);
    }
    if (pevent->OSEventCnt < OS_SEM_CNT_MAX) {
        pevent->OSEventCnt++;
        OS_EXIT_CRITICAL();
        return OS_NO_ERR;
    }
    OS_EXIT_CRITICAL();
    return OS_SEM_OVF;
}

#endif  // OS_CFG_SEM_EN
