// Every constant at the kernel's default, spelled out: an image built with
// it must be the image built without a configuration header, byte for byte.
#ifndef DEFAULT_CONFIG_H
#define DEFAULT_CONFIG_H

#define OS_CFG_LOWEST_PRIO       10
#define OS_CFG_TMR_TASK_PRIO     8
#define OS_CFG_N_TCBS            10
#define OS_CFG_N_EVENTS          10
#define OS_CFG_MAX_QS            4
#define OS_CFG_N_FLAG_GRPS       5
#define OS_CFG_N_MEM_PARTS       5
#define OS_CFG_N_TMRS            16
#define OS_CFG_N_TMR_SPOKES      16
#define OS_CFG_TICK_RATE         1000
#define OS_CFG_TMR_TICK_DIVIDER  100
#define OS_CFG_SYS_STK_SIZE      128
#define OS_CFG_TMR_TASK_STK_SIZE 128
#define OS_CFG_SEM_EN            1
#define OS_CFG_Q_EN              1
#define OS_CFG_FLAG_EN           1
#define OS_CFG_MEM_EN            1
#define OS_CFG_TMR_EN            1
#define OS_CFG_MEM_CHECK_FREE    0

#endif
