// The stress image: the kernel's invariants checked on the board while five
// worker tasks do random operations (semaphore, queue and flag pends, posts
// and accepts, partition gets and puts, delays, suspend and resume, priority
// changes, deletion, scheduler locks, software timers), the tick runs, and a
// second interrupt source comes at times the board does not choose: the PIOA
// change interrupt on PA7, whose level the host toggles at pseudo-random
// moments (tests/system/board_stress.cpp). Its handler posts, gets and puts
// blocks and checks the kernel's structures.
//
// The host sets StressSeed and StressOperations at main. The structural
// checks (kernel_checks.h) run after every operation with interrupts masked
// and in every interrupt; pend results, time-outs and the queue's order are
// checked as they come; the tokens and blocks are counted up once everything
// has stopped. The result goes out through semihosting: a line of figures,
// exit status 0, or what was violated, exit status 1.

#include "bsp.h"
#include "kernel_checks.h"
#include "torvanex.h"

extern "C" {

volatile INT32U StressSeed       = 1u;
volatile INT32U StressOperations = 2000u;
volatile INT32U StressDone;         // operations done
volatile INT32U StressInterrupts;   // PIOA interrupts served

}  // extern "C"

namespace {

namespace checks = torvanex::checks;

constexpr INT8U  kBoardPrio   = 0u;   // set-up; deletes itself, leaving a free slot
constexpr int    kWorkers     = 5;    // at 1 .. 5
constexpr INT8U  kTopWorkPrio = 5u;
constexpr INT8U  kRescuerPrio = 6u;
constexpr INT32U kStkSize     = 128u;
constexpr INT16U kQueueSize   = 4u;
constexpr INT32U kBlocks      = 6u;
constexpr INT32U kBlockWords  = 4u;
constexpr INT16U kMaxWait     = 8u;
constexpr CPU_INT32U kStressPin = 1u << 7;  // PA7, driven by the host

#define PIO_ISR SAM7S_REG(PIOA_BASE + 0x4Cu)

enum class Waiting : INT8U { kNothing, kSem, kQueue };

struct Worker {
    INT8U   prio;
    bool    alive;
    bool    suspended;  // by another task
    bool    in_delay;
    bool    resumed;    // OSTimeDlyResume ended its current wait
    bool    finished;   // saw the end of the run
    Waiting waiting;
    INT32U  nheld;
    void   *held[kBlocks];
    OS_STK  stk[kStkSize];
};

OS_STK BoardStk[kStkSize];
OS_STK RescuerStk[kStkSize];
Worker Workers[kWorkers];

OS_EVENT    *Sem;
OS_EVENT    *Queue;
void        *QueueRing[kQueueSize];
OS_FLAG_GRP *Flags;
OS_MEM      *Part;
INT32U       Blocks[kBlocks][kBlockWords];
void        *IsrHeld[kBlocks];
INT32U       IsrNHeld;
OS_TMR      *Timers[2];

INT32U Rng;
INT32U SemPosted, SemTaken;
INT32U QNext, QPosted, QReceived;
INT32U QPostedSum, QReceivedSum;  // of the sequence numbers, for the final count

// ------------------------------------------------------------ semihosting

INT32U Semihost(INT32U op, const void *arg)
{
    register INT32U      r0 asm("r0") = op;
    register const void *r1 asm("r1") = arg;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void Print(const char *text) { (void)Semihost(0x04u, text); }  // SYS_WRITE0

void PrintNumber(INT32U n)
{
    char  buf[12];
    char *p = &buf[11];
    *p      = '\0';
    do {
        *--p = static_cast<char>('0' + n % 10u);
        n /= 10u;
    } while (n != 0u);
    Print(p);
}

[[noreturn]] void Exit(INT32U status)
{
    const INT32U block[2] = {0x20026u, status};  // ADP_Stopped_ApplicationExit
    (void)Semihost(0x20u, block);                 // SYS_EXIT_EXTENDED
    for (;;) {
    }
}

[[noreturn]] void Violation(const char *what, INT32U prio = 0xFFu)
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    (void)cpu_sr;
    Print("stress: VIOLATION after ");
    PrintNumber(StressDone);
    Print(" operations: ");
    Print(what);
    if (prio != 0xFFu) {
        Print(" (priority ");
        PrintNumber(prio);
        Print(")");
    }
    Print("\n");
    Exit(1u);
}

// -------------------------------------------------------------- the model

unsigned Rand(unsigned n)
{
    Rng ^= Rng << 13;
    Rng ^= Rng >> 17;
    Rng ^= Rng << 5;
    return Rng % n;
}

// The kernel's structures; with interrupts masked, as the kernel's own
// sections leave them.
void CheckKernel()
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    INT8U       prio = 0xFFu;
    const char *bad  = checks::CheckTasks(Flags, prio);
    if (bad == nullptr) bad = checks::CheckEvent(Sem, prio);
    if (bad == nullptr) bad = checks::CheckEvent(Queue, prio);
    if (bad == nullptr) bad = checks::CheckFlagGroup(Flags);
    if (bad == nullptr) {
        bool seen[kBlocks] = {};
        bad = checks::CheckFreeList(Part, seen);
        bool once = checks::MarkHeld(Part, IsrHeld, IsrNHeld, seen);
        for (const Worker &w : Workers) once = once && checks::MarkHeld(Part, w.held, w.nheld, seen);
        if (bad == nullptr && !once) bad = "a block is held twice or held and free";
    }
    if (bad != nullptr) Violation(bad, prio);
    OS_EXIT_CRITICAL();
}

