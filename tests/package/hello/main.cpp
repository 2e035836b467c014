// Says hello on the UART once a second, with the tick count.
#include "torvanex.h"

#include "bsp.h"
#include "bsp_uart.h"

// main creates one task and starts the kernel; the task sets up the board and the UART before it
// greets every OS_TICK_RATE ticks.
static OS_STK HelloStk[256];

static void HelloTask(void *pdata)
{
    (void)pdata;
    BSP_Init();
    OSStatInit();
    if (!BSP_UART_Init(115200u)) {
        // Without a UART nothing can be printed, so the task only sleeps.
        for (;;) {
            OSTimeDly(OS_TICK_RATE);
        }
    }
    for (unsigned n = 1u;; n++) {
        BSP_Printf("hello %u from outside the tree at tick %lu\n", n, static_cast<unsigned long>(OSTimeGet()));
        OSTimeDly(OS_TICK_RATE);
    }
}

int main(void)
{
    PMC_SCER = PMC_PCK;
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    (void)OSTaskCreate(HelloTask, nullptr, &HelloStk[255], 1u);
    OSStart();
    return 0;
}
