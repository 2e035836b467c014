// One task of its own; no queues beyond the UART driver's, no flag groups,
// partitions or timers.
#define OS_CFG_LOWEST_PRIO 5
#define OS_CFG_N_TCBS      3
#define OS_CFG_N_EVENTS    2
#define OS_CFG_MAX_QS      1
#define OS_CFG_FLAG_EN     0
#define OS_CFG_MEM_EN      0
#define OS_CFG_TMR_EN      0
