// The work of the port's tick hook, as an inline function: OSTimeTickHook
// (os_cpu_c.cpp) is this, and on the board OSTimeTick has it in place of the
// call (OS_CPU_TIME_TICK_HOOK_INLINE, os_cpu.h), which saves the call and
// return on every tick.

#ifndef TORVANEX_OS_CPU_HOOK_H
#define TORVANEX_OS_CPU_HOOK_H

#include "torvanex.h"

// Signals the timer task on every OS_TMR_TICK_DIVIDER-th tick. Runs in the
// tick interrupt, with interrupts masked; nothing else touches OSTmrCtr.
static inline __attribute__((always_inline)) void OS_CPU_TimeTickHookInline(void)
{
#if OS_CFG_TMR_EN
    OSTmrCtr = static_cast<INT16U>(OSTmrCtr + 1u);
    if (OSTmrCtr >= OS_TMR_TICK_DIVIDER) {
        OSTmrCtr = 0u;
        (void)OSSemPost(OSTmrSemSignal);  // what OSTmrSignal does, one call less
    }
#endif
}

#endif  // TORVANEX_OS_CPU_HOOK_H
