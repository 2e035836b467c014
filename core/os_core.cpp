// Kernel core: initialisation and the task control block pool, the ready list
// and the scheduler, the clock tick, the idle and statistics tasks, event
// control blocks with their wait lists, and the byte and string routines.
//
// All kernel variables are defined here, zero-initialised: the run-time
// start-up clears them before main, and OSInit gives them their initial
// values.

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

// Entry i is the number of the lowest set bit of i (0 for i = 0). Read-only.
extern "C" const INT8U OSUnMapTbl[256] = {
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

// ========================================================== initialisation

void OSInit(void)
{
    OSInitHookBegin();
    OS_InitMisc();
    OS_InitRdyList();
    OS_InitTCBList();
    OS_InitEventList();
#if OS_CFG_FLAG_EN
    OS_FlagInit();
#endif
#if OS_CFG_MEM_EN
    OS_MemInit();
#endif
#if OS_CFG_Q_EN
    OS_QInit();
#endif
    // The idle task is created first, so that its block is the last of
    // OSTCBList for good: the tick's walk stops at it.
    OS_InitTaskIdle();
    OS_InitTaskStat();
#if OS_CFG_TMR_EN
    OSTmr_Init();
#endif
    OSInitHookEnd();
}

void OS_InitMisc(void)
{
    OSTime        = 0u;
    OSIntNesting  = 0u;
    OSLockNesting = 0u;
    OSTaskCtr     = 0u;
    OSRunning     = OS_FALSE;
    OSCtxSwCtr    = 0u;
    OSIdleCtr     = 0u;
    OSIdleCtrRun  = 0u;
    OSIdleCtrMax  = 0u;
    OSStatRdy     = OS_FALSE;
}

void OS_InitRdyList(void)
{
    OSRdyGrp = 0u;
    for (INT8U i = 0u; i < OS_RDY_TBL_SIZE; i++) {
        OSRdyTbl[i] = 0u;
    }
    OSPrioCur     = 0u;
    OSPrioHighRdy = 0u;
    OSTCBHighRdy  = nullptr;
    OSTCBCur      = nullptr;
}

void OS_InitTCBList(void)
{
    OS_MemClr(reinterpret_cast<INT8U *>(&OSTCBTbl[0]), sizeof(OSTCBTbl));
    OS_MemClr(reinterpret_cast<INT8U *>(&OSTCBPrioTbl[0]), sizeof(OSTCBPrioTbl));
    for (INT8U i = 0u; i < OS_N_TCBS - 1u; i++) {
        OSTCBTbl[i].OSTCBNext        = &OSTCBTbl[i + 1u];
        OSTCBTbl[i].OSTCBTaskName[0] = '?';
        OSTCBTbl[i].OSTCBTaskName[1] = OS_ASCII_NUL;
    }
    OSTCBTbl[OS_N_TCBS - 1u].OSTCBNext        = nullptr;
    OSTCBTbl[OS_N_TCBS - 1u].OSTCBTaskName[0] = '?';
    OSTCBTbl[OS_N_TCBS - 1u].OSTCBTaskName[1] = OS_ASCII_NUL;
    OSTCBList     = nullptr;
    OSTCBFreeList = &OSTCBTbl[0];
}

INT8U OS_TCBInit(INT8U prio, OS_STK *ptos, OS_STK *pbos, INT16U id, INT32U stk_size, void *pext,
                 INT16U opt)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OSTCBFreeList;
    if (ptcb == nullptr) {
        OS_EXIT_CRITICAL();
        return OS_NO_MORE_TCB;
    }
    OSTCBFreeList = ptcb->OSTCBNext;
    OS_EXIT_CRITICAL();

    // The block is on no list and OSTCBPrioTbl[prio] still holds the
    // placeholder: nobody else can see it while it is filled.
    ptcb->OSTCBStkPtr      = ptos;
    ptcb->OSTCBPrio        = prio;
    ptcb->OSTCBStat        = OS_STAT_RDY;
    ptcb->OSTCBPendTO      = OS_FALSE;
    ptcb->OSTCBDly         = 0u;
    ptcb->OSTCBExtPtr      = pext;
    ptcb->OSTCBStkSize     = stk_size;
    ptcb->OSTCBStkBottom   = pbos;
    ptcb->OSTCBOpt         = opt;
    ptcb->OSTCBId          = id;
    ptcb->OSTCBDelReq      = OS_NO_ERR;
    ptcb->OSTCBY           = static_cast<INT8U>(prio >> 3u);
    ptcb->OSTCBBitY        = static_cast<INT8U>(1u << ptcb->OSTCBY);
    ptcb->OSTCBX           = static_cast<INT8U>(prio & 0x07u);
    ptcb->OSTCBBitX        = static_cast<INT8U>(1u << ptcb->OSTCBX);
    ptcb->OSTCBEventPtr    = nullptr;
    ptcb->OSTCBFlagNode    = nullptr;
    ptcb->OSTCBMsg         = nullptr;
    ptcb->OSTCBCtxSwCtr    = 0u;
    ptcb->OSTCBCyclesStart = 0u;
    ptcb->OSTCBCyclesTot   = 0u;
    ptcb->OSTCBStkBase     = nullptr;
    ptcb->OSTCBStkUsed     = 0u;
    ptcb->OSTCBTaskName[0] = '?';
    ptcb->OSTCBTaskName[1] = OS_ASCII_NUL;

    OSTCBInitHook(ptcb);
    OSTaskCreateHook(ptcb);

    OS_ENTER_CRITICAL();
    OSTCBPrioTbl[prio] = ptcb;
    ptcb->OSTCBNext    = OSTCBList;
    ptcb->OSTCBPrev    = nullptr;
    if (OSTCBList != nullptr) {
        OSTCBList->OSTCBPrev = ptcb;
    }
    OSTCBList = ptcb;
    OS_TaskRdy(ptcb);
    OSTaskCtr++;
    OS_EXIT_CRITICAL();
    return OS_NO_ERR;
}

