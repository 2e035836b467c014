// Kernel initialisation and the kernel code that runs seldom: OSInit and its
// steps, the task control block pool, OSStart, the idle and statistics
// tasks, the event control block pool and names, and the byte and string
// routines. The kernel's variables are defined in os_core.cpp.

#include "os_internal.h"

// ========================================================== initialisation

void OSInit(void)
{
    OSInitHookBegin();
    // The pool, table and counter steps must precede the first task creation: OS_TCBInit takes a
    // block from OSTCBFreeList, sets a bit in the ready table and increments OSTaskCtr, and these
    // steps would wipe that out.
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

// Two flags here steer later code: OSRunning at OS_FALSE lets OSStart proceed, and OSStatRdy at
// OS_FALSE holds the statistics task in its polling loop until OSStatInit has measured a
// reference.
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
    // The group byte and the rows are cleared together, because a group bit may be set only while
    // its row has a bit set.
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
    // Stops one block short because each block links to its successor. The last one is set after
    // the loop with a null link, which OS_TCBInit reads as an exhausted pool.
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

// Works in two short critical sections, one to take the block and one to publish it, and fills the
// block in between with interrupts enabled. When the pool is empty it returns before touching
// OSTCBPrioTbl, so the caller's placeholder is still there. It makes the task ready but does not
// call the scheduler.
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
    // The position in the ready table and wait lists is worked out once here. Priority 12 gives
    // row 1 (OSTCBBitY 0x02) and bit 4 (OSTCBBitX 0x10). The group byte has eight bits, so prio
    // must be below 64.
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

    // Both hooks get a filled block that is not yet in OSTCBPrioTbl or OSTCBList, so they can
    // reach the task only through the pointer.
    OSTCBInitHook(ptcb);
    OSTaskCreateHook(ptcb);

    OS_ENTER_CRITICAL();
    // The table entry, the list links and the ready bit change in one critical section: once the
    // bit is set, the scheduler looks the task up in OSTCBPrioTbl and must not find the
    // placeholder.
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

// Copies upwards from the first byte, so if the areas overlap, pdest must lie below psrc.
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

void OSStart(void)
{
    if (OSRunning != OS_FALSE) {
        return;
    }
    // Needs OSInit to have run: the idle task it created ensures that the ready table is not
    // empty. Nothing has run yet, so the current task is simply set equal to the highest ready
    // one.
    OS_SchedNew();
    OSPrioCur    = OSPrioHighRdy;
    OSTCBHighRdy = OSTCBPrioTbl[OSPrioHighRdy];
    OSTCBCur     = OSTCBHighRdy;
    OSStartHighRdy();
}


// ================================================= idle and statistics tasks

namespace {

// The naming operations take INT8U strings; they only read them.
INT8U *OS_SysTaskName(const char *name)
{
    return const_cast<INT8U *>(reinterpret_cast<const INT8U *>(name));
}

}  // namespace

// The stack grows downwards, so its last element is passed as the top and its first as the bottom.
// OS_TaskStkClr clears a stack only when both options are given.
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

// Counts idle loops over OS_TICK_RATE / 10 ticks, the same interval OS_TaskStat uses, so that the
// two counts compare. It delays, so it must run in a task, and other load during the window would
// lower the reference.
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
    // Waiting here also keeps this task from zeroing OSIdleCtr in the middle of OSStatInit's
    // measurement.
    while (OSStatRdy == OS_FALSE) {
        OSTimeDly(2u * OS_TICK_RATE / 10u);
    }
    // Dividing the reference by 100 first makes run / max a percentage without a multiplication
    // that could overflow. A reference of 50000 gives max 500; a run of 40000 is then 80 percent
    // idle, so usage is 20. A reference below 100 gives 0, which the loop tests before dividing.
    INT32U max = OSIdleCtrMax / 100u;
    for (;;) {
        OS_ENTER_CRITICAL();
        // Read and reset under one mask, so that no idle count is lost between them. The first
        // pass covers the time since OSStatInit's reset, which is longer than one interval, so it
        // can exceed the reference.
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
            // The slot is read afresh because interrupts are enabled and the task may have gone
            // since the check.
            OS_TCB *ptcb = OSTCBPrioTbl[prio];
            if ((ptcb != nullptr) && (ptcb != OS_TCB_PLACEHOLDER)) {
                // Points one element past the highest one, as the size is added in OS_STK units.
                ptcb->OSTCBStkBase = ptcb->OSTCBStkBottom + ptcb->OSTCBStkSize;
                ptcb->OSTCBStkUsed = stk_data.OSUsed;
            }
        }
    }
}

// ============================================ event control blocks and names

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
    // A free block uses OSEventPtr as its link to the next free one. With a single block the loop
    // does nothing and the lines after it build the whole list.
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

// The buffer at pname must hold OS_NAME_SIZE bytes, the longest name plus its NUL. It is left
// untouched when the type is refused.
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
    // Measured in the same critical section as the copy, so the string cannot grow in between, and
    // a refusal keeps the old name. With an OS_NAME_SIZE of 16, 15 characters fit beside the NUL.
    if (OS_StrLen(pname) > (OS_NAME_SIZE - 1u)) {
        OS_EXIT_CRITICAL();
        *err = OS_ERR_EVENT_NAME_TOO_LONG;
        return;
    }
    (void)OS_StrCopy(pevent->OSEventName, pname);
    OS_EXIT_CRITICAL();
    *err = OS_NO_ERR;
}

// Has no bound of its own: the caller must ensure that pdest has room for the string and its NUL.
// The returned length leaves out the NUL and, being 8 bits wide, is right only up to 255.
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
