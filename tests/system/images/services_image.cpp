// The services test image: the kernel's semaphores, queues, event flags,
// partitions, timers and task deletion, used by tasks on the board with the
// real port while the tick runs. ServiceTask works through the checks in
// order and records what it saw in Svc* variables, which the system test
// compares with the expected values; SvcDone = 1 at the end.

#include "bsp.h"
#include "torvanex.h"

extern "C" {

volatile INT32U SvcSemRounds;           // ping-pong rounds through two semaphores
volatile INT32U SvcSemTimeoutErr;       // a pend of 5 ticks on an empty semaphore ...
volatile INT32U SvcSemTimeoutTicks;     // ... and the ticks it took

volatile INT32U SvcQFullErr;            // a post to a full queue
volatile INT32U SvcQAccepted[4];        // what OSQAccept took out, in order
volatile INT32U SvcQEmptyErr;           // OSQAccept on the emptied queue
volatile INT32U SvcQHandedOver;         // the message a waiting task received
volatile INT32U SvcQTimeoutErr;         // a pend of 3 ticks on an empty queue

volatile INT32U SvcFlagWokeEarly;       // the waiter ran after one flag of two
volatile INT32U SvcFlagReady;           // the flags that readied it
volatile INT32U SvcFlagLeft;            // the group's flags after the consuming wait

volatile INT32U SvcMemDistinct;         // four blocks got, all different
volatile INT32U SvcMemNoFreeErr;        // a fifth get
volatile INT32U SvcMemFullErr;          // a put beyond the partition's size
volatile INT32U SvcMemFree;             // free blocks after all were put back

volatile INT32U SvcTmrPeriodic;         // callbacks of a 200 ms periodic timer in ~1 s
volatile INT32U SvcTmrOneShot;          // callbacks of a 300 ms one-shot timer
volatile INT32U SvcTmrOneShotState;     // its state afterwards

volatile INT32U SvcDelErr;              // deleting a task waiting on a semaphore
volatile INT32U SvcDelWaitGrp;          // the semaphore's wait group afterwards
volatile INT32U SvcDelRecreateErr;      // a new task at the freed priority
volatile INT32U SvcDelReqErr;           // asking another task to delete itself
volatile INT32U SvcDelReqGone;          // ... until it is gone: OS_TASK_NOT_EXIST

volatile INT32U SvcDone;

}  // extern "C"

