// Torvanex real-time kernel: the public interface.
//
// Configuration of this build, status, option, state and type codes, the
// kernel's records, its global variables and the prototypes of the services
// that the application, the board support and the CPU port call, with the
// hooks the port provides. The kernel's internal functions are declared in
// os_internal.h, which only the kernel includes.
//
// Every function and variable here has C linkage and its plain name, because
// the instruction-level port and the board code reach them by name. All the
// kernel's variables are defined, zero-initialised, in os_core.cpp; the port's
// own variable OSTmrCtr is in os_cpu_c.cpp.

#ifndef TORVANEX_H
#define TORVANEX_H

#include <stddef.h>

#include "os_cpu.h"

// ============================================================ configuration
//
// The build-time constants below take the values of an application's
// configuration header where it sets them: the header that the macro
// TORVANEX_CONFIG_HEADER names (the CMake variable of the same name, or the
// CONFIG argument of torvanex_firmware_image, sets it), or else a
// "torvanex_config.h" found on the include path. The header defines
// OS_CFG_<constant> macros (#define OS_CFG_N_TCBS 6); what it leaves out keeps
// the default. The kernel, the port, the board support and the application
// must all be compiled with the same header. A value the kernel cannot work
// with stops the compilation with a message that names the constant.
//
// OS_CFG_<service>_EN 0 leaves a service family out (its functions and its
// pool): queues (Q), event flag groups (FLAG), memory partitions (MEM),
// software timers with their task (TMR). Semaphores (SEM) can go when the
// timers go, since the timer service is built on two of them.

#if defined(TORVANEX_CONFIG_HEADER)
#include TORVANEX_CONFIG_HEADER
#elif __has_include("torvanex_config.h")
#include "torvanex_config.h"
#endif

// Where code runs and which paths the port takes (OS_CFG_HOT_IN_RAM,
// OS_CFG_INT_NESTING_EN, OS_CFG_LOW_POWER_IDLE_EN, OS_CFG_TASK_SW_HOOK_EN),
// with their defaults and checks, and the OS_HOT markers of the hot code.
#include "os_options.h"

#ifndef OS_CFG_LOWEST_PRIO
#define OS_CFG_LOWEST_PRIO 10
#endif
#ifndef OS_CFG_TMR_TASK_PRIO
#define OS_CFG_TMR_TASK_PRIO 8
#endif
#ifndef OS_CFG_N_TCBS
#define OS_CFG_N_TCBS 10
#endif
#ifndef OS_CFG_N_EVENTS
#define OS_CFG_N_EVENTS 10
#endif
#ifndef OS_CFG_MAX_QS
#define OS_CFG_MAX_QS 4
#endif
#ifndef OS_CFG_N_FLAG_GRPS
#define OS_CFG_N_FLAG_GRPS 5
#endif
#ifndef OS_CFG_N_MEM_PARTS
#define OS_CFG_N_MEM_PARTS 5
#endif
#ifndef OS_CFG_N_TMRS
#define OS_CFG_N_TMRS 16
#endif
#ifndef OS_CFG_N_TMR_SPOKES
#define OS_CFG_N_TMR_SPOKES 16
#endif
#ifndef OS_CFG_TICK_RATE
#define OS_CFG_TICK_RATE 1000
#endif
#ifndef OS_CFG_TMR_TICK_DIVIDER
#define OS_CFG_TMR_TICK_DIVIDER 100
#endif
#ifndef OS_CFG_SYS_STK_SIZE
#define OS_CFG_SYS_STK_SIZE 128
#endif
#ifndef OS_CFG_TMR_TASK_STK_SIZE
#define OS_CFG_TMR_TASK_STK_SIZE OS_CFG_SYS_STK_SIZE
#endif
#ifndef OS_CFG_SEM_EN
#define OS_CFG_SEM_EN 1
#endif
#ifndef OS_CFG_Q_EN
#define OS_CFG_Q_EN 1
#endif
#ifndef OS_CFG_FLAG_EN
#define OS_CFG_FLAG_EN 1
#endif
#ifndef OS_CFG_MEM_EN
#define OS_CFG_MEM_EN 1
#endif
#ifndef OS_CFG_TMR_EN
#define OS_CFG_TMR_EN 1
#endif
// OS_CFG_MEM_CHECK_FREE 1: OSMemPut walks the partition's free list and
// refuses a block that is already free (OS_MEM_INVALID_PBLK), at a cost that
// grows with the free blocks, in a critical section. Off by default: a block
// put twice is then taken twice, and two later gets return it.
#ifndef OS_CFG_MEM_CHECK_FREE
#define OS_CFG_MEM_CHECK_FREE 0
#endif