// A post counts before the call, in one section with it: the waiter it
// readies may run, and take the token, before the post returns.
void PostSem()
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    ++SemPosted;
    const INT8U err = OSSemPost(Sem);
    if (err == OS_SEM_OVF) --SemPosted;  // a long run fills the count: the post is refused
    else if (err != OS_NO_ERR) Violation("OSSemPost failed");
    OS_EXIT_CRITICAL();
}

void PostQueue()
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    const INT32U seq = ++QNext;
    const INT8U  err = OSQPost(Queue, reinterpret_cast<void *>(seq));
    if (err == OS_NO_ERR) {
        ++QPosted;
        QPostedSum += seq;
    } else if (err != OS_Q_FULL) {
        Violation("OSQPost failed");
    }
    OS_EXIT_CRITICAL();
}

void PostFlags()
{
    INT8U err;
    OSFlagPost(Flags, static_cast<OS_FLAGS>(1u + Rand(15u)), Rand(2u) != 0u ? OS_FLAG_SET : OS_FLAG_CLR, &err);
    if (err != OS_NO_ERR) Violation("OSFlagPost failed");
}

void GetBlock(void **held, INT32U &n)
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    INT8U err;
    void *b = OSMemGet(Part, &err);
    if (err == OS_NO_ERR) held[n++] = b;
    else if (err != OS_MEM_NO_FREE_BLKS) Violation("OSMemGet failed");
    OS_EXIT_CRITICAL();
}

void PutBlock(void **held, INT32U &n)
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    if (n != 0u) {
        const INT32U i = Rand(n);
        void *b        = held[i];
        held[i]        = held[--n];
        if (OSMemPut(Part, b) != OS_NO_ERR) Violation("OSMemPut refused a held block");
    }
    OS_EXIT_CRITICAL();
}

void Received(void *msg)
{
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    const auto seq = reinterpret_cast<INT32U>(msg);
    if (seq == 0u || seq > QNext) Violation("a queue gave a message nobody posted");
    ++QReceived;
    QReceivedSum += seq;
    const auto *q    = static_cast<const OS_Q *>(Queue->OSEventPtr);
    void      **slot = q->OSQOut;
    for (INT16U i = 0u; i < q->OSQEntries; ++i) {
        if (reinterpret_cast<INT32U>(*slot) < seq) Violation("a queue gave a message while an earlier one is still queued");
        if (++slot == q->OSQEnd) slot = q->OSQStart;
    }
    OS_EXIT_CRITICAL();
}

void CheckWait(INT8U err, INT32U since, INT16U timeout, const Worker &w)
{
    if (err == OS_TIMEOUT) {
        if (!w.resumed && OSTimeGet() - since < timeout) Violation("a pend timed out early");
    } else if (err != OS_NO_ERR) {
        Violation("a pend returned an error its service does not give here");
    }
}