namespace {

constexpr INT8U BOARD_PRIO = 0u;
constexpr INT8U WAITER_PRIO = 2u;     // queue consumer, flag waiter
constexpr INT8U SERVICE_PRIO = 3u;
constexpr INT8U PARTNER_PRIO = 4u;    // semaphore ping-pong partner
constexpr INT8U VICTIM_PRIO = 5u;
constexpr INT8U DELREQ_PRIO = 6u;
constexpr INT32U STK_SIZE = 128u;
constexpr INT32U SEM_ROUNDS = 100u;

OS_STK BoardStk[STK_SIZE];
OS_STK ServiceStk[STK_SIZE];
OS_STK WaiterStk[STK_SIZE];
OS_STK PartnerStk[STK_SIZE];
OS_STK VictimStk[STK_SIZE];
OS_STK DelReqStk[STK_SIZE];

OS_EVENT *PingSem;
OS_EVENT *PongSem;
OS_EVENT *VictimSem;
OS_EVENT *Queue;
void *QueueStorage[4];
OS_FLAG_GRP *Flags;
INT32U Blocks[4][8];

void Create(void (*task)(void *), OS_STK *stk, INT8U prio)
{
    (void)OSTaskCreate(task, nullptr, &stk[STK_SIZE - 1u], prio);
}

void *Msg(INT32U n)
{
    return reinterpret_cast<void *>(n);
}

INT32U MsgValue(void *msg)
{
    return static_cast<INT32U>(reinterpret_cast<CPU_INT32U>(msg));
}

void PartnerTask(void *)
{
    for (;;) {
        INT8U err = OS_NO_ERR;
        OSSemPend(PingSem, 0u, &err);
        (void)OSSemPost(PongSem);
    }
}

void QueueConsumerTask(void *)
{
    INT8U err = OS_NO_ERR;
    SvcQHandedOver = MsgValue(OSQPend(Queue, 0u, &err));
    (void)OSQPend(Queue, 3u, &err);
    SvcQTimeoutErr = err;
    (void)OSTaskDel(OS_PRIO_SELF);
}

void FlagWaiterTask(void *)
{
    INT8U err = OS_NO_ERR;
    const OS_FLAGS rdy = OSFlagPend(Flags, 0x0003u, OS_FLAG_WAIT_SET_ALL | OS_FLAG_CONSUME, 0u, &err);
    SvcFlagReady = rdy;
    (void)OSTaskDel(OS_PRIO_SELF);
}

void VictimTask(void *)
{
    INT8U err = OS_NO_ERR;
    OSSemPend(VictimSem, 0u, &err);     // never posted
    for (;;) {
        OSTimeDly(1000);
    }
}

void DelReqTask(void *)
{
    for (;;) {
        if (OSTaskDelReq(OS_PRIO_SELF) == OS_TASK_DEL_REQ) {
            (void)OSTaskDel(OS_PRIO_SELF);
        }
        OSTimeDly(1);
    }
}

void PeriodicCallback(void *, void *)
{
    SvcTmrPeriodic = SvcTmrPeriodic + 1u;
}

void OneShotCallback(void *, void *)
{
    SvcTmrOneShot = SvcTmrOneShot + 1u;
}

void CheckSemaphores()
{
    INT8U err = OS_NO_ERR;
    PingSem = OSSemCreate(0u);
    PongSem = OSSemCreate(0u);
    Create(PartnerTask, PartnerStk, PARTNER_PRIO);
    for (INT32U i = 0u; i < SEM_ROUNDS; i++) {
        (void)OSSemPost(PingSem);
        OSSemPend(PongSem, 0u, &err);
        if (err == OS_NO_ERR) {
            SvcSemRounds = SvcSemRounds + 1u;
        }
    }
    const INT32U t0 = OSTimeGet();
    OSSemPend(PongSem, 5u, &err);
    SvcSemTimeoutTicks = OSTimeGet() - t0;
    SvcSemTimeoutErr = err;
}

void CheckQueues()
{
    INT8U err = OS_NO_ERR;
    Queue = OSQCreate(QueueStorage, 4u);
    (void)OSQPost(Queue, Msg(1u));
    (void)OSQPost(Queue, Msg(2u));
    (void)OSQPostFront(Queue, Msg(3u));
    (void)OSQPost(Queue, Msg(4u));
    SvcQFullErr = OSQPost(Queue, Msg(5u));
    for (INT32U i = 0u; i < 4u; i++) {
        SvcQAccepted[i] = MsgValue(OSQAccept(Queue, &err));
    }
    (void)OSQAccept(Queue, &err);
    SvcQEmptyErr = err;

    Create(QueueConsumerTask, WaiterStk, WAITER_PRIO);  // runs at once and waits
    (void)OSQPost(Queue, Msg(7u));                      // straight to the waiter
    OSTimeDly(10);                                      // its timed-out second pend
}

void CheckFlags()
{
    INT8U err = OS_NO_ERR;
    Flags = OSFlagCreate(0u, &err);
    Create(FlagWaiterTask, WaiterStk, WAITER_PRIO);
    (void)OSFlagPost(Flags, 0x0001u, OS_FLAG_SET, &err);
    SvcFlagWokeEarly = SvcFlagReady;
    (void)OSFlagPost(Flags, 0x0002u, OS_FLAG_SET, &err);
    SvcFlagLeft = OSFlagQuery(Flags, &err);
}

void CheckPartitions()
{
    INT8U err = OS_NO_ERR;
    OS_MEM *part = OSMemCreate(Blocks, 4u, sizeof(Blocks[0]), &err);
    void *got[4];
    for (void *&blk : got) {
        blk = OSMemGet(part, &err);
    }
    bool distinct = true;
    for (INT32U i = 0u; i < 4u; i++) {
        for (INT32U j = i + 1u; j < 4u; j++) {
            distinct = distinct && got[i] != nullptr && got[i] != got[j];
        }
    }
    SvcMemDistinct = distinct ? 1u : 0u;
    (void)OSMemGet(part, &err);
    SvcMemNoFreeErr = err;
    for (void *blk : got) {
        (void)OSMemPut(part, blk);
    }
    SvcMemFullErr = OSMemPut(part, got[0]);
    OS_MEM_DATA data;
    (void)OSMemQuery(part, &data);
    SvcMemFree = data.OSNFree;
}

void CheckTimers()
{
    INT8U err = OS_NO_ERR;
    OS_TMR *periodic = OSTmrCreate(0u, 2u, OS_TMR_OPT_PERIODIC, PeriodicCallback, nullptr,
                                   reinterpret_cast<INT8U *>(const_cast<char *>("periodic")), &err);
    OS_TMR *one_shot = OSTmrCreate(3u, 0u, OS_TMR_OPT_ONE_SHOT, OneShotCallback, nullptr,
                                   reinterpret_cast<INT8U *>(const_cast<char *>("one-shot")), &err);
    (void)OSTmrStart(periodic, &err);
    (void)OSTmrStart(one_shot, &err);
    OSTimeDly(1050);
    (void)OSTmrStop(periodic, OS_TMR_OPT_NONE, nullptr, &err);
    SvcTmrOneShotState = OSTmrStateGet(one_shot, &err);
}

void CheckDeletion()
{
    VictimSem = OSSemCreate(0u);
    Create(VictimTask, VictimStk, VICTIM_PRIO);
    OSTimeDly(2);                               // the victim now waits
    SvcDelErr = OSTaskDel(VICTIM_PRIO);
    OS_SEM_DATA sem;
    (void)OSSemQuery(VictimSem, &sem);
    SvcDelWaitGrp = sem.OSEventGrp;
    SvcDelRecreateErr = OSTaskCreate(VictimTask, nullptr, &VictimStk[STK_SIZE - 1u], VICTIM_PRIO);

    Create(DelReqTask, DelReqStk, DELREQ_PRIO);
    SvcDelReqErr = OSTaskDelReq(DELREQ_PRIO);
    for (INT32U i = 0u; i < 10u; i++) {
        OSTimeDly(1);
        if (OSTaskDelReq(DELREQ_PRIO) == OS_TASK_NOT_EXIST) {
            SvcDelReqGone = OS_TASK_NOT_EXIST;
            break;
        }
    }
}

void ServiceTask(void *)
{
    CheckSemaphores();
    CheckQueues();
    CheckFlags();
    CheckPartitions();
    CheckTimers();
    CheckDeletion();
    SvcDone = 1u;
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

void BoardTask(void *)
{
    BSP_Init();
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

}  // namespace

int main(void)
{
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    Create(BoardTask, BoardStk, BOARD_PRIO);
    Create(ServiceTask, ServiceStk, SERVICE_PRIO);
    OSStart();
    return 0;
}