static_assert(OS_CFG_LOWEST_PRIO >= 3 && OS_CFG_LOWEST_PRIO <= 63,
              "OS_LOWEST_PRIO must be 3 to 63: the idle and statistics tasks take the two lowest "
              "priorities, and the ready list encodes at most 64");
static_assert(!OS_CFG_TMR_EN || (OS_CFG_TMR_TASK_PRIO >= 0 && OS_CFG_TMR_TASK_PRIO < OS_CFG_LOWEST_PRIO - 1),
              "OS_TMR_TASK_PRIO must be a priority above the statistics task's (OS_LOWEST_PRIO - 1)");
static_assert(OS_CFG_N_TCBS >= 2 + OS_CFG_TMR_EN + 1 && OS_CFG_N_TCBS <= OS_CFG_LOWEST_PRIO + 1,
              "OS_N_TCBS must leave a block for at least one application task beside the idle, "
              "statistics and timer tasks, and cannot exceed the number of priorities");
static_assert(OS_CFG_N_EVENTS >= 1 + 2 * OS_CFG_TMR_EN && OS_CFG_N_EVENTS <= 255,
              "OS_N_EVENTS must be 1 to 255, and leave one for the application beside the two "
              "semaphores of the timer service");
static_assert(!OS_CFG_Q_EN || (OS_CFG_MAX_QS >= 1 && OS_CFG_MAX_QS <= OS_CFG_N_EVENTS),
              "OS_MAX_QS must be 1 to OS_N_EVENTS: every queue also takes an event control block");
static_assert(!OS_CFG_FLAG_EN || (OS_CFG_N_FLAG_GRPS >= 1 && OS_CFG_N_FLAG_GRPS <= 255),
              "OS_N_FLAG_GRPS must be 1 to 255 while event flag groups are built");
static_assert(!OS_CFG_MEM_EN || (OS_CFG_N_MEM_PARTS >= 1 && OS_CFG_N_MEM_PARTS <= 255),
              "OS_N_MEM_PARTS must be 1 to 255 while memory partitions are built");
static_assert(!OS_CFG_TMR_EN || (OS_CFG_N_TMRS >= 1 && OS_CFG_N_TMRS <= 65535),
              "OS_N_TMRS must be 1 to 65535 while software timers are built");
static_assert(!OS_CFG_TMR_EN || (OS_CFG_N_TMR_SPOKES >= 1 && OS_CFG_N_TMR_SPOKES <= 65535),
              "OS_N_TMR_SPOKES must be 1 to 65535 while software timers are built");
static_assert(OS_CFG_TICK_RATE >= 10 && OS_CFG_TICK_RATE <= 10000,
              "OS_TICK_RATE must be 10 to 10000 ticks per second: the statistics task measures "
              "over OS_TICK_RATE / 10 ticks, and the tick timer cannot count periods much shorter "
              "than 100 us");
static_assert(!OS_CFG_TMR_EN || (OS_CFG_TMR_TICK_DIVIDER >= 1 && OS_CFG_TMR_TICK_DIVIDER <= 65535),
              "OS_TMR_TICK_DIVIDER must be 1 to 65535 clock ticks per timer tick");
static_assert(OS_CFG_SYS_STK_SIZE >= 64 && OS_CFG_TMR_TASK_STK_SIZE >= 64,
              "OS_SYS_STK_SIZE and OS_TMR_TASK_STK_SIZE must be at least 64 words: a task's saved "
              "frame alone takes 16, and the system tasks call into the kernel");
static_assert(OS_CFG_SEM_EN || !OS_CFG_TMR_EN,
              "OS_CFG_SEM_EN 0 needs OS_CFG_TMR_EN 0: the timer service is built on semaphores");
static_assert((OS_CFG_SEM_EN == 0 || OS_CFG_SEM_EN == 1) && (OS_CFG_Q_EN == 0 || OS_CFG_Q_EN == 1) &&
                  (OS_CFG_FLAG_EN == 0 || OS_CFG_FLAG_EN == 1) && (OS_CFG_MEM_EN == 0 || OS_CFG_MEM_EN == 1) &&
                  (OS_CFG_TMR_EN == 0 || OS_CFG_TMR_EN == 1) &&
                  (OS_CFG_MEM_CHECK_FREE == 0 || OS_CFG_MEM_CHECK_FREE == 1),
              "OS_CFG_SEM_EN, OS_CFG_Q_EN, OS_CFG_FLAG_EN, OS_CFG_MEM_EN and OS_CFG_TMR_EN are 0 or 1");

