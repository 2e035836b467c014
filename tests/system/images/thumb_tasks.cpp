// Thumb code of the port test image (this file is compiled with -mthumb).

#include "port_image.h"

extern "C" {
volatile INT32U ThumbSwitches;
}

// Switches to itself through OSCtxSw, called straight from Thumb code: the
// frame it saves must say Thumb, or the task would resume in ARM state.
void ThumbSwitchTask(void *p_arg)
{
    (void)p_arg;
    for (;;) {
        OS_CPU_SR cpu_sr = 0;
        OS_ENTER_CRITICAL();
        OSPrioHighRdy = OSPrioCur;
        OSTCBHighRdy = OSTCBCur;
        OSCtxSw();
        OS_EXIT_CRITICAL();
        ThumbSwitches = ThumbSwitches + 1u;
        OSTimeDly(2);
    }
}
