// The port test image: small scenarios that exercise the context switches,
// the exception entries and the critical sections on the board, with the
// real start-up, board support and kernel. The system tests choose the
// scenario (PortScenario) when main is reached, run the image and read what
// the tasks recorded.

#include "port_image.h"

#include "bsp.h"

extern "C" {

volatile INT32U PortScenario;

// An initialised variable, which the run-time start-up copies from flash,
// and what main found in it.
volatile INT32U PortDataWord = 0x600DDA7Au;
volatile INT32U PortDataSeen;

// FrameTask and ThumbFrameTask (port_tasks.S).
volatile INT32U FrameLoops;
volatile INT32U FrameFailures;
volatile INT32U FrameFailSp;
volatile INT32U ThumbFrameLoops;
volatile INT32U ThumbFrameFailures;

volatile INT32U PreemptRuns;

volatile INT32U CritLog[kCritFields];

volatile INT32U NestLog[kNestFields];
volatile INT32U TriggerReturned;

volatile INT32U ExcReturns;

volatile INT32U UnexpLog[kUnexpFields];

// Whether this build lets interrupts nest (the system test reads it), and
// what kScenarioIntNesting recorded.
extern const INT32U PortIntNestingEnabled = OS_CFG_INT_NESTING_EN;
extern const INT32U PortLowPowerIdle = OS_CFG_LOW_POWER_IDLE_EN;
volatile INT32U LoadPeriods;
volatile INT32U IntLog[kIntFields];
volatile INT32U IntLowActive;

}  // extern "C"

