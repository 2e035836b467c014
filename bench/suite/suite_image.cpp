// The benchmark suite's image: eight test shapes of a common RTOS benchmark,
// written for this kernel. Each test runs its tasks beside the kernel's own
// (idle, statistics, timer); a reporter task at the highest priority wakes
// once per period, adds up the tasks' counters and records the operations of
// the period just ended in SuiteReport. The test is chosen through SuiteTest
// when main is reached (suite_bench.cpp does that and reads the report).
//
// A kernel call that fails counts in SuiteErrors; the program refuses a run
// with any.

#include "suite_tests.h"

#include "bsp.h"
#include "torvanex.h"

extern "C" {
volatile INT32U SuiteTest;
volatile INT32U SuiteCounter[5];
volatile INT32U SuiteReport[kSuiteMaxPeriods];
volatile INT32U SuitePeriods;
volatile INT32U SuiteErrors;
// The basic-processing test's result, so that its work is not optimised out.
volatile INT32U SuiteBasicSum;
void SuiteIrqHandler(void);
}

namespace {

constexpr INT32U STK_SIZE = 128u;
constexpr INT8U REPORTER_PRIO = 0u;
constexpr INT8U FIRST_PRIO = 2u;   // the tests' tasks: FIRST_PRIO .. FIRST_PRIO + 4
constexpr INT8U TASKS = 5u;

OS_STK ReporterStk[STK_SIZE];
OS_STK TaskStk[TASKS][STK_SIZE];

OS_EVENT *Sem;
OS_EVENT *Queue;
void *QueueSlots[4];
OS_MEM *Partition;
INT32U PartitionMem[4][32];   // four blocks of 128 bytes

void Count(INT32U i)
{
    SuiteCounter[i] = SuiteCounter[i] + 1u;
}

void Check(INT8U err)
{
    if (err != OS_NO_ERR) {
        SuiteErrors = SuiteErrors + 1u;
    }
}

INT8U Prio(INT32U task)
{
    return static_cast<INT8U>(FIRST_PRIO + task);
}

// Task number i of a test, from its argument.
INT32U TaskNo(void *p_arg)
{
    return reinterpret_cast<INT32U>(p_arg);
}

void Create(void (*task)(void *), INT32U i)
{
    Check(OSTaskCreate(task, reinterpret_cast<void *>(i), &TaskStk[i][STK_SIZE - 1u], Prio(i)));
}

// Brings up the board (the tick starts here), then reports once per period.
void ReporterTask(void *)
{
    BSP_Init();
    INT32U last = 0u;
    for (INT32U period = 0u;; period++) {
        OSTimeDly(kSuitePeriodTicks);
        INT32U total = 0u;
        for (INT32U i = 0u; i < TASKS; i++) {
            total += SuiteCounter[i];
        }
        if (period < kSuiteMaxPeriods) {
            SuiteReport[period] = total - last;
            SuitePeriods = period + 1u;
        }
        last = total;
    }
}

// ------------------------------------------------------- basic processing
// A fixed computation over a small table, counted once per pass.
void BasicTask(void *)
{
    INT32U table[16];
    for (INT32U i = 0u; i < 16u; i++) {
        table[i] = i;
    }
    for (;;) {
        INT32U sum = 0u;
        for (INT32U i = 0u; i < 16u; i++) {
            table[i] = (table[i] * 5u + 1u) ^ (table[i] >> 3);
            sum += table[i];
        }
        SuiteBasicSum = sum;
        Count(0u);
    }
}

// --------------------------------------------------- cooperative scheduling
// Five tasks of distinct priorities pass control round a ring. The kernel
// has no equal priorities to yield among, so a task hands on with the
// scheduler locked: it resumes the next task and suspends itself, and the
// switch comes at the unlock, the one point where it gives control away.
// No resume preempts, whatever the next task's priority.
void CooperativeTask(void *p_arg)
{
    const INT32U i = TaskNo(p_arg);
    const INT8U next = Prio((i + 1u) % TASKS);
    for (;;) {
        Count(i);
        OSSchedLock();
        Check(OSTaskResume(next));
        Check(OSTaskSuspend(OS_PRIO_SELF));
        OSSchedUnlock();
    }
}

// ---------------------------------------------------- preemptive scheduling
// The lowest task resumes the one above it, which preempts it at once and
// resumes the next one up, and so on; each then suspends itself, and
// control falls back down to the lowest.
void PreemptiveTask(void *p_arg)
{
    const INT32U i = TaskNo(p_arg);
    if (i == TASKS - 1u) {
        for (;;) {
            Count(i);
            Check(OSTaskResume(Prio(i - 1u)));
        }
    }
    for (;;) {
        Check(OSTaskSuspend(OS_PRIO_SELF));
        Count(i);
        if (i > 0u) {
            Check(OSTaskResume(Prio(i - 1u)));
        }
    }
}

// ------------------------------------------------------- interrupts
void RaiseIrq(void)
{
    AIC_ISCR = 1u << kSuiteIrqSource;
}

void IrqInit(void)
{
    constexpr CPU_INT32U AIC_SRCTYPE_INT_POSITIVE_EDGE = 0x20u;
    AIC_SVR(kSuiteIrqSource) = reinterpret_cast<CPU_INT32U>(&SuiteIrqHandler);
    AIC_SMR(kSuiteIrqSource) = AIC_SRCTYPE_INT_POSITIVE_EDGE | 3u;
    AIC_ICCR = 1u << kSuiteIrqSource;
    AIC_IECR = 1u << kSuiteIrqSource;
}

// Raises the interrupt and takes the semaphore its handler gives.
void InterruptTask(void *)
{
    IrqInit();
    for (;;) {
        INT8U err = OS_NO_ERR;
        RaiseIrq();
        OSSemPend(Sem, 0u, &err);
        Check(err);
        Count(0u);
    }
}

// The low task raises the interrupt; its handler resumes the high task,
// which runs before the low one goes on, and suspends itself again.
void IntPreemptLowTask(void *)
{
    IrqInit();
    for (;;) {
        RaiseIrq();
    }
}

void IntPreemptHighTask(void *)
{
    for (;;) {
        Check(OSTaskSuspend(OS_PRIO_SELF));
        Count(0u);
    }
}

// ------------------------------------------------------ message processing
// A 16-byte message is copied into a slot, the slot goes through the queue
// (which carries one pointer per message), and the message is copied out
// and checked on the other side.
void MessageTask(void *)
{
    INT32U slot[kSuiteMsgWords];
    INT32U received[kSuiteMsgWords];
    for (INT32U n = 0u;; n++) {
        for (INT32U w = 0u; w < kSuiteMsgWords; w++) {
            slot[w] = n + w;
        }
        Check(OSQPost(Queue, slot));
        INT8U err = OS_NO_ERR;
        const INT32U *msg = static_cast<const INT32U *>(OSQPend(Queue, 0u, &err));
        Check(err);
        for (INT32U w = 0u; w < kSuiteMsgWords; w++) {
            received[w] = msg[w];
        }
        if (received[0] != n || received[kSuiteMsgWords - 1u] != n + kSuiteMsgWords - 1u) {
            Check(OS_Q_EMPTY);
        }
        Count(0u);
    }
}

// ---------------------------------------------------------- synchronisation
void SyncTask(void *)
{
    for (;;) {
        INT8U err = OS_NO_ERR;
        OSSemPend(Sem, 0u, &err);
        Check(err);
        Check(OSSemPost(Sem));
        Count(0u);
    }
}

// -------------------------------------------------------- memory allocation
void MemoryTask(void *)
{
    for (;;) {
        INT8U err = OS_NO_ERR;
        void *blk = OSMemGet(Partition, &err);
        Check(err);
        Check(OSMemPut(Partition, blk));
        Count(0u);
    }
}

}  // namespace

