// The console example's kernel: three tasks of its own at most beside the
// idle, statistics and timer tasks, the queue and semaphore of the UART
// driver and the timer service's two, a few software timers ticking every
// 10 ms, and no event flag groups or memory partitions.
//
// torvanex_firmware_image() finds this file on the example's include path
// and builds the kernel and board support with it.

#ifndef CONSOLE_TORVANEX_CONFIG_H
#define CONSOLE_TORVANEX_CONFIG_H

#define OS_CFG_LOWEST_PRIO      7   // the console task 2, the timer task 5
#define OS_CFG_TMR_TASK_PRIO    5
#define OS_CFG_N_TCBS           6
#define OS_CFG_N_EVENTS         5
#define OS_CFG_MAX_QS           1
#define OS_CFG_N_TMRS           2
#define OS_CFG_N_TMR_SPOKES     4
#define OS_CFG_TMR_TICK_DIVIDER 10  // a timer tick every 10 ms
#define OS_CFG_FLAG_EN          0
#define OS_CFG_MEM_EN           0

#endif  // CONSOLE_TORVANEX_CONFIG_H