Worker *Pick(const Worker &self, bool (*fits)(const Worker &))
{
    Worker *c[kWorkers];
    unsigned n = 0u;
    for (Worker &w : Workers) {
        if (&w != &self && w.alive && !w.finished && fits(w)) c[n++] = &w;
    }
    return n == 0u ? nullptr : c[Rand(n)];
}

INT8U FreeSlot()
{
    for (INT8U p = 0u; p <= kTopWorkPrio; ++p) {
        if (OSTCBPrioTbl[p] == nullptr) return p;
    }
    return 0xFFu;
}

// ------------------------------------------------------------- interrupts

void StressISR_Handler()
{
    (void)PIO_ISR;  // acknowledges the change
    StressInterrupts = StressInterrupts + 1u;
    switch (Rand(5u)) {
    case 0: PostSem(); break;
    case 1: PostQueue(); break;
    case 2: PostFlags(); break;
    case 3: GetBlock(IsrHeld, IsrNHeld); break;
    default: PutBlock(IsrHeld, IsrNHeld); break;
    }
    CheckKernel();
    AIC_EOICR = 0u;
}

void TimerCallback(void *, void *) { PostSem(); }

// ------------------------------------------------------------------ tasks

void WorkerMain(void *arg);

// The operations on other tasks (11 to 14, 17) choose their task and act in
// one critical section: an interrupt could otherwise switch to a task that
// acts on the same one in between. A switch the call itself makes is fine:
// the model is up to date by then.
void Operate(Worker &w)
{
    INT8U        err;
    const INT32U now = OSTimeGet();
    const unsigned op = Rand(18u);
    OS_CPU_SR cpu_sr = 0;
    const bool atomic = (op >= 11u && op <= 14u) || op == 17u;
    if (atomic) {
        OS_ENTER_CRITICAL();
    }
    switch (op) {
    case 0: {
        const auto to = static_cast<INT16U>(1u + Rand(kMaxWait));
        w.resumed     = false;
        w.waiting     = Waiting::kSem;
        OSSemPend(Sem, to, &err);
        OS_ENTER_CRITICAL();  // another task may count a token meanwhile: one update at a time
        if (err == OS_NO_ERR) ++SemTaken;
        OS_EXIT_CRITICAL();
        w.waiting = Waiting::kNothing;
        CheckWait(err, now, to, w);
        break;
    }
    case 1: PostSem(); break;
    case 2:
        OS_ENTER_CRITICAL();
        if (OSSemAccept(Sem) > 0u) ++SemTaken;
        OS_EXIT_CRITICAL();
        break;
    case 3: {
        const auto to = static_cast<INT16U>(1u + Rand(kMaxWait));
        w.resumed     = false;
        w.waiting     = Waiting::kQueue;
        void *msg     = OSQPend(Queue, to, &err);
        if (err == OS_NO_ERR) Received(msg);
        w.waiting = Waiting::kNothing;
        CheckWait(err, now, to, w);
        break;
    }
    case 4: PostQueue(); break;
    case 5: {
        void *msg = OSQAccept(Queue, &err);
        if (msg != nullptr) Received(msg);
        break;
    }
    case 6: {
        const auto mask = static_cast<OS_FLAGS>(1u + Rand(15u));
        const bool all  = Rand(2u) != 0u;
        const auto to   = static_cast<INT16U>(1u + Rand(kMaxWait));
        w.resumed       = false;
        const OS_FLAGS got =
            OSFlagPend(Flags, mask, static_cast<INT8U>((all ? OS_FLAG_WAIT_SET_ALL : OS_FLAG_WAIT_SET_ANY) |
                                                        (Rand(2u) != 0u ? OS_FLAG_CONSUME : 0u)),
                       to, &err);
        if (err == OS_NO_ERR && (all ? (got & mask) != mask : (got & mask) == 0u))
            Violation("OSFlagPend returned flags that do not meet its wait");
        CheckWait(err, now, to, w);
        break;
    }
    case 7: PostFlags(); break;
    case 8: GetBlock(w.held, w.nheld); break;
    case 9: PutBlock(w.held, w.nheld); break;
    case 10: {
        const auto n = static_cast<INT16U>(1u + Rand(5u));
        w.resumed    = false;
        w.in_delay   = true;
        OSTimeDly(n);
        w.in_delay = false;
        if (!w.resumed && OSTimeGet() - now < n) Violation("OSTimeDly returned early");
        break;
    }
    case 11:
        if (Worker *v = Pick(w, [](const Worker &x) { return !x.suspended; })) {
            v->suspended = true;
            err          = OSTaskSuspend(v->prio);
            if (err != OS_NO_ERR) Violation("OSTaskSuspend failed", v->prio);
        }
        break;
    case 12:
        if (Worker *v = Pick(w, [](const Worker &x) { return x.suspended; })) {
            v->suspended = false;
            if (OSTaskResume(v->prio) != OS_NO_ERR) Violation("OSTaskResume failed");
        }
        break;
    case 13: {
        Worker     *v  = Rand(2u) != 0u ? &w : Pick(w, [](const Worker &) { return true; });
        const INT8U to = FreeSlot();
        if (v == nullptr || to == 0xFFu) break;
        const INT8U from = v->prio;
        v->prio          = to;
        if (OSTaskChangePrio(from, to) != OS_NO_ERR) Violation("OSTaskChangePrio failed");
        break;
    }
    case 14:  // delete a delayed task; the rescuer creates it again
        if (Worker *v = Pick(w, [](const Worker &x) { return x.in_delay; })) {
            while (v->nheld != 0u) PutBlock(v->held, v->nheld);
            v->alive = false;
            if (OSTaskDel(v->prio) != OS_NO_ERR) Violation("OSTaskDel failed");
        }
        break;
    case 15: {
        OS_TMR *t = Timers[Rand(2u)];
        if (Rand(2u) != 0u) OSTmrStart(t, &err);
        else OSTmrStop(t, OS_TMR_OPT_NONE, nullptr, &err);
        if (err != OS_NO_ERR && err != OS_ERR_TMR_STOPPED) Violation("a timer operation failed");
        break;
    }
    case 16:
        OSSchedLock();
        Rand(2u) != 0u ? PostSem() : PostQueue();
        CheckKernel();
        OSSchedUnlock();
        break;
    default:
        if (Worker *v = Pick(w, [](const Worker &x) { return x.in_delay || x.waiting != Waiting::kNothing; })) {
            const bool before = v->resumed;
            v->resumed        = true;  // before the call: v may run inside it
            err               = OSTimeDlyResume(v->prio);
            if (err != OS_NO_ERR) v->resumed = before;
            if (err != OS_NO_ERR && err != OS_TIME_NOT_DLY) Violation("OSTimeDlyResume failed");
        }
        break;
    }
    if (atomic) {
        OS_EXIT_CRITICAL();
    }
}

