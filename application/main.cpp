// The LED demonstration: two tasks of different priority blink two LEDs at
// different rates beside the kernel's timer, statistics and idle tasks.
//
//   task0     priority 0: brings up the board, calibrates the statistics
//             task, then toggles LED 2 (PA1) every 200 ticks;
//   TestTask  priority 5: toggles LED 3 (PA2) every 500 ticks.
//
// The LEDs are lit while their pin is driven low.

#include "includes.h"

namespace {

constexpr INT8U TASK0_PRIO = 0u;
constexpr INT8U TEST_TASK_PRIO = 5u;
constexpr INT16U TASK0_TOGGLE_TICKS = 200u;
constexpr INT16U TEST_TASK_TOGGLE_TICKS = 500u;
constexpr CPU_INT32U TASK0_LED_PIN = 1u << 1;       // PA1, LED 2
constexpr CPU_INT32U TEST_TASK_LED_PIN = 1u << 2;   // PA2, LED 3

}  // namespace

extern "C" {
void task0(void *pdata);
void TestTask(void *pdata);
}

OS_STK STK_TASK0[100];
OS_STK TestTaskStk[100];

int main(void)
{
    PMC_SCER = PMC_PCK;                 // processor clock
    PMC_PCER = 1u << BSP_ID_PIOA;       // PIO A clock
    PIO_PER = 0x00018007u;              // the PIO drives PA0-PA2, PA15, PA16
    PIO_OER = 0x00000007u;              // PA0-PA2 are outputs
    PIO_ODR = 0x00018000u;              // PA15, PA16 are inputs
    BSP_IntDisAll();

    OSInit();

    PIO_CODR = TASK0_LED_PIN | TEST_TASK_LED_PIN;   // LEDs 2 and 3 on until the board is up

    (void)OSTaskCreate(task0, nullptr, &STK_TASK0[99], TASK0_PRIO);
    (void)OSTaskCreate(TestTask, nullptr, &TestTaskStk[99], TEST_TASK_PRIO);

    OSStart();  // runs task0 and does not come back
    return 0;
}

// Brings up the board from the first task, so that the tick starts only once
// the kernel runs.
void task0(void *pdata)
{
    (void)pdata;
    BSP_Init();
    OSStatInit();   // 102 ticks, while the lower-priority tasks run
    LED_Off(BSP_LED_ALL);
    for (;;) {
        if ((PIO_ODSR & TASK0_LED_PIN) != 0u) {
            PIO_CODR = TASK0_LED_PIN;
        } else {
            PIO_SODR = TASK0_LED_PIN;
        }
        OSTimeDly(TASK0_TOGGLE_TICKS);
    }
}

void TestTask(void *pdata)
{
    (void)pdata;
    for (;;) {
        if ((PIO_ODSR & TEST_TASK_LED_PIN) != 0u) {
            PIO_CODR = TEST_TASK_LED_PIN;
        } else {
            PIO_SODR = TEST_TASK_LED_PIN;
        }
        OSTimeDly(TEST_TASK_TOGGLE_TICKS);
    }
}