constexpr INT8U OS_LOWEST_PRIO    = OS_CFG_LOWEST_PRIO;   // the idle task's priority
constexpr INT8U OS_TASK_IDLE_PRIO = OS_LOWEST_PRIO;
constexpr INT8U OS_TASK_STAT_PRIO = OS_LOWEST_PRIO - 1u;
constexpr INT8U OS_TMR_TASK_PRIO  = OS_CFG_TMR_TASK_PRIO;

constexpr INT8U  OS_N_TCBS           = OS_CFG_N_TCBS;    // idle, statistics, timer and the application's
constexpr INT8U  OS_N_SYS_TASKS      = 2u;
constexpr INT8U  OS_N_EVENTS         = OS_CFG_N_EVENTS;  // semaphores and queues; the timer service takes 2
constexpr INT8U  OS_MAX_QS           = OS_CFG_MAX_QS;
constexpr INT8U  OS_N_FLAG_GRPS      = OS_CFG_N_FLAG_GRPS;
constexpr INT8U  OS_N_MEM_PARTS      = OS_CFG_N_MEM_PARTS;
constexpr INT16U OS_N_TMRS           = OS_CFG_N_TMRS;
constexpr INT16U OS_N_TMR_SPOKES     = OS_CFG_N_TMR_SPOKES;
constexpr INT8U  OS_NAME_SIZE        = 16u;   // 15 characters and the NUL
constexpr INT8U  OS_TCB_NAME_SIZE    = 17u;   // 16 characters and the NUL
constexpr INT8U  OS_RDY_TBL_SIZE     = OS_LOWEST_PRIO / 8u + 1u;
constexpr INT8U  OS_EVENT_TBL_SIZE   = OS_LOWEST_PRIO / 8u + 1u;
constexpr INT32U OS_TICK_RATE        = OS_CFG_TICK_RATE;        // clock ticks per second
constexpr INT16U OS_TMR_TICK_DIVIDER = OS_CFG_TMR_TICK_DIVIDER; // clock ticks per timer tick
constexpr INT32U OS_SYS_STK_SIZE     = OS_CFG_SYS_STK_SIZE;     // OS_STK words of each system task's stack
constexpr INT32U OS_TMR_TASK_STK_SIZE = OS_CFG_TMR_TASK_STK_SIZE; // OS_STK words of the timer task's stack
constexpr INT16U OS_VERSION          = 283u;

// ============================================================= fixed values

constexpr BOOLEAN OS_FALSE     = 0u;
constexpr BOOLEAN OS_TRUE      = 1u;
constexpr INT8U   OS_ASCII_NUL = 0u;

// Names the calling task in the operations that accept it; never a priority.
constexpr INT8U OS_PRIO_SELF = 0xFFu;

constexpr INT16U OS_TASK_IDLE_ID = 65535u;
constexpr INT16U OS_TASK_STAT_ID = 65534u;
constexpr INT16U OS_TASK_TMR_ID  = 65533u;

// Held in OSTCBPrioTbl[prio] while a task creation owns the priority but has
// no control block bound to it yet. Never dereferenced.
#define OS_TCB_PLACEHOLDER (reinterpret_cast<OS_TCB *>(1))

// ============================================================= status codes