namespace {

OS_STK BoardTaskStk[PORT_TASK_STK_SIZE];
OS_STK HighTaskStk[PORT_TASK_STK_SIZE];
OS_STK MidTaskStk[PORT_TASK_STK_SIZE];
OS_STK LowTaskStk[PORT_TASK_STK_SIZE];

OS_EVENT *NestSem;

constexpr CPU_INT32U AIC_SRCTYPE_INT_POSITIVE_EDGE = 0x20u;

void Create(void (*task)(void *), OS_STK *stk, INT8U prio)
{
    (void)OSTaskCreate(task, nullptr, &stk[PORT_TASK_STK_SIZE - 1u], prio);
}

void BoardTask(void *)
{
    BSP_Init();
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

void PreemptTask(void *)
{
    for (;;) {
        ClobberRegisters();
        PreemptRuns = PreemptRuns + 1u;
        OSTimeDly(1);
    }
}

void CriticalTask(void *)
{
    CritLog[kCritCpsrBefore] = ReadCpsr();
    const OS_CPU_SR outer = OS_CPU_SR_Save();
    CritLog[kCritOuter] = outer;
    CritLog[kCritCpsrOuter] = ReadCpsr();
    const OS_CPU_SR inner = OS_CPU_SR_Save();
    CritLog[kCritInner] = inner;
    OS_CPU_SR_Restore(inner);
    CritLog[kCritCpsrAfterInner] = ReadCpsr();

    // Masked: the tick's interrupt waits, however many periods pass.
    const INT32U t0 = OSTime;
    while ((PIT_PIIR >> 20) < 3u) {
    }
    CritLog[kCritPitPeriodsMasked] = PIT_PIIR >> 20;
    CritLog[kCritTicksWhileMasked] = OSTime - t0;
    OS_CPU_SR_Restore(outer);
    CritLog[kCritCpsrAfterOuter] = ReadCpsr();
    CritLog[kCritTicksAfterUnmask] = OSTime - t0;

    const OS_CPU_SR flagged = SaveWithFlags();
    CritLog[kCritSaveWithFlags] = flagged;
    OS_CPU_SR_Restore(flagged);
    CritLog[kCritRestoreCpsr] = RestoreKeepsFlags(0xF000001Fu);
    CritLog[kCritDone] = 1u;
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

extern "C" void NestFiqHandler(void)
{
    NestLog[kNestFiqNesting] = OSIntNesting;
    NestLog[kNestFiqSpsrMode] = ReadSpsr() & OS_CPU_ARM_CPSR_MODE_MSK;
    NestLog[kNestFiqCalls] = NestLog[kNestFiqCalls] + 1u;
    (void)OSSemPost(NestSem);
}

extern "C" void NestIrqHandler(void)
{
    NestLog[kNestIrqNestingBefore] = OSIntNesting;
    AIC_ISCR = 1u << BSP_ID_FIQ;    // the FIQ comes in here, inside this handler
    NestLog[kNestIrqNestingAfter] = OSIntNesting;
    NestLog[kNestIrqCalls] = NestLog[kNestIrqCalls] + 1u;
    AIC_EOICR = 0u;
}

void NestTriggerTask(void *)
{
    AIC_SVR(BSP_ID_FIQ) = reinterpret_cast<CPU_INT32U>(&NestFiqHandler);
    AIC_SMR(BSP_ID_FIQ) = AIC_SRCTYPE_EXT_POSITIVE_EDGE;
    AIC_SVR(kNestIrqSource) = reinterpret_cast<CPU_INT32U>(&NestIrqHandler);
    AIC_SMR(kNestIrqSource) = AIC_SRCTYPE_INT_POSITIVE_EDGE | 3u;
    // Whatever the old source types left pending goes before the enable.
    AIC_ICCR = (1u << BSP_ID_FIQ) | (1u << kNestIrqSource);
    AIC_IECR = (1u << BSP_ID_FIQ) | (1u << kNestIrqSource);
    for (;;) {
        TriggerReturned = 0u;
        AIC_ISCR = 1u << kNestIrqSource;
        TriggerReturned = 1u;
        NestLog[kNestTaskNestingAfter] = OSIntNesting;
        NestLog[kNestRounds] = NestLog[kNestRounds] + 1u;
        OSTimeDly(3);
    }
}

void NestWakeTask(void *)
{
    for (;;) {
        INT8U err = OS_NO_ERR;
        OSSemPend(NestSem, 0u, &err);
        NestLog[kNestWakes] = NestLog[kNestWakes] + 1u;
        if (TriggerReturned == 0u) {
            NestLog[kNestWokenFirst] = NestLog[kNestWokenFirst] + 1u;
        }
    }
}

extern "C" void ExpectedIrqHandler(void)
{
    UnexpLog[kUnexpExpectedCalls] = UnexpLog[kUnexpExpectedCalls] + 1u;
    AIC_EOICR = 0u;
}

// Two sources of the same priority: one left with the default handler of
// BSP_IntCtrlInit, one with a handler of its own, raised in that order.
void UnexpectedIrqTask(void *)
{
    const CPU_INT32U both = (1u << kUnexpectedSource) | (1u << kExpectedSource);
    AIC_SMR(kUnexpectedSource) = AIC_SRCTYPE_INT_POSITIVE_EDGE;
    AIC_SMR(kExpectedSource) = AIC_SRCTYPE_INT_POSITIVE_EDGE;
    AIC_SVR(kExpectedSource) = reinterpret_cast<CPU_INT32U>(&ExpectedIrqHandler);
    AIC_ICCR = both;
    AIC_IECR = both;
    UnexpLog[kUnexpImrBefore] = AIC_IMR;
    AIC_ISCR = 1u << kUnexpectedSource;
    UnexpLog[kUnexpImrAfter] = AIC_IMR;
    AIC_ISCR = 1u << kExpectedSource;
    UnexpLog[kUnexpDone] = 1u;
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

// The low handler raises the high source. With nesting the high handler
// comes in at once, inside the low one; without, it follows once the low
// one has ended. Either way the task it readies runs only after both.
extern "C" void IntHighHandler(void)
{
    IntLog[kIntHighNesting] = OSIntNesting;
    IntLog[kIntHighCalls] = IntLog[kIntHighCalls] + 1u;
    if (IntLowActive != 0u) {
        IntLog[kIntHighInsideLow] = IntLog[kIntHighInsideLow] + 1u;
    }
    (void)OSSemPost(NestSem);
    AIC_EOICR = 0u;
}

extern "C" void IntLowHandler(void)
{
    IntLowActive = 1u;
    IntLog[kIntLowNesting] = OSIntNesting;
    IntLog[kIntLowCalls] = IntLog[kIntLowCalls] + 1u;
    AIC_ISCR = 1u << kIntHighSource;
    for (INT32U i = 0u; i < 10u; i++) {
        (void)IntLog[kIntRounds];   // a moment for the high source to come in
    }
    IntLowActive = 0u;
    AIC_EOICR = 0u;
}

void IntRaiseTask(void *)
{
    const CPU_INT32U both = (1u << kIntLowSource) | (1u << kIntHighSource);
    AIC_SVR(kIntLowSource) = reinterpret_cast<CPU_INT32U>(&IntLowHandler);
    AIC_SMR(kIntLowSource) = AIC_SRCTYPE_INT_POSITIVE_EDGE | 2u;
    AIC_SVR(kIntHighSource) = reinterpret_cast<CPU_INT32U>(&IntHighHandler);
    AIC_SMR(kIntHighSource) = AIC_SRCTYPE_INT_POSITIVE_EDGE | 5u;
    AIC_ICCR = both;
    AIC_IECR = both;
    for (;;) {
        AIC_ISCR = 1u << kIntLowSource;
        IntLog[kIntRounds] = IntLog[kIntRounds] + 1u;
        OSTimeDly(2);
    }
}

void IntWakeTask(void *)
{
    for (;;) {
        INT8U err = OS_NO_ERR;
        OSSemPend(NestSem, 0u, &err);
        IntLog[kIntWakes] = IntLog[kIntWakes] + 1u;
        if (IntLowActive == 0u && IntLog[kIntHighCalls] == IntLog[kIntLowCalls]) {
            IntLog[kIntWokenAfterBoth] = IntLog[kIntWokenAfterBoth] + 1u;
        }
    }
}

// Calibrates the statistics task, then keeps the processor busy for 3 ticks
// of every 10: a CPU usage of 30 %.
void CpuLoadTask(void *)
{
    OSStatInit();
    for (;;) {
        const INT32U start = OSTime;
        while (OSTime - start < 3u) {
        }
        LoadPeriods = LoadPeriods + 1u;
        OSTimeDly(7);
    }
}

void ExceptionTask(void *)
{
    for (;;) {
        RaiseSwiAndUndef();
        ExcReturns = ExcReturns + 1u;
        OSTimeDly(1);
    }
}

void DataAbortTask(void *)
{
    OSTimeDly(5);
    RaiseDataAbort();
}

void PrefetchAbortTask(void *)
{
    OSTimeDly(5);
    RaisePrefetchAbort();
}

}  // namespace

int main(void)
{
    PortDataSeen = PortDataWord;
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    Create(BoardTask, BoardTaskStk, kBoardPrio);
    switch (PortScenario) {
    case kScenarioFrames:
        Create(FrameTask, LowTaskStk, kLowPrio);
        break;
    case kScenarioFramesSwitched:
        Create(FrameTask, LowTaskStk, kLowPrio);
        Create(PreemptTask, HighTaskStk, kHighPrio);
        break;
    case kScenarioThumb:
        Create(ThumbFrameTask, LowTaskStk, kLowPrio);
        Create(ThumbSwitchTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioCritical:
        Create(CriticalTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioNestedFiq:
        NestSem = OSSemCreate(0u);
        Create(NestTriggerTask, LowTaskStk, kLowPrio);
        Create(NestWakeTask, HighTaskStk, kHighPrio);
        break;
    case kScenarioSwiUndef:
        Create(ExceptionTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioDataAbort:
        Create(DataAbortTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioPrefetchAbort:
        Create(PrefetchAbortTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioUnexpectedIrq:
        Create(UnexpectedIrqTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioCpuLoad:
        Create(CpuLoadTask, MidTaskStk, kMidPrio);
        break;
    case kScenarioIntNesting:
        NestSem = OSSemCreate(0u);
        Create(IntRaiseTask, LowTaskStk, kLowPrio);
        Create(IntWakeTask, HighTaskStk, kHighPrio);
        break;
    default:
        break;
    }
    OSStart();
    return 0;
}
