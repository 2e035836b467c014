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

struct CritRecord {
    INT32U cpsr_before;         // task level, nothing masked
    INT32U outer;               // outer OS_CPU_SR_Save
    INT32U cpsr_outer;
    INT32U inner;               // inner OS_CPU_SR_Save
    INT32U cpsr_after_inner;    // after the inner restore: still masked
    INT32U ticks_while_masked;  // with at least three tick periods gone by
    INT32U pit_periods_masked;
    INT32U cpsr_after_outer;    // after the outer restore: unmasked again
    INT32U ticks_after_unmask;
    INT32U save_with_flags;     // OS_CPU_SR_Save with N and V set
    INT32U restore_cpsr;        // CPSR after a restore of 0xF000001F with flags clear
    INT32U done;
};
volatile CritRecord CritLog;

struct NestRecord {
    INT32U rounds;
    INT32U irq_calls;
    INT32U fiq_calls;
    INT32U irq_nesting_before;  // OSIntNesting in the IRQ handler, before the FIQ
    INT32U fiq_nesting;         // in the FIQ handler
    INT32U fiq_spsr_mode;       // the mode the FIQ interrupted
    INT32U irq_nesting_after;   // in the IRQ handler, after the FIQ
    INT32U task_nesting_after;  // back in the task
    INT32U wakes;               // the task the FIQ readied ran ...
    INT32U woken_first;         // ... before the interrupted task went on
};
volatile NestRecord NestLog;
volatile INT32U TriggerReturned;

volatile INT32U ExcReturns;

}  // extern "C"

namespace {

OS_STK BoardTaskStk[PORT_TASK_STK_SIZE];
OS_STK HighTaskStk[PORT_TASK_STK_SIZE];
OS_STK MidTaskStk[PORT_TASK_STK_SIZE];
OS_STK LowTaskStk[PORT_TASK_STK_SIZE];

OS_EVENT *NestSem;

constexpr CPU_INT32U NEST_IRQ_SOURCE = 12u;     // TC0: unused, raised from software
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
    CritLog.cpsr_before = ReadCpsr();
    const OS_CPU_SR outer = OS_CPU_SR_Save();
    CritLog.outer = outer;
    CritLog.cpsr_outer = ReadCpsr();
    const OS_CPU_SR inner = OS_CPU_SR_Save();
    CritLog.inner = inner;
    OS_CPU_SR_Restore(inner);
    CritLog.cpsr_after_inner = ReadCpsr();

    // Masked: the tick's interrupt waits, however many periods pass.
    const INT32U t0 = OSTime;
    while ((PIT_PIIR >> 20) < 3u) {
    }
    CritLog.pit_periods_masked = PIT_PIIR >> 20;
    CritLog.ticks_while_masked = OSTime - t0;
    OS_CPU_SR_Restore(outer);
    CritLog.cpsr_after_outer = ReadCpsr();
    CritLog.ticks_after_unmask = OSTime - t0;

    const OS_CPU_SR flagged = SaveWithFlags();
    CritLog.save_with_flags = flagged;
    OS_CPU_SR_Restore(flagged);
    CritLog.restore_cpsr = RestoreKeepsFlags(0xF000001Fu);
    CritLog.done = 1u;
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

extern "C" void NestFiqHandler(void)
{
    NestLog.fiq_nesting = OSIntNesting;
    NestLog.fiq_spsr_mode = ReadSpsr() & 0x1Fu;
    NestLog.fiq_calls = NestLog.fiq_calls + 1u;
    (void)OSSemPost(NestSem);
}

extern "C" void NestIrqHandler(void)
{
    NestLog.irq_nesting_before = OSIntNesting;
    AIC_ISCR = 1u << BSP_ID_FIQ;    // the FIQ comes in here, inside this handler
    NestLog.irq_nesting_after = OSIntNesting;
    NestLog.irq_calls = NestLog.irq_calls + 1u;
    AIC_EOICR = 0u;
}

void NestTriggerTask(void *)
{
    AIC_SVR(BSP_ID_FIQ) = reinterpret_cast<CPU_INT32U>(&NestFiqHandler);
    AIC_SMR(BSP_ID_FIQ) = AIC_SRCTYPE_EXT_POSITIVE_EDGE;
    AIC_SVR(NEST_IRQ_SOURCE) = reinterpret_cast<CPU_INT32U>(&NestIrqHandler);
    AIC_SMR(NEST_IRQ_SOURCE) = AIC_SRCTYPE_INT_POSITIVE_EDGE | 3u;
    AIC_IECR = (1u << BSP_ID_FIQ) | (1u << NEST_IRQ_SOURCE);
    for (;;) {
        TriggerReturned = 0u;
        AIC_ISCR = 1u << NEST_IRQ_SOURCE;
        TriggerReturned = 1u;
        NestLog.task_nesting_after = OSIntNesting;
        NestLog.rounds = NestLog.rounds + 1u;
        OSTimeDly(3);
    }
}

void NestWakeTask(void *)
{
    for (;;) {
        INT8U err = OS_NO_ERR;
        OSSemPend(NestSem, 0u, &err);
        NestLog.wakes = NestLog.wakes + 1u;
        if (TriggerReturned == 0u) {
            NestLog.woken_first = NestLog.woken_first + 1u;
        }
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
    Create(BoardTask, BoardTaskStk, PORT_BOARD_PRIO);
    switch (PortScenario) {
    case PORT_SCENARIO_FRAMES:
        Create(FrameTask, LowTaskStk, PORT_LOW_PRIO);
        break;
    case PORT_SCENARIO_FRAMES_SWITCHED:
        Create(FrameTask, LowTaskStk, PORT_LOW_PRIO);
        Create(PreemptTask, HighTaskStk, PORT_HIGH_PRIO);
        break;
    case PORT_SCENARIO_THUMB:
        Create(ThumbFrameTask, LowTaskStk, PORT_LOW_PRIO);
        Create(ThumbSwitchTask, MidTaskStk, PORT_MID_PRIO);
        break;
    case PORT_SCENARIO_CRITICAL:
        Create(CriticalTask, MidTaskStk, PORT_MID_PRIO);
        break;
    case PORT_SCENARIO_NESTED_FIQ:
        NestSem = OSSemCreate(0u);
        Create(NestTriggerTask, LowTaskStk, PORT_LOW_PRIO);
        Create(NestWakeTask, HighTaskStk, PORT_HIGH_PRIO);
        break;
    case PORT_SCENARIO_SWI_UNDEF:
        Create(ExceptionTask, MidTaskStk, PORT_MID_PRIO);
        break;
    case PORT_SCENARIO_DATA_ABORT:
        Create(DataAbortTask, MidTaskStk, PORT_MID_PRIO);
        break;
    case PORT_SCENARIO_PREFETCH_ABORT:
        Create(PrefetchAbortTask, MidTaskStk, PORT_MID_PRIO);
        break;
    default:
        break;
    }
    OSStart();
    return 0;
}
