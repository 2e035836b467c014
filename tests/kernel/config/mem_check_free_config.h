// The default configuration with the partition double-put check on.
#define OS_CFG_MEM_CHECK_FREE 1