constexpr INT8U OS_NO_ERR                  = 0u;
constexpr INT8U OS_ERR_EVENT_TYPE          = 1u;
constexpr INT8U OS_ERR_PEND_ISR            = 2u;
constexpr INT8U OS_ERR_POST_NULL_PTR       = 3u;
constexpr INT8U OS_ERR_PEVENT_NULL         = 4u;
constexpr INT8U OS_ERR_POST_ISR            = 5u;
constexpr INT8U OS_ERR_QUERY_ISR           = 6u;
constexpr INT8U OS_ERR_INVALID_OPT         = 7u;
constexpr INT8U OS_ERR_TASK_WAITING        = 8u;
constexpr INT8U OS_ERR_PDATA_NULL          = 9u;
constexpr INT8U OS_TIMEOUT                 = 10u;
constexpr INT8U OS_TASK_NOT_EXIST          = 11u;
constexpr INT8U OS_ERR_EVENT_NAME_TOO_LONG = 12u;
constexpr INT8U OS_ERR_FLAG_NAME_TOO_LONG  = 13u;
constexpr INT8U OS_ERR_TASK_NAME_TOO_LONG  = 14u;
constexpr INT8U OS_ERR_PNAME_NULL          = 15u;
constexpr INT8U OS_ERR_TASK_CREATE_ISR     = 16u;
constexpr INT8U OS_ERR_PEND_LOCKED         = 17u;
constexpr INT8U OS_Q_FULL                  = 30u;
constexpr INT8U OS_Q_EMPTY                 = 31u;
constexpr INT8U OS_PRIO_EXIST              = 40u;
constexpr INT8U OS_PRIO_ERR                = 41u;
constexpr INT8U OS_PRIO_INVALID            = 42u;
constexpr INT8U OS_SEM_OVF                 = 50u;
constexpr INT8U OS_TASK_DEL_ERR            = 60u;
constexpr INT8U OS_TASK_DEL_IDLE           = 61u;
constexpr INT8U OS_TASK_DEL_REQ            = 62u;
constexpr INT8U OS_TASK_DEL_ISR            = 63u;
constexpr INT8U OS_NO_MORE_TCB             = 70u;
constexpr INT8U OS_TIME_NOT_DLY            = 80u;
constexpr INT8U OS_TIME_INVALID_MINUTES    = 81u;
constexpr INT8U OS_TIME_INVALID_SECONDS    = 82u;
constexpr INT8U OS_TIME_INVALID_MILLI      = 83u;
constexpr INT8U OS_TIME_ZERO_DLY           = 84u;
constexpr INT8U OS_TASK_SUSPEND_PRIO       = 90u;
constexpr INT8U OS_TASK_SUSPEND_IDLE       = 91u;
constexpr INT8U OS_TASK_RESUME_PRIO        = 100u;
constexpr INT8U OS_TASK_NOT_SUSPENDED      = 101u;
constexpr INT8U OS_MEM_INVALID_PART        = 110u;
constexpr INT8U OS_MEM_INVALID_BLKS        = 111u;
constexpr INT8U OS_MEM_INVALID_SIZE        = 112u;
constexpr INT8U OS_MEM_NO_FREE_BLKS        = 113u;
constexpr INT8U OS_MEM_FULL                = 114u;
constexpr INT8U OS_MEM_INVALID_PBLK        = 115u;
constexpr INT8U OS_MEM_INVALID_PMEM        = 116u;
constexpr INT8U OS_MEM_INVALID_PDATA       = 117u;
constexpr INT8U OS_MEM_INVALID_ADDR        = 118u;
constexpr INT8U OS_MEM_NAME_TOO_LONG       = 119u;
constexpr INT8U OS_TASK_OPT_ERR            = 130u;
constexpr INT8U OS_ERR_DEL_ISR             = 140u;
constexpr INT8U OS_ERR_CREATE_ISR          = 141u;
constexpr INT8U OS_FLAG_INVALID_PGRP       = 150u;
constexpr INT8U OS_FLAG_ERR_WAIT_TYPE      = 151u;
constexpr INT8U OS_FLAG_ERR_NOT_RDY        = 152u;
constexpr INT8U OS_FLAG_INVALID_OPT        = 153u;
constexpr INT8U OS_FLAG_GRP_DEPLETED       = 154u;
constexpr INT8U OS_ERR_TMR_INVALID_DLY     = 170u;
constexpr INT8U OS_ERR_TMR_INVALID_PERIOD  = 171u;
constexpr INT8U OS_ERR_TMR_INVALID_OPT     = 172u;
constexpr INT8U OS_ERR_TMR_INVALID_NAME    = 173u;
constexpr INT8U OS_ERR_TMR_NON_AVAIL       = 174u;
constexpr INT8U OS_ERR_TMR_INACTIVE        = 175u;
constexpr INT8U OS_ERR_TMR_INVALID_DEST    = 176u;
constexpr INT8U OS_ERR_TMR_INVALID_TYPE    = 177u;
constexpr INT8U OS_ERR_TMR_INVALID         = 178u;
constexpr INT8U OS_ERR_TMR_ISR             = 179u;
constexpr INT8U OS_ERR_TMR_NAME_TOO_LONG   = 180u;
constexpr INT8U OS_ERR_TMR_INVALID_STATE   = 181u;
constexpr INT8U OS_ERR_TMR_STOPPED         = 182u;
constexpr INT8U OS_ERR_TMR_NO_CALLBACK     = 183u;

// ============================================================= option codes

// Deletion of a semaphore, queue or flag group.
constexpr INT8U OS_DEL_NO_PEND = 0u;
constexpr INT8U OS_DEL_ALWAYS  = 1u;

// Queue post options (bits).
constexpr INT8U OS_POST_OPT_NONE      = 0x00u;
constexpr INT8U OS_POST_OPT_BROADCAST = 0x01u;
constexpr INT8U OS_POST_OPT_FRONT     = 0x02u;
constexpr INT8U OS_POST_OPT_NO_SCHED  = 0x04u;

