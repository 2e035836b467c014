// A firmware image with a task stack overflow: DeepTask recurses a little
// deeper every tick on a 64-word stack until it runs over its bottom into
// whatever the linker put below it. SteadyTask and GuardTask beside it keep
// shallow stacks. Nothing in the firmware
// checks: the simulator's stack watch must find it.

#include "bsp.h"
#include "torvanex.h"

extern "C" {

OS_STK GuardStk[64];
OS_STK DeepStk[64];
OS_STK SteadyStk[128];
OS_STK BoardStk[128];
volatile INT32U DeepDepth;  // the recursion's depth this round
volatile INT32U DeepSum;

// Each level keeps a few words on the stack (the array and the return).
__attribute__((noinline)) INT32U Descend(INT32U level)
{
    volatile INT32U local[4] = {level, level + 1u, level + 2u, level + 3u};
    if (level == 0u) {
        return local[0];
    }
    return Descend(level - 1u) + local[1];
}

}  // extern "C"

namespace {

constexpr INT8U BOARD_PRIO = 0u;
constexpr INT8U DEEP_PRIO = 4u;
constexpr INT8U STEADY_PRIO = 5u;
constexpr INT8U GUARD_PRIO = 6u;

void DeepTask(void *)
{
    for (;;) {
        DeepDepth = DeepDepth + 1u;
        DeepSum = Descend(DeepDepth);
        OSTimeDly(1u);
    }
}

void SteadyTask(void *)
{
    for (;;) {
        OSTimeDly(2u);
    }
}

void GuardTask(void *)
{
    for (;;) {
        OSTimeDly(100u);
    }
}

void BoardTask(void *)
{
    BSP_Init();
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

}  // namespace

int main(void)
{
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    (void)OSTaskCreate(BoardTask, nullptr, &BoardStk[127], BOARD_PRIO);
    (void)OSTaskCreate(GuardTask, nullptr, &GuardStk[63], GUARD_PRIO);
    (void)OSTaskCreate(DeepTask, nullptr, &DeepStk[63], DEEP_PRIO);
    (void)OSTaskCreate(SteadyTask, nullptr, &SteadyStk[127], STEADY_PRIO);
    OSStart();
    return 0;
}