void WorkerMain(void *arg)
{
    Worker &w = *static_cast<Worker *>(arg);
    while (StressDone < StressOperations) {
        Operate(w);
        OS_CPU_SR cpu_sr = 0;
        OS_ENTER_CRITICAL();
        StressDone = StressDone + 1u;
        OS_EXIT_CRITICAL();
        CheckKernel();
    }
    w.finished = true;
    (void)OSTaskSuspend(OS_PRIO_SELF);
}

void Create(Worker &w, INT8U prio)
{
    w.prio      = prio;
    w.alive     = true;
    w.suspended = w.in_delay = w.resumed = w.finished = false;
    w.waiting   = Waiting::kNothing;
    if (prio > kTopWorkPrio) Violation("no free priority for a worker");
    if (OSTaskCreate(WorkerMain, &w, &w.stk[kStkSize - 1u], prio) != OS_NO_ERR) Violation("a worker could not be created", prio);
}

// The end: everything stopped, every block back, the counts balance.
void Finish()
{
    PIO_IDR = kStressPin;
    INT8U err;
    OSTmrStop(Timers[0], OS_TMR_OPT_NONE, nullptr, &err);
    OSTmrStop(Timers[1], OS_TMR_OPT_NONE, nullptr, &err);
    while (IsrNHeld != 0u) PutBlock(IsrHeld, IsrNHeld);
    for (Worker &w : Workers) {
        while (w.nheld != 0u) PutBlock(w.held, w.nheld);
    }
    CheckKernel();
    const auto *q = static_cast<const OS_Q *>(Queue->OSEventPtr);
    INT32U      queued_sum = 0u;
    void      **slot       = q->OSQOut;
    for (INT16U i = 0u; i < q->OSQEntries; ++i) {
        queued_sum += reinterpret_cast<INT32U>(*slot);
        if (++slot == q->OSQEnd) slot = q->OSQStart;
    }
    if (SemPosted != SemTaken + Sem->OSEventCnt) {
        Print("stress: semaphore: ");
        PrintNumber(SemPosted);
        Print(" posted, ");
        PrintNumber(SemTaken);
        Print(" taken, ");
        PrintNumber(Sem->OSEventCnt);
        Print(" counted\n");
        Violation("semaphore tokens were lost or made up");
    }
    if (QPosted != QReceived + q->OSQEntries || QPostedSum != QReceivedSum + queued_sum)
        Violation("queue messages were lost, duplicated or made up");
    if (Part->OSMemNFree != kBlocks) Violation("partition blocks were lost");
    Print("stress: ");
    PrintNumber(StressDone);
    Print(" operations, ");
    PrintNumber(StressInterrupts);
    Print(" interrupts, ");
    PrintNumber(OSTimeGet());
    Print(" ticks, no violation\n");
    Exit(0u);
}

