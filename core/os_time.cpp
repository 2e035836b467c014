// Time services: delays, early wake-up of a delayed task, and the tick
// counter. The counting itself is OSTimeTick's, in os_core.cpp.

#include "os_internal.h"

OS_HOT void OSTimeDly(INT16U ticks)
{
    OS_CPU_SR cpu_sr = 0;

    if (ticks == 0u) {
        return;
    }
    OS_ENTER_CRITICAL();
    OS_TaskUnRdy(OSTCBCur);
    OSTCBCur->OSTCBDly = ticks;
    OS_EXIT_CRITICAL();
    OS_Sched();
}

INT8U OSTimeDlyHMSM(INT8U hours, INT8U minutes, INT8U seconds, INT16U milli)
{
    // At most 255 h 255 min 255 s 65535 ms: 933 620 535 ticks, within 32 bits.
    INT32U ticks = (static_cast<INT32U>(hours) * 3600u + static_cast<INT32U>(minutes) * 60u +
                    static_cast<INT32U>(seconds)) * OS_TICK_RATE +
                   (OS_TICK_RATE * static_cast<INT32U>(milli)) / 1000u;
    INT16U loops = static_cast<INT16U>(ticks >> 16u);
    ticks        = ticks & 0xFFFFu;
    OSTimeDly(static_cast<INT16U>(ticks));
    // OSTimeDly takes 16 bits: sleep each further 65 536 ticks in two halves.
    while (loops > 0u) {
        OSTimeDly(32768u);
        OSTimeDly(32768u);
        loops--;
    }
    return OS_NO_ERR;
}

INT8U OSTimeDlyResume(INT8U prio)
{
    OS_CPU_SR cpu_sr = 0;

    if (prio >= OS_LOWEST_PRIO) {  // the idle task, OS_PRIO_SELF and beyond
        return OS_PRIO_INVALID;
    }
    OS_ENTER_CRITICAL();
    OS_TCB *ptcb = OSTCBPrioTbl[prio];
    if ((ptcb == nullptr) || (ptcb == OS_TCB_PLACEHOLDER)) {
        OS_EXIT_CRITICAL();
        return OS_TASK_NOT_EXIST;
    }
    if (ptcb->OSTCBDly == 0u) {
        OS_EXIT_CRITICAL();
        return OS_TIME_NOT_DLY;
    }
    ptcb->OSTCBDly = 0u;
    if (OS_TaskDlyEnd(ptcb)) {
        OS_EXIT_CRITICAL();
        OS_Sched();
    } else {
        OS_EXIT_CRITICAL();
    }
    return OS_NO_ERR;
}

INT32U OSTimeGet(void)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    const INT32U ticks = OSTime;
    OS_EXIT_CRITICAL();
    return ticks;
}

void OSTimeSet(INT32U ticks)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    OSTime = ticks;
    OS_EXIT_CRITICAL();
}