void OS_MemClr(INT8U *pdest, INT16U size)
{
    while (size > 0u) {
        *pdest++ = 0u;
        size--;
    }
}

void OS_MemCopy(INT8U *pdest, INT8U *psrc, INT16U size)
{
    while (size > 0u) {
        *pdest++ = *psrc++;
        size--;
    }
}

INT16U OSVersion(void)
{
    return OS_VERSION;
}

void OS_Dummy(void)
{
}

// ============================================================== scheduling

namespace {

// Finds the highest ready task; when it is not the running one, makes it
// OSTCBHighRdy, counts the switch and returns true.
bool OS_SchedSwitchDue(void)
{
    OS_SchedNew();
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
    const INT8U y = OSUnMapTbl[OSRdyGrp];
    OSPrioHighRdy = static_cast<INT8U>((y << 3u) + OSUnMapTbl[OSRdyTbl[y]]);
}

void OS_Sched(void)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    if ((OSIntNesting == 0u) && (OSLockNesting == 0u) && OS_SchedSwitchDue()) {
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

void OSIntExit(void)
{
    OS_CPU_SR cpu_sr = 0;

    if (OSRunning != OS_TRUE) {
        return;
    }
    OS_ENTER_CRITICAL();
    if (OSIntNesting > 0u) {
        OSIntNesting--;
    }
    if ((OSIntNesting == 0u) && (OSLockNesting == 0u) && OS_SchedSwitchDue()) {
        // Does not come back: the interrupted task resumes later from the
        // frame the exception entry saved.
        OSIntCtxSw();
    }
    OS_EXIT_CRITICAL();
}

void OSSchedLock(void)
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

void OSSchedUnlock(void)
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

void OSStart(void)
{
    if (OSRunning != OS_FALSE) {
        return;
    }
    OS_SchedNew();
    OSPrioCur    = OSPrioHighRdy;
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    OSTCBCur     = OSTCBHighRdy;
    OSStartHighRdy();
}

// ============================================================== clock tick

void OSTimeTick(void)
{
    OS_CPU_SR cpu_sr = 0;

    OSTimeTickHook();

    OS_ENTER_CRITICAL();
    OSTime = OSTime + 1u;
    OS_EXIT_CRITICAL();

    if (OSRunning != OS_TRUE) {
        return;
    }

    switch (OSTickStepState) {
    case OS_TICK_STEP_DIS:
        break;
    case OS_TICK_STEP_WAIT:
        return;
    case OS_TICK_STEP_ONCE:
        OSTickStepState = OS_TICK_STEP_WAIT;
        break;
    default:
        OSTickStepState = OS_TICK_STEP_DIS;
        break;
    }

    // The idle task's block is always last and is never delayed.
    OS_TCB *ptcb = OSTCBList;
    while (ptcb->OSTCBPrio != OS_TASK_IDLE_PRIO) {
        OS_ENTER_CRITICAL();
        if (ptcb->OSTCBDly != 0u) {
            ptcb->OSTCBDly--;
            if (ptcb->OSTCBDly == 0u) {
                if ((ptcb->OSTCBStat & OS_STAT_PEND_ANY) != OS_STAT_RDY) {
                    // The wait timed out; the task leaves the object's wait
                    // list itself when it resumes in its wait operation.
                    ptcb->OSTCBStat &= static_cast<INT8U>(~OS_STAT_PEND_ANY);
                    ptcb->OSTCBPendTO = OS_TRUE;
                } else {
                    ptcb->OSTCBPendTO = OS_FALSE;
                }
                if ((ptcb->OSTCBStat & OS_STAT_SUSPEND) == OS_STAT_RDY) {
                    OS_TaskRdy(ptcb);
                }
            }
        }
        ptcb = ptcb->OSTCBNext;
        OS_EXIT_CRITICAL();
    }
}

// ================================================= idle and statistics tasks

namespace {

// The naming operations take INT8U strings; they only read them.
INT8U *OS_SysTaskName(const char *name)
{
    return const_cast<INT8U *>(reinterpret_cast<const INT8U *>(name));
}

}  // namespace

void OS_InitTaskIdle(void)
{
    INT8U err = OS_NO_ERR;

    (void)OSTaskCreateExt(&OS_TaskIdle, nullptr, &OSTaskIdleStk[OS_SYS_STK_SIZE - 1u],
                          OS_TASK_IDLE_PRIO, OS_TASK_IDLE_ID, &OSTaskIdleStk[0], OS_SYS_STK_SIZE,
                          nullptr, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    OSTaskNameSet(OS_TASK_IDLE_PRIO, OS_SysTaskName("Torvanex Idle"), &err);
}

void OS_InitTaskStat(void)
{
    INT8U err = OS_NO_ERR;

    (void)OSTaskCreateExt(&OS_TaskStat, nullptr, &OSTaskStatStk[OS_SYS_STK_SIZE - 1u],
                          OS_TASK_STAT_PRIO, OS_TASK_STAT_ID, &OSTaskStatStk[0], OS_SYS_STK_SIZE,
                          nullptr, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    OSTaskNameSet(OS_TASK_STAT_PRIO, OS_SysTaskName("Torvanex Stat"), &err);
}

void OS_TaskIdle(void *p_arg)
{
    OS_CPU_SR cpu_sr = 0;

    (void)p_arg;
    for (;;) {
        OS_ENTER_CRITICAL();
        OSIdleCtr = OSIdleCtr + 1u;
        OS_EXIT_CRITICAL();
        OSTaskIdleHook();
    }
}

void OSStatInit(void)
{
    OS_CPU_SR cpu_sr = 0;

    OSTimeDly(2u);  // start the measurement on a tick
    OS_ENTER_CRITICAL();
    OSIdleCtr = 0u;
    OS_EXIT_CRITICAL();
    OSTimeDly(OS_TICK_RATE / 10u);
    OS_ENTER_CRITICAL();
    OSIdleCtrMax = OSIdleCtr;
    OSStatRdy    = OS_TRUE;
    OS_EXIT_CRITICAL();
}

void OS_TaskStat(void *p_arg)
{
    OS_CPU_SR cpu_sr = 0;

    (void)p_arg;
    while (OSStatRdy == OS_FALSE) {
        OSTimeDly(2u * OS_TICK_RATE / 10u);
    }
    INT32U max = OSIdleCtrMax / 100u;
    for (;;) {
        OS_ENTER_CRITICAL();
        OSIdleCtrRun     = OSIdleCtr;
        const INT32U run = OSIdleCtr;
        OSIdleCtr        = 0u;
        OS_EXIT_CRITICAL();
        if (max > 0u) {
            // More idle loops than the reference (run / max above 100) means
            // no load; the subtraction would wrap.
            const INT32U idle_pct = run / max;
            OSCPUUsage = (idle_pct >= 100u) ? static_cast<INT8S>(0)
                                            : static_cast<INT8S>(100u - idle_pct);
        } else {
            OSCPUUsage = 0;
            max        = OSIdleCtrMax / 100u;
        }
        OSTaskStatHook();
        OS_TaskStatStkChk();
        OSTimeDly(OS_TICK_RATE / 10u);
    }
}

void OS_TaskStatStkChk(void)
{
    OS_STK_DATA stk_data;

    for (INT8U prio = 0u; prio <= OS_LOWEST_PRIO; prio++) {
        const INT8U err = OSTaskStkChk(prio, &stk_data);
        if (err == OS_NO_ERR) {
            OS_TCB *ptcb = OSTCBPrioTbl[prio];
            if ((ptcb != nullptr) && (ptcb != OS_TCB_PLACEHOLDER)) {
                ptcb->OSTCBStkBase = ptcb->OSTCBStkBottom + ptcb->OSTCBStkSize;
                ptcb->OSTCBStkUsed = stk_data.OSUsed;
            }
        }
    }
}

// ============================================ event control blocks and names

INT8U OS_EventTaskRdy(OS_EVENT *pevent, void *msg, INT8U msk)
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

void OS_EventTaskWait(OS_EVENT *pevent)
{
    OSTCBCur->OSTCBEventPtr = pevent;
    OS_TaskUnRdy(OSTCBCur);
    OS_EventWaitAdd(pevent, OSTCBCur);
}

void OS_EventTO(OS_EVENT *pevent)
{
    OS_EventWaitRemove(pevent, OSTCBCur);
    OSTCBCur->OSTCBPendTO   = OS_FALSE;
    OSTCBCur->OSTCBStat     = OS_STAT_RDY;
    OSTCBCur->OSTCBEventPtr = nullptr;
}

void OS_EventWaitListInit(OS_EVENT *pevent)
{
    pevent->OSEventGrp = 0u;
    for (INT8U i = 0u; i < OS_EVENT_TBL_SIZE; i++) {
        pevent->OSEventTbl[i] = 0u;
    }
}

void OS_InitEventList(void)
{
    OS_MemClr(reinterpret_cast<INT8U *>(&OSEventTbl[0]), sizeof(OSEventTbl));
    for (INT8U i = 0u; i < OS_N_EVENTS - 1u; i++) {
        OSEventTbl[i].OSEventType    = OS_EVENT_TYPE_UNUSED;
        OSEventTbl[i].OSEventPtr     = &OSEventTbl[i + 1u];
        OSEventTbl[i].OSEventName[0] = '?';
        OSEventTbl[i].OSEventName[1] = OS_ASCII_NUL;
    }
    OSEventTbl[OS_N_EVENTS - 1u].OSEventType    = OS_EVENT_TYPE_UNUSED;
    OSEventTbl[OS_N_EVENTS - 1u].OSEventPtr     = nullptr;
    OSEventTbl[OS_N_EVENTS - 1u].OSEventName[0] = '?';
    OSEventTbl[OS_N_EVENTS - 1u].OSEventName[1] = OS_ASCII_NUL;
    OSEventFreeList = &OSEventTbl[0];
}

namespace {

// Types 1 to 4 are the event control blocks in use (1 and 4 are reserved and
// never occur); 0 is a free block.
bool OS_EventTypeNamed(const OS_EVENT *pevent)
{
    return (pevent->OSEventType >= 1u) && (pevent->OSEventType <= 4u);
}

}  // namespace

INT8U OSEventNameGet(OS_EVENT *pevent, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_EventTypeNamed(pevent)) {
        *err = OS_ERR_EVENT_TYPE;
        return 0u;
    }
    OS_ENTER_CRITICAL();
    const INT8U len = OS_StrCopy(pname, pevent->OSEventName);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
    return len;
}

void OSEventNameSet(OS_EVENT *pevent, INT8U *pname, INT8U *err)
{
    OS_CPU_SR cpu_sr = 0;

    if (!OS_EventTypeNamed(pevent)) {
        *err = OS_ERR_EVENT_TYPE;
        return;
    }
    OS_ENTER_CRITICAL();
    if (OS_StrLen(pname) > (OS_NAME_SIZE - 1u)) {
        OS_EXIT_CRITICAL();
        *err = OS_ERR_EVENT_NAME_TOO_LONG;
        return;
    }
    (void)OS_StrCopy(pevent->OSEventName, pname);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

INT8U OS_StrCopy(INT8U *pdest, INT8U *psrc)
{
    INT8U len = 0u;

    while (*psrc != OS_ASCII_NUL) {
        *pdest++ = *psrc++;
        len++;
    }
    *pdest = OS_ASCII_NUL;
    return len;
}

INT8U OS_StrLen(INT8U *psrc)
{
    INT8U len = 0u;

    // Saturates at 255 instead of wrapping, so that every name-setting
    // operation refuses a string of 255 characters or more as too long.
    while ((*psrc != OS_ASCII_NUL) && (len < 255u)) {
        psrc++;
        len++;
    }
    return len;
}