// Task creation options (bits).
constexpr INT16U OS_TASK_OPT_NONE    = 0x0000u;
constexpr INT16U OS_TASK_OPT_STK_CHK = 0x0001u;
constexpr INT16U OS_TASK_OPT_STK_CLR = 0x0002u;
constexpr INT16U OS_TASK_OPT_SAVE_FP = 0x0004u;

// Flag wait types, and the consume bit ORed into them.
constexpr INT8U OS_FLAG_WAIT_CLR_ALL = 0u;
constexpr INT8U OS_FLAG_WAIT_CLR_AND = 0u;
constexpr INT8U OS_FLAG_WAIT_CLR_ANY = 1u;
constexpr INT8U OS_FLAG_WAIT_CLR_OR  = 1u;
constexpr INT8U OS_FLAG_WAIT_SET_ALL = 2u;
constexpr INT8U OS_FLAG_WAIT_SET_AND = 2u;
constexpr INT8U OS_FLAG_WAIT_SET_ANY = 3u;
constexpr INT8U OS_FLAG_WAIT_SET_OR  = 3u;
constexpr INT8U OS_FLAG_CONSUME      = 0x80u;

// Flag post options.
constexpr INT8U OS_FLAG_CLR = 0u;
constexpr INT8U OS_FLAG_SET = 1u;

// Timer options.
constexpr INT8U OS_TMR_OPT_NONE         = 0u;
constexpr INT8U OS_TMR_OPT_ONE_SHOT     = 1u;
constexpr INT8U OS_TMR_OPT_PERIODIC     = 2u;
constexpr INT8U OS_TMR_OPT_CALLBACK     = 3u;
constexpr INT8U OS_TMR_OPT_CALLBACK_ARG = 4u;

// ===================================================== state and type codes

constexpr INT8U OS_TMR_STATE_UNUSED    = 0u;
constexpr INT8U OS_TMR_STATE_STOPPED   = 1u;
constexpr INT8U OS_TMR_STATE_COMPLETED = 2u;
constexpr INT8U OS_TMR_STATE_RUNNING   = 3u;

// OSEventType / OSFlagType. Values 1 and 4 are reserved: no service of this
// kernel creates a block of those types.
constexpr INT8U OS_EVENT_TYPE_UNUSED = 0u;
constexpr INT8U OS_EVENT_TYPE_Q      = 2u;
constexpr INT8U OS_EVENT_TYPE_SEM    = 3u;
constexpr INT8U OS_EVENT_TYPE_FLAG   = 5u;

// OSTmrType of every timer, used or free.
constexpr INT8U OS_TMR_TYPE = 100u;

// OSTickStepState.
constexpr INT8U OS_TICK_STEP_DIS  = 0u;  // ticks processed normally
constexpr INT8U OS_TICK_STEP_WAIT = 1u;  // time processing of tasks held
constexpr INT8U OS_TICK_STEP_ONCE = 2u;  // process one tick, then hold

// ======================================================== task status bits

constexpr INT8U OS_STAT_RDY      = 0x00u;
constexpr INT8U OS_STAT_SEM      = 0x01u;
constexpr INT8U OS_STAT_Q        = 0x04u;
constexpr INT8U OS_STAT_SUSPEND  = 0x08u;
constexpr INT8U OS_STAT_FLAG     = 0x20u;
constexpr INT8U OS_STAT_PEND_ANY = 0x37u;  // every wait bit, reserved ones included

// ================================================================== records

typedef INT16U OS_FLAGS;  // 16 event flags

struct os_event;
struct os_tcb;
struct os_flag_node;

// Event control block: a semaphore or a message queue.
typedef struct os_event {
    INT8U  OSEventType;                     // OS_EVENT_TYPE_*
    void  *OSEventPtr;                      // free: next free block; queue: its OS_Q
    INT16U OSEventCnt;                      // semaphore count
    INT8U  OSEventGrp;                      // wait group
    INT8U  OSEventTbl[OS_EVENT_TBL_SIZE];   // wait table
    INT8U  OSEventName[OS_NAME_SIZE];
} OS_EVENT;

