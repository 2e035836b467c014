// The smallest kernel: tasks, time, semaphores and the statistics task; no
// queues, flag groups, partitions or timers, and pools for a few tasks.
#ifndef MINIMAL_CONFIG_H
#define MINIMAL_CONFIG_H

#define OS_CFG_LOWEST_PRIO 7
#define OS_CFG_N_TCBS      5
#define OS_CFG_N_EVENTS    2
#define OS_CFG_SYS_STK_SIZE 96
#define OS_CFG_Q_EN        0
#define OS_CFG_FLAG_EN     0
#define OS_CFG_MEM_EN      0
#define OS_CFG_TMR_EN      0

#endif
