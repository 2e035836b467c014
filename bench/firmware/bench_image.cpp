// The benchmark image: small scenarios whose cycles the benchmark program
// (firmware_bench.cpp) counts on the simulated board. The scenario is chosen
// through BenchScenario when main is reached.

#include "bench_scenarios.h"

#include "bsp.h"
#include "torvanex.h"

extern "C" {
// Runs one scenario per boot. main prepares the kernel, creates the tasks that BenchScenario asks
// for and hands over to OSStart. The scenario variables are volatile because the benchmark program
// writes them from outside. Only the tick scenarios create BoardTask, which brings up the board
// once the kernel runs; ping-pong is driven by its two semaphores alone.
volatile INT32U BenchScenario;
volatile INT32U BenchTasks;     // kBenchTick: how many delayed tasks
volatile INT32U BenchSpins;
void BenchPingMark(void);
}

namespace {

constexpr INT32U STK_SIZE = 128u;

OS_STK BoardStk[STK_SIZE];
OS_STK TaskStk[kBenchMaxTickTasks][STK_SIZE];

OS_EVENT *PingSem;
OS_EVENT *PongSem;

// Stacks grow downward, so the kernel gets the address of the last element, stk[127].
void Create(void (*task)(void *), OS_STK *stk, INT8U prio)
{
    (void)OSTaskCreate(task, nullptr, &stk[STK_SIZE - 1u], prio);
}

void BoardTask(void *)
{
    BSP_Init();
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

// PingTask has the higher priority, so its post does not switch tasks; its pend does. PongTask's
// post then preempts PongTask, which makes two switches a round.
void PingTask(void *)
{
    INT8U err = OS_NO_ERR;
    for (;;) {
        BenchPingMark();
        (void)OSSemPost(PongSem);
        OSSemPend(PingSem, 0u, &err);
    }
}

void PongTask(void *)
{
    INT8U err = OS_NO_ERR;
    for (;;) {
        OSSemPend(PongSem, 0u, &err);
        (void)OSSemPost(PingSem);
    }
}

void HighTask(void *)
{
    for (;;) {
        OSTimeDly(1);
    }
}

void SpinTask(void *)
{
    for (;;) {
        BenchSpins = BenchSpins + 1u;
    }
}

void DelayedTask(void *)
{
    for (;;) {
        OSTimeDly(60000u);
    }
}

}  // namespace

// Called once per ping-pong round; the program stops here.
extern "C" __attribute__((noinline)) void BenchPingMark(void)
{
    // The empty asm counts as a side effect, so calls to this function are not optimised away.
    __asm__ volatile("");
}

int main(void)
{
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    switch (BenchScenario) {
    case kBenchPingPong:
        PingSem = OSSemCreate(0u);
        PongSem = OSSemCreate(0u);
        Create(PingTask, TaskStk[0], kBenchPingPrio);
        Create(PongTask, TaskStk[1], kBenchPongPrio);
        break;
    case kBenchIntSwitch:
        Create(BoardTask, BoardStk, kBenchBoardPrio);
        Create(HighTask, TaskStk[0], kBenchHighPrio);
        Create(SpinTask, TaskStk[1], kBenchLowPrio);
        break;
    case kBenchTick:
        Create(BoardTask, BoardStk, kBenchBoardPrio);
        // Both bounds matter: BenchTasks comes from outside, and TaskStk has six stacks. With
        // BenchTasks 2, priorities 1 and 2 are used.
        for (INT32U i = 0u; i < BenchTasks && i < kBenchMaxTickTasks; i++) {
            Create(DelayedTask, TaskStk[i], static_cast<INT8U>(kBenchFirstTickPrio + i));
        }
        break;
    default:
        break;
    }
    OSStart();
    return 0;
}