// Task control block.
typedef struct os_tcb {
    OS_STK *OSTCBStkPtr;     // saved context; the port reads it at offset 0
    void   *OSTCBExtPtr;
    OS_STK *OSTCBStkBottom;
    INT32U  OSTCBStkSize;    // in OS_STK elements
    INT16U  OSTCBOpt;
    INT16U  OSTCBId;

    struct os_tcb *OSTCBNext;
    struct os_tcb *OSTCBPrev;

    OS_EVENT            *OSTCBEventPtr;
    void                *OSTCBMsg;
    struct os_flag_node *OSTCBFlagNode;
    OS_FLAGS             OSTCBFlagsRdy;

    INT16U  OSTCBDly;
    INT8U   OSTCBStat;
    BOOLEAN OSTCBPendTO;
    INT8U   OSTCBPrio;

    INT8U OSTCBX;
    INT8U OSTCBY;
    INT8U OSTCBBitX;
    INT8U OSTCBBitY;

    INT8U OSTCBDelReq;

    INT32U  OSTCBCtxSwCtr;
    INT32U  OSTCBCyclesTot;
    INT32U  OSTCBCyclesStart;
    OS_STK *OSTCBStkBase;
    INT32U  OSTCBStkUsed;

    INT8U OSTCBTaskName[OS_TCB_NAME_SIZE];
} OS_TCB;

static_assert(offsetof(OS_TCB, OSTCBStkPtr) == 0,
              "the port stores a task's stack pointer at the start of its OS_TCB");

// Result of OSTaskStkChk, in bytes.
typedef struct os_stk_data {
    INT32U OSFree;
    INT32U OSUsed;
} OS_STK_DATA;

// ------------------------------------------------------------- semaphores

// Largest semaphore count; a post beyond it reports OS_SEM_OVF.
constexpr INT16U OS_SEM_CNT_MAX = 65535u;

typedef struct os_sem_data {
    INT16U OSCnt;
    INT8U  OSEventTbl[OS_EVENT_TBL_SIZE];
    INT8U  OSEventGrp;
} OS_SEM_DATA;

// --------------------------------------------------------- message queues

typedef struct os_q {
    struct os_q *OSQPtr;     // next free queue control block
    void       **OSQStart;
    void       **OSQEnd;
    void       **OSQIn;
    void       **OSQOut;
    INT16U       OSQSize;
    INT16U       OSQEntries;
} OS_Q;

typedef struct os_q_data {
    void  *OSMsg;
    INT16U OSNMsgs;
    INT16U OSQSize;
    INT8U  OSEventTbl[OS_EVENT_TBL_SIZE];
    INT8U  OSEventGrp;
} OS_Q_DATA;

// ------------------------------------------------------ event flag groups

typedef struct os_flag_grp {
    INT8U    OSFlagType;      // OS_EVENT_TYPE_FLAG or OS_EVENT_TYPE_UNUSED
    void    *OSFlagWaitList;  // first OS_FLAG_NODE; free: next free group
    OS_FLAGS OSFlagFlags;
    INT8U    OSFlagName[OS_NAME_SIZE];
} OS_FLAG_GRP;

typedef struct os_flag_node {
    void    *OSFlagNodeNext;
    void    *OSFlagNodePrev;
    void    *OSFlagNodeTCB;
    void    *OSFlagNodeFlagGrp;
    OS_FLAGS OSFlagNodeFlags;
    INT8U    OSFlagNodeWaitType;
} OS_FLAG_NODE;

// ------------------------------------------------------ memory partitions

typedef struct os_mem {
    void  *OSMemAddr;
    void  *OSMemFreeList;     // first free block; free control block: next one
    INT32U OSMemBlkSize;
    INT32U OSMemNBlks;
    INT32U OSMemNFree;
    INT8U  OSMemName[OS_NAME_SIZE];
} OS_MEM;

typedef struct os_mem_data {
    void  *OSAddr;
    void  *OSFreeList;
    INT32U OSBlkSize;
    INT32U OSNBlks;
    INT32U OSNFree;
    INT32U OSNUsed;
} OS_MEM_DATA;

// --------------------------------------------------------- software timers

typedef void (*OS_TMR_CALLBACK)(void *ptmr, void *parg);

typedef struct os_tmr {
    INT8U           OSTmrType;         // OS_TMR_TYPE
    OS_TMR_CALLBACK OSTmrCallback;
    void           *OSTmrCallbackArg;
    void           *OSTmrNext;
    void           *OSTmrPrev;
    INT32U          OSTmrMatch;
    INT32U          OSTmrDly;
    INT32U          OSTmrPeriod;
    INT8U           OSTmrName[OS_NAME_SIZE];
    INT8U           OSTmrOpt;
    INT8U           OSTmrState;
} OS_TMR;

typedef struct os_tmr_wheel {
    OS_TMR *OSTmrFirst;
    INT16U  OSTmrEntries;
} OS_TMR_WHEEL;

// ======================================================== global variables