void RescuerMain(void *)
{
    for (;;) {
        OSTimeDly(2u);
        bool busy = false;
        for (Worker &w : Workers) {
            // In a critical section, as the workers' operations on each other.
            OS_CPU_SR cpu_sr = 0;
            OS_ENTER_CRITICAL();
            if (StressDone < StressOperations && !w.alive) {
                Create(w, FreeSlot());
            } else if (w.alive && !w.finished && w.suspended && (StressDone >= StressOperations || Rand(3u) == 0u)) {
                w.suspended = false;
                if (OSTaskResume(w.prio) != OS_NO_ERR) Violation("OSTaskResume failed");
            }
            busy = busy || (w.alive && !w.finished);
            OS_EXIT_CRITICAL();
        }
        CheckKernel();
        if (StressDone >= StressOperations && !busy) Finish();
    }
}

void BoardTask(void *)
{
    BSP_Init();
    Rng = (StressSeed == 0u) ? 1u : StressSeed;
    INT8U err;
    Sem       = OSSemCreate(0u);
    Queue     = OSQCreate(QueueRing, kQueueSize);
    Flags     = OSFlagCreate(0u, &err);
    Part      = OSMemCreate(Blocks, kBlocks, sizeof Blocks[0], &err);
    Timers[0] = OSTmrCreate(1u, 1u, OS_TMR_OPT_PERIODIC, TimerCallback, nullptr, nullptr, &err);
    Timers[1] = OSTmrCreate(2u, 0u, OS_TMR_OPT_ONE_SHOT, TimerCallback, nullptr, nullptr, &err);
    if (Sem == nullptr || Queue == nullptr || Flags == nullptr || Part == nullptr || Timers[0] == nullptr ||
        Timers[1] == nullptr)
        Violation("the stress objects could not be created");
    // PA7: an input whose changes interrupt, driven by the host; its handler
    // uses the objects, so it comes on after them.
    PIO_PER              = kStressPin;
    PIO_ODR              = kStressPin;
    AIC_SVR(BSP_ID_PIOA) = reinterpret_cast<CPU_INT32U>(&StressISR_Handler);
    AIC_SMR(BSP_ID_PIOA) = 3u | AIC_SRCTYPE_INT_LEVEL_SENSITIVE;
    (void)PIO_ISR;
    PIO_IER  = kStressPin;
    AIC_IECR = 1u << BSP_ID_PIOA;
    for (int i = 0; i < kWorkers; ++i) Create(Workers[i], static_cast<INT8U>(i + 1));
    (void)OSTaskCreate(RescuerMain, nullptr, &RescuerStk[kStkSize - 1u], kRescuerPrio);
    (void)OSTaskDel(OS_PRIO_SELF);
}

}  // namespace

int main(void)
{
    PMC_PCER = 1u << BSP_ID_PIOA;
    BSP_IntDisAll();
    OSInit();
    (void)OSTaskCreate(BoardTask, nullptr, &BoardStk[kStkSize - 1u], kBoardPrio);
    OSStart();
    return 0;
}