// The handler of the software interrupt: a post (interrupt processing) or a
// resume of the higher task (interrupt preemption).
void SuiteIrqHandler(void)
{
    if (SuiteTest == kSuiteInterrupt) {
        Check(OSSemPost(Sem));
    } else {
        Check(OSTaskResume(Prio(0u)));
    }
    AIC_EOICR = 0u;
}

int main(void)
{
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    (void)OSTaskCreate(ReporterTask, nullptr, &ReporterStk[STK_SIZE - 1u], REPORTER_PRIO);
    INT8U err = OS_NO_ERR;
    switch (SuiteTest) {
    case kSuiteBasic:
        Create(BasicTask, 0u);
        break;
    case kSuiteCooperative:
        for (INT32U i = 0u; i < TASKS; i++) {
            Create(CooperativeTask, i);
        }
        for (INT32U i = 1u; i < TASKS; i++) {
            Check(OSTaskSuspend(Prio(i)));
        }
        break;
    case kSuitePreemptive:
        for (INT32U i = 0u; i < TASKS; i++) {
            Create(PreemptiveTask, i);
        }
        break;
    case kSuiteInterrupt:
        Sem = OSSemCreate(0u);
        Create(InterruptTask, 3u);
        break;
    case kSuiteIntPreempt:
        Create(IntPreemptHighTask, 0u);
        Create(IntPreemptLowTask, 3u);
        break;
    case kSuiteMessage:
        Queue = OSQCreate(QueueSlots, 4u);
        Create(MessageTask, 0u);
        break;
    case kSuiteSync:
        Sem = OSSemCreate(1u);
        Create(SyncTask, 0u);
        break;
    case kSuiteMemory:
        Partition = OSMemCreate(PartitionMem, 4u, sizeof PartitionMem[0], &err);
        Check(err);
        Create(MemoryTask, 0u);
        break;
    default:
        break;
    }
    OSStart();
    return 0;
}