extern "C" {

extern BOOLEAN OSRunning;
extern INT8U   OSIntNesting;
extern INT8U   OSLockNesting;
extern INT8U   OSPrioCur;
extern INT8U   OSPrioHighRdy;
extern OS_TCB *OSTCBCur;
extern OS_TCB *OSTCBHighRdy;
extern INT8U   OSRdyGrp;
extern INT8U   OSRdyTbl[OS_RDY_TBL_SIZE];
extern OS_TCB  OSTCBTbl[OS_N_TCBS];
extern OS_TCB *OSTCBFreeList;
extern OS_TCB *OSTCBList;
extern OS_TCB *OSTCBPrioTbl[OS_LOWEST_PRIO + 1u];
extern INT8U   OSTaskCtr;
extern INT32U  OSCtxSwCtr;

extern volatile INT32U OSTime;
extern INT8U           OSTickStepState;

extern volatile INT32U OSIdleCtr;
extern INT32U          OSIdleCtrRun;
extern INT32U          OSIdleCtrMax;
extern BOOLEAN         OSStatRdy;
extern INT8S           OSCPUUsage;
extern OS_STK          OSTaskIdleStk[OS_SYS_STK_SIZE];
extern OS_STK          OSTaskStatStk[OS_SYS_STK_SIZE];

extern OS_EVENT  OSEventTbl[OS_N_EVENTS];
extern OS_EVENT *OSEventFreeList;

extern const INT8U OSUnMapTbl[256];

// Semaphores have no pool of their own: they use OSEventTbl.

// Message queues.
extern OS_Q  OSQTbl[OS_MAX_QS];
extern OS_Q *OSQFreeList;

// Event flag groups.
extern OS_FLAG_GRP  OSFlagTbl[OS_N_FLAG_GRPS];
extern OS_FLAG_GRP *OSFlagFreeList;

// Memory partitions.
extern OS_MEM  OSMemTbl[OS_N_MEM_PARTS];
extern OS_MEM *OSMemFreeList;

// Software timers.
extern OS_TMR       OSTmrTbl[OS_N_TMRS];
extern OS_TMR_WHEEL OSTmrWheelTbl[OS_N_TMR_SPOKES];
extern OS_TMR      *OSTmrFreeList;
extern INT16U       OSTmrFree;
extern INT16U       OSTmrUsed;
extern INT32U       OSTmrTime;
extern OS_EVENT    *OSTmrSem;
extern OS_EVENT    *OSTmrSemSignal;
extern OS_STK       OSTmrTaskStk[OS_TMR_TASK_STK_SIZE];

}  // extern "C"

// Byte-wide variables that the instruction-level port reads and writes as
// bytes.
static_assert(sizeof(OSRunning) == 1 && sizeof(OSIntNesting) == 1 && sizeof(OSPrioCur) == 1 &&
                  sizeof(OSPrioHighRdy) == 1,
              "the port accesses these variables as bytes");
static_assert(sizeof(OS_TCB *) == sizeof(OS_STK *), "the port loads task pointers as words");

// =============================================================== functions

extern "C" {

// ------------------------------------------- initialisation and scheduling

void   OSInit(void);
void   OSStart(void);
void   OSIntEnter(void);
void   OSIntExit(void);
void   OSSchedLock(void);
void   OSSchedUnlock(void);
INT16U OSVersion(void);

// ---------------------------------------------------------------- time

void   OSTimeTick(void);
void   OSTimeDly(INT16U ticks);
INT8U  OSTimeDlyHMSM(INT8U hours, INT8U minutes, INT8U seconds, INT16U milli);
INT8U  OSTimeDlyResume(INT8U prio);
INT32U OSTimeGet(void);
void   OSTimeSet(INT32U ticks);

// ---------------------------------------------------- idle and statistics

void OSStatInit(void);

// ------------------------------------------ event control blocks and names

INT8U OSEventNameGet(OS_EVENT *pevent, INT8U *pname, INT8U *err);
void  OSEventNameSet(OS_EVENT *pevent, INT8U *pname, INT8U *err);

// ------------------------------------------------------------------- tasks

INT8U OSTaskCreate(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT8U prio);
INT8U OSTaskCreateExt(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT8U prio, INT16U id,
                      OS_STK *pbos, INT32U stk_size, void *pext, INT16U opt);

INT8U OSTaskChangePrio(INT8U oldprio, INT8U newprio);
INT8U OSTaskSuspend(INT8U prio);
INT8U OSTaskResume(INT8U prio);
INT8U OSTaskNameGet(INT8U prio, INT8U *pname, INT8U *err);
void  OSTaskNameSet(INT8U prio, INT8U *pname, INT8U *err);
INT8U OSTaskStkChk(INT8U prio, OS_STK_DATA *p_stk_data);
INT8U OSTaskQuery(INT8U prio, OS_TCB *p_task_data);

INT8U OSTaskDel(INT8U prio);
INT8U OSTaskDelReq(INT8U prio);

// -------------------------------------------------------------- semaphores

OS_EVENT *OSSemCreate(INT16U cnt);
OS_EVENT *OSSemDel(OS_EVENT *pevent, INT8U opt, INT8U *err);
void      OSSemPend(OS_EVENT *pevent, INT16U timeout, INT8U *err);
INT16U    OSSemAccept(OS_EVENT *pevent);
INT8U     OSSemPost(OS_EVENT *pevent);
INT8U     OSSemQuery(OS_EVENT *pevent, OS_SEM_DATA *p_sem_data);
void      OSSemSet(OS_EVENT *pevent, INT16U cnt, INT8U *err);

// ---------------------------------------------------------- message queues

OS_EVENT *OSQCreate(void **start, INT16U size);
OS_EVENT *OSQDel(OS_EVENT *pevent, INT8U opt, INT8U *err);
INT8U     OSQFlush(OS_EVENT *pevent);
void     *OSQPend(OS_EVENT *pevent, INT16U timeout, INT8U *err);
void     *OSQAccept(OS_EVENT *pevent, INT8U *err);
INT8U     OSQPost(OS_EVENT *pevent, void *msg);
INT8U     OSQPostFront(OS_EVENT *pevent, void *msg);
INT8U     OSQPostOpt(OS_EVENT *pevent, void *msg, INT8U opt);
INT8U     OSQQuery(OS_EVENT *pevent, OS_Q_DATA *p_q_data);

// ------------------------------------------------------- event flag groups

OS_FLAG_GRP *OSFlagCreate(OS_FLAGS flags, INT8U *err);
OS_FLAG_GRP *OSFlagDel(OS_FLAG_GRP *pgrp, INT8U opt, INT8U *err);
OS_FLAGS     OSFlagPend(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT16U timeout,
                        INT8U *err);
OS_FLAGS     OSFlagAccept(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U wait_type, INT8U *err);
OS_FLAGS     OSFlagPost(OS_FLAG_GRP *pgrp, OS_FLAGS flags, INT8U opt, INT8U *err);
OS_FLAGS     OSFlagQuery(OS_FLAG_GRP *pgrp, INT8U *err);
OS_FLAGS     OSFlagPendGetFlagsRdy(void);
INT8U        OSFlagNameGet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err);
void         OSFlagNameSet(OS_FLAG_GRP *pgrp, INT8U *pname, INT8U *err);

// ------------------------------------------------------- memory partitions

OS_MEM *OSMemCreate(void *addr, INT32U nblks, INT32U blksize, INT8U *err);
void   *OSMemGet(OS_MEM *pmem, INT8U *err);
INT8U   OSMemPut(OS_MEM *pmem, void *pblk);
INT8U   OSMemQuery(OS_MEM *pmem, OS_MEM_DATA *p_mem_data);
INT8U   OSMemNameGet(OS_MEM *pmem, INT8U *pname, INT8U *err);
void    OSMemNameSet(OS_MEM *pmem, INT8U *pname, INT8U *err);

// --------------------------------------------------------- software timers

OS_TMR *OSTmrCreate(INT32U dly, INT32U period, INT8U opt, OS_TMR_CALLBACK callback,
                    void *callback_arg, INT8U *pname, INT8U *perr);
BOOLEAN OSTmrDel(OS_TMR *ptmr, INT8U *perr);
BOOLEAN OSTmrStart(OS_TMR *ptmr, INT8U *perr);
BOOLEAN OSTmrStop(OS_TMR *ptmr, INT8U opt, void *callback_arg, INT8U *perr);
INT8U   OSTmrNameGet(OS_TMR *ptmr, INT8U *pdest, INT8U *perr);
INT32U  OSTmrRemainGet(OS_TMR *ptmr, INT8U *perr);
INT8U   OSTmrStateGet(OS_TMR *ptmr, INT8U *perr);
INT8U   OSTmrSignal(void);

// ------------------------------------------------ CPU port: frame and hooks

OS_STK *OSTaskStkInit(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT16U opt);

void OSInitHookBegin(void);
void OSInitHookEnd(void);
void OSTCBInitHook(OS_TCB *ptcb);
void OSTaskCreateHook(OS_TCB *ptcb);
void OSTaskDelHook(OS_TCB *ptcb);
void OSTaskIdleHook(void);
void OSTaskStatHook(void);
void OSTaskSwHook(void);
void OSTimeTickHook(void);

}  // extern "C"

#endif  // TORVANEX_H
