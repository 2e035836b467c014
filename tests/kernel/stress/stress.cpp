// The stress run: workers, the rescuer, interrupt handlers and the checks
// (see stress.h).
#include "stress.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_port.h"
#include "kernel_checks.h"
#include "torvanex.h"

namespace torvanex::stress {
namespace {

namespace host = torvanex::host;

// Drives the kernel with random service calls and compares its tables with a model kept beside it.
// Run builds a State, publishes it through g, creates the kernel objects and tasks and hands
// control to the host port. Workers loop through Operate and Check; Operate notes in the Worker
// and the counters what a call should do, and Check holds those notes against the kernel. Since a
// call may switch tasks before it returns, the order of note and call matters throughout. Fail
// keeps the first violation and stops the host.
constexpr int    kWorkers      = 6;
constexpr INT8U  kRescuerPrio  = 7;      // the lowest application priority; never moved
constexpr INT8U  kTopWorkPrio  = 6;      // workers live at 0..6, one slot is free
constexpr INT32U kStackWords   = 64u;
constexpr INT16U kQueueSize    = 4u;
constexpr INT32U kBlocks       = 6u;
constexpr INT32U kBlockBytes   = 32u;
constexpr INT16U kMaxWait      = 8u;     // time-outs and delays stay short: nothing waits for ever

// Flag waits are not recorded here: a flag group hands over nothing that has to be counted, and a
// worker in OSFlagPend stays at kNothing.
enum class Waiting { kNothing, kSem, kQueue };

// The model's view of one task. The kernel keeps a pointer into stack and the task one to the
// Worker itself, so a Worker must not move while its task exists.
struct Worker {
    int     id      = 0;
    INT8U   prio    = 0;
    bool    alive   = false;
    bool    suspended = false;  // by another task, not yet resumed
    bool    in_delay  = false;  // inside OSTimeDly
    bool    resumed   = false;  // OSTimeDlyResume ended its current wait
    Waiting waiting   = Waiting::kNothing;
    std::vector<void *> held;   // partition blocks
    std::array<OS_STK, kStackWords> stack{};
};

// One run's kernel storage and model. The kernel works inside the stacks, queue_ring and blocks,
// so the State must outlive the run.
struct State {
    std::mt19937 rng;
    uint64_t     target = 0;
    Result       result;
    std::array<Worker, kWorkers> workers;
    std::array<OS_STK, kStackWords> rescuer_stack{};
    Worker *by_prio[kRescuerPrio] = {};

    OS_EVENT    *sem   = nullptr;
    OS_EVENT    *queue = nullptr;
    void        *queue_ring[kQueueSize] = {};
    OS_FLAG_GRP *flags = nullptr;
    OS_MEM      *part  = nullptr;
    // A free block holds the link to the next one in its first bytes, so blocks need pointer
    // alignment; 32-byte blocks in a 16-aligned array keep it.
    alignas(16) unsigned char blocks[kBlocks * kBlockBytes] = {};
    std::vector<void *> isr_held;  // blocks the interrupt handlers took
    OS_TMR      *timers[2] = {};

    // Rule between operations: sem_posted equals sem_taken plus the semaphore's count plus tokens
    // handed to waiters that have not run yet.
    uint64_t sem_posted = 0, sem_taken = 0;
    // q_next is the last sequence number given out. A refused post uses up its number too, so
    // q_next may run ahead of q_posted.
    uint64_t q_next = 0, q_posted = 0, q_received = 0;
    // Indexed by sequence number; true once that message was received.
    std::vector<bool> q_seen;
    bool trace = false;  // TORVANEX_STRESS_TRACE set: every operation to stderr
};

// Tasks, handlers and timer callbacks reach the run through this one pointer, so two runs cannot
// overlap.
State *g = nullptr;

// Gives 0..n-1; n must not be 0. Each call advances the shared generator, so one draw more or less
// changes the rest of the run for that seed.
unsigned Rand(unsigned n) { return static_cast<unsigned>(g->rng() % n); }

bool Failed() { return !g->result.violation.empty(); }

void Fail(const std::string &what)
{
    // Later failures are often consequences of the first, so they must not overwrite it.
    if (Failed()) return;
    g->result.violation = what + " (after " + std::to_string(g->result.operations) +
                          " operations, OSTime " + std::to_string(OSTime) + ")";
    host::Stop();
}

// Added to a string directly, an INT8U would be appended as a character, not as a number.
std::string Code(INT8U err) { return std::to_string(err); }

// ------------------------------------------------------------------ checks

void Check(const char *where)
{
    if (Failed()) return;
    const std::string at = std::string(" [") + where + "]";
    INT8U       prio = 0xFFu;
    const char *bad  = checks::CheckTasks(g->flags, prio);
    // Each check runs only if the ones before it passed. CheckFlagGroup names no task; prio is
    // then still 0xFF from CheckEvent, and the message leaves the priority out.
    if (bad == nullptr) bad = checks::CheckEvent(g->sem, prio);
    if (bad == nullptr) bad = checks::CheckEvent(g->queue, prio);
    if (bad == nullptr) bad = checks::CheckFlagGroup(g->flags);
    if (bad != nullptr) {
        const OS_TCB *t = prio <= OS_LOWEST_PRIO ? checks::TaskAt(prio) : nullptr;
        return Fail(std::string(bad) + (prio == 0xFFu ? "" : " (priority " + std::to_string(prio)) +
                    (t == nullptr ? "" : ", stat " + std::to_string(t->OSTCBStat) + ", dly " + std::to_string(t->OSTCBDly)) +
                    (prio == 0xFFu ? "" : ")") + at);
    }
    const auto *q = static_cast<const OS_Q *>(g->queue->OSEventPtr);

    // Tokens: a waiter a post made ready but that has not run yet holds one.
    uint64_t sem_flight = 0, q_flight = 0;
    for (const Worker &w : g->workers) {
        if (!w.alive) continue;
        const OS_TCB *t = checks::TaskAt(w.prio);
        if (t == nullptr) return Fail("worker " + std::to_string(w.id) + " has no task at " + std::to_string(w.prio) + at);
        // Still inside OSSemPend, yet with no event link, no semaphore bit and no time-out: a post
        // has handed this worker a token that it has not added to sem_taken. With 5 posted, 4
        // taken and a count of 0, one such worker balances the sum.
        if (w.waiting == Waiting::kSem && t->OSTCBEventPtr == nullptr && (t->OSTCBStat & OS_STAT_SEM) == 0u &&
            t->OSTCBPendTO != OS_TRUE)
            ++sem_flight;
        // A message posted to a waiter bypasses the ring and stays in its TCB until the waiter
        // runs.
        if (w.waiting == Waiting::kQueue && t->OSTCBMsg != nullptr) ++q_flight;
    }
    if (g->sem_posted != g->sem_taken + g->sem->OSEventCnt + sem_flight)
        return Fail("semaphore tokens: " + std::to_string(g->sem_posted) + " posted, " + std::to_string(g->sem_taken) +
                    " taken, " + std::to_string(g->sem->OSEventCnt) + " counted, " + std::to_string(sem_flight) +
                    " on their way" + at);
    if (g->q_posted != g->q_received + q->OSQEntries + q_flight)
        return Fail("queue messages: " + std::to_string(g->q_posted) + " posted, " + std::to_string(g->q_received) +
                    " received, " + std::to_string(q->OSQEntries) + " queued, " + std::to_string(q_flight) +
                    " on their way" + at);

    // Blocks: free + held = all, none both or twice.
    bool seen[kBlocks] = {};
    // The free list goes first because it fills seen; a held block that is also free then meets a
    // mark already set.
    if (const char *why = checks::CheckFreeList(g->part, seen)) return Fail(why + at);
    size_t held = g->isr_held.size();
    bool   once = checks::MarkHeld(g->part, g->isr_held.data(), static_cast<INT32U>(g->isr_held.size()), seen);
    for (const Worker &w : g->workers) {
        held += w.held.size();
        once = once && checks::MarkHeld(g->part, w.held.data(), static_cast<INT32U>(w.held.size()), seen);
    }
    if (!once) return Fail("a block is held twice or held and free" + at);
    // The marks find duplicates, this sum finds losses: 2 free and 3 held make 5, so one of the 6
    // blocks is gone.
    if (g->part->OSMemNFree + held != kBlocks)
        return Fail("blocks: " + std::to_string(g->part->OSMemNFree) + " free, " + std::to_string(held) + " held of " +
                    std::to_string(kBlocks) + at);
}

// ------------------------------------------------------------- operations

void Received(void *msg, const char *how)
{
    // The message pointer is a sequence number in disguise and is never dereferenced. Numbers
    // start at 1, so 0 means no message.
    const auto seq = reinterpret_cast<uintptr_t>(msg);
    if (seq == 0u || seq > g->q_next) return Fail(std::string(how) + " gave a message nobody posted");
    if (g->q_seen[seq]) return Fail(std::string(how) + " gave message " + std::to_string(seq) + " a second time");
    g->q_seen[seq] = true;
    ++g->q_received;
    // Walks the ring from the oldest entry and wraps at OSQEnd: two entries starting in slot 3 of
    // 4 are read from slots 3 and 0. Receiving 9 while 7 is queued breaks the order. Only the ring
    // is compared, as an earlier number missing from it may be with a readied waiter that has not
    // run.
    const auto *q = static_cast<const OS_Q *>(g->queue->OSEventPtr);
    void **slot = q->OSQOut;
    for (INT16U i = 0u; i < q->OSQEntries; ++i) {
        if (reinterpret_cast<uintptr_t>(*slot) < seq)
            return Fail(std::string(how) + " gave message " + std::to_string(seq) + " while the earlier " +
                        std::to_string(reinterpret_cast<uintptr_t>(*slot)) + " is still queued");
        if (++slot == q->OSQEnd) slot = q->OSQStart;
    }
}

// A post counts before the call: the waiter it readies may run, and take
// the token, before the post returns.
void PostSem()
{
    ++g->sem_posted;
    const INT8U err = OSSemPost(g->sem);
    if (err != OS_NO_ERR) {
        --g->sem_posted;
        if (err != OS_SEM_OVF) Fail("OSSemPost: " + Code(err));  // a long run may fill the count
    }
}

void PostQueue()
{
    // The number and its q_seen entry must exist before OSQPost, because a waiter may run inside
    // the call and look itself up in Received.
    const uintptr_t seq = ++g->q_next;
    g->q_seen.push_back(false);
    ++g->q_posted;
    const INT8U err = OSQPost(g->queue, reinterpret_cast<void *>(seq));
    if (err != OS_NO_ERR) {
        // Nothing was queued, so the count goes back but the number does not: if 9 is refused, the
        // next post carries 10.
        --g->q_posted;
        if (err != OS_Q_FULL) Fail("OSQPost: " + Code(err));
    }
}

void PostFlags()
{
    INT8U err;
    // The mask is 1..15, the same four flags that the pends in Operate wait for, and never empty.
    OSFlagPost(g->flags, static_cast<OS_FLAGS>(1u + Rand(15u)), Rand(2u) != 0u ? OS_FLAG_SET : OS_FLAG_CLR, &err);
    if (err != OS_NO_ERR) Fail("OSFlagPost: " + Code(err));
}

bool GetBlock(std::vector<void *> &into)
{
    INT8U err;
    void *b = OSMemGet(g->part, &err);
    // An empty partition is an ordinary outcome, not a failure.
    if (err == OS_MEM_NO_FREE_BLKS) return true;
    if (err != OS_NO_ERR || b == nullptr) {
        Fail("OSMemGet: " + Code(err));
        return false;
    }
    into.push_back(b);
    return true;
}

void PutBlock(std::vector<void *> &from)
{
    // Also keeps Rand from being called with 0.
    if (from.empty()) return;
    const size_t i = Rand(static_cast<unsigned>(from.size()));
    void *b = from[i];
    from.erase(from.begin() + static_cast<long>(i));
    const INT8U err = OSMemPut(g->part, b);
    if (err != OS_NO_ERR) Fail("OSMemPut: " + Code(err));
}

void CheckWait(INT8U err, INT32U since, INT16U timeout, const Worker &w, const char *what)
{
    if (err == OS_TIMEOUT) {
        // The unsigned difference stays right when OSTime wraps. A wait of 5 begun at 100 may end
        // at 105 or later, since the task may have to wait for the processor; ending at 104 is a
        // violation unless OSTimeDlyResume cut it short.
        if (!w.resumed && OSTime - since < timeout)
            Fail(std::string(what) + " timed out after " + std::to_string(OSTime - since) + " of " +
                 std::to_string(timeout) + " ticks");
    } else if (err != OS_NO_ERR) {
        Fail(std::string(what) + ": " + Code(err));
    }
}

// Picks a random living worker other than self that meets fits, or nullptr if there is none; the
// caller then skips its operation, which still counts.
Worker *Pick(const Worker &self, bool (*fits)(const Worker &))
{
    std::vector<Worker *> c;
    for (Worker &w : g->workers) {
        if (&w != &self && w.alive && fits(w)) c.push_back(&w);
    }
    return c.empty() ? nullptr : c[Rand(static_cast<unsigned>(c.size()))];
}

INT8U FreeSlot()
{
    for (INT8U p = 0u; p <= kTopWorkPrio; ++p) {
        // Asks the kernel's table rather than the model, so a slot held by a placeholder counts as
        // taken.
        if (OSTCBPrioTbl[p] == nullptr) return p;
    }
    return 0xFFu;
}

void Isr(void *)
{
    ++g->result.interrupts;
    // A handler cannot wait, so no pend or delay appears among these choices.
    switch (Rand(6u)) {
    case 0: PostSem(); break;
    case 1: PostQueue(); break;
    case 2: PostFlags(); break;
    case 3: GetBlock(g->isr_held); break;
    case 4: PutBlock(g->isr_held); break;
    default: host::Tick(); ++g->result.ticks; break;  // taken when this handler returns
    }
    Check("interrupt");
}

void TimerCallback(void *, void *)
{
    // Both timers post from here. These posts raise sem_posted but not the operation count.
    PostSem();
    Check("timer callback");
}

void WorkerMain(void *arg);

void Operate(Worker &w)
{
    INT8U err;
    const INT32U now = OSTime;
    const unsigned op = Rand(21u);
    // Printed before the call, so the last line names the operation if the run hangs or crashes
    // inside it.
    if (g->trace) {
        std::fprintf(stderr, "stress: operation %llu: worker %d at %u: %u, OSTime %u\n",
                     static_cast<unsigned long long>(g->result.operations), w.id, w.prio, op, OSTime);
    }
    switch (op) {
    case 0: {  // semaphore pend
        // Waits are 1..8 ticks; a time-out of 0 would mean waiting without limit.
        const auto to = static_cast<INT16U>(1u + Rand(kMaxWait));
        w.waiting = Waiting::kSem;
        w.resumed = false;
        OSSemPend(g->sem, to, &err);
        // No kernel call may come between the pend's return and the count: the token moves here
        // from on its way to taken, and a Check in between would miss it.
        w.waiting = Waiting::kNothing;
        if (err == OS_NO_ERR) ++g->sem_taken;
        CheckWait(err, now, to, w, "OSSemPend");
        break;
    }
    case 1: PostSem(); break;
    case 2:
        // OSSemAccept returns the count from before the call, so above 0 means that a token was
        // taken.
        if (OSSemAccept(g->sem) > 0u) ++g->sem_taken;
        break;
    case 3: {  // queue pend
        const auto to = static_cast<INT16U>(1u + Rand(kMaxWait));
        w.waiting = Waiting::kQueue;
        w.resumed = false;
        void *msg = OSQPend(g->queue, to, &err);
        w.waiting = Waiting::kNothing;
        if (err == OS_NO_ERR) Received(msg, "OSQPend");
        else if (msg != nullptr) Fail("OSQPend returned a message with error " + Code(err));
        CheckWait(err, now, to, w, "OSQPend");
        break;
    }
    case 4: PostQueue(); break;
    case 5: {
        void *msg = OSQAccept(g->queue, &err);
        if (msg != nullptr) Received(msg, "OSQAccept");
        break;
    }
    case 6: {  // flag pend
        const auto mask = static_cast<OS_FLAGS>(1u + Rand(15u));
        const bool all = Rand(2u) != 0u;
        const INT8U type = static_cast<INT8U>((all ? OS_FLAG_WAIT_SET_ALL : OS_FLAG_WAIT_SET_ANY) |
                                              (Rand(2u) != 0u ? OS_FLAG_CONSUME : 0u));
        const auto to = static_cast<INT16U>(1u + Rand(kMaxWait));
        w.resumed = false;
        const OS_FLAGS got = OSFlagPend(g->flags, mask, type, to, &err);
        // For mask 6, flags 2 satisfy a wait for any flag but not one for all.
        if (err == OS_NO_ERR && (all ? (got & mask) != mask : (got & mask) == 0u))
            Fail("OSFlagPend returned flags " + std::to_string(got) + " that do not meet its wait for " +
                 std::to_string(mask));
        CheckWait(err, now, to, w, "OSFlagPend");
        break;
    }
    case 7: PostFlags(); break;
    case 8: GetBlock(w.held); break;
    case 9: PutBlock(w.held); break;
    case 10: {  // delay
        const auto n = static_cast<INT16U>(1u + Rand(5u));
        // Makes this worker a target for deletion and early resume by the others. If it is deleted
        // in the delay, the line that clears the mark is never reached; Create clears it instead.
        w.in_delay = true;
        w.resumed  = false;
        OSTimeDly(n);
        w.in_delay = false;
        if (!w.resumed && OSTime - now < n) Fail("OSTimeDly returned early");
        break;
    }
    case 11:
        if (Worker *v = Pick(w, [](const Worker &x) { return !x.suspended; })) {
            err = OSTaskSuspend(v->prio);
            if (err != OS_NO_ERR) Fail("OSTaskSuspend: " + Code(err));
            v->suspended = true;
        }
        break;
    case 12:
        if (Worker *v = Pick(w, [](const Worker &x) { return x.suspended; })) {
            // Cleared before the call: other tasks may run inside OSTaskResume and suspend this
            // worker again, and clearing afterwards would erase their mark.
            v->suspended = false;
            err = OSTaskResume(v->prio);
            if (err != OS_NO_ERR) Fail("OSTaskResume: " + Code(err));
        }
        break;
    case 13: {  // priority change, of this task or another
        Worker *v = Rand(2u) != 0u ? &w : Pick(w, [](const Worker &) { return true; });
        const INT8U to = FreeSlot();
        if (v == nullptr || to == 0xFFu) break;
        const INT8U from = v->prio;
        // The model moves first, since OSTaskChangePrio may switch to a task that looks the worker
        // up by its new priority.
        g->by_prio[from] = nullptr;
        g->by_prio[to]   = v;
        v->prio          = to;
        err = OSTaskChangePrio(from, to);
        if (err != OS_NO_ERR) Fail("OSTaskChangePrio: " + Code(err));
        break;
    }
    case 14: {  // delete this task; the rescuer creates it again
        while (!w.held.empty()) PutBlock(w.held);
        w.alive = false;
        g->by_prio[w.prio] = nullptr;
        // Counted here because a successful OSTaskDel does not return to WorkerMain, where the
        // other operations are counted.
        ++g->result.operations;
        Check("before deleting itself");
        err = OSTaskDel(OS_PRIO_SELF);
        Fail("OSTaskDel(OS_PRIO_SELF) returned " + Code(err));
        break;
    }
    case 15:  // delete a delayed task
        // Only delayed workers qualify: one inside a pend might already have been handed a token
        // or message, which would vanish with it and upset the counts.
        if (Worker *v = Pick(w, [](const Worker &x) { return x.in_delay; })) {
            while (!v->held.empty()) PutBlock(v->held);
            v->alive = false;
            g->by_prio[v->prio] = nullptr;
            err = OSTaskDel(v->prio);
            if (err != OS_NO_ERR) Fail("OSTaskDel: " + Code(err));
        }
        break;
    case 16: {
        OS_TMR *t = g->timers[Rand(2u)];
        if (Rand(2u) != 0u) OSTmrStart(t, &err);
        else OSTmrStop(t, OS_TMR_OPT_NONE, nullptr, &err);
        // Stopping a timer that is not running is an expected outcome.
        if (err != OS_NO_ERR && err != OS_ERR_TMR_STOPPED) Fail("timer: " + Code(err));
        break;
    }
    case 17: host::RaiseInterrupt(&Isr, nullptr); break;
    case 18:
        host::Tick();
        ++g->result.ticks;
        break;
    case 19:  // a post under the scheduler lock: the switch waits for the unlock
        OSSchedLock();
        Rand(2u) != 0u ? PostSem() : PostQueue();
        // A waiter readied by the post cannot run before the unlock, so this check sees its token
        // or message still on the way.
        Check("scheduler locked");
        OSSchedUnlock();
        break;
    default:
        if (Worker *v = Pick(w, [](const Worker &x) { return x.in_delay || x.waiting != Waiting::kNothing; })) {
            const bool before = v->resumed;
            v->resumed = true;  // before the call: v may run inside it
            err = OSTimeDlyResume(v->prio);
            // Restores the old value instead of false: an earlier resume may already have ended
            // this wait without the worker having run since.
            if (err != OS_NO_ERR) v->resumed = before;
            if (err != OS_NO_ERR && err != OS_TIME_NOT_DLY) Fail("OSTimeDlyResume: " + Code(err));
        }
        break;
    }
}

void WorkerMain(void *arg)
{
    Worker &w = *static_cast<Worker *>(arg);
    for (;;) {
        if (g->result.operations >= g->target || Failed()) host::Stop();
        Operate(w);
        ++g->result.operations;
        Check("after an operation");
    }
}

bool Create(Worker &w, INT8U prio)
{
    // Also catches the 0xFF that FreeSlot returns when no slot is free.
    if (prio > kTopWorkPrio) {
        Fail("no free priority for a worker");
        return false;
    }
    // The Worker is filled in before OSTaskCreate because the new task outranks the rescuer and
    // may run inside the call. held needs no reset, as both ways of deleting a worker empty it
    // first.
    w.prio      = prio;
    w.alive     = true;
    w.suspended = w.in_delay = w.resumed = false;
    w.waiting   = Waiting::kNothing;
    g->by_prio[prio] = &w;
    // The stack grows downwards, so the kernel gets its last element.
    const INT8U err = OSTaskCreate(&WorkerMain, &w, &w.stack[kStackWords - 1u], prio);
    if (err != OS_NO_ERR) Fail("OSTaskCreate: " + Code(err));
    return err == OS_NO_ERR;
}

// Creates deleted workers again and resumes suspended ones now and then, so
// that the run never parks for good.
void RescuerMain(void *)
{
    for (;;) {
        // The rescuer is not in workers, so Pick never returns it and no worker can suspend, move
        // or delete it.
        OSTimeDly(2u);
        for (Worker &w : g->workers) {
            if (!w.alive) {
                Create(w, FreeSlot());
            } else if (w.suspended && Rand(3u) == 0u) {
                w.suspended = false;
                const INT8U err = OSTaskResume(w.prio);
                if (err != OS_NO_ERR) Fail("OSTaskResume: " + Code(err));
            }
        }
        Check("rescuer");
    }
}

}  // namespace

Result Run(uint32_t seed, uint64_t operations)
{
    State state;
    g = &state;
    state.rng.seed(seed);
    state.target = operations;
    // Fills index 0, which no message uses, so that sequence number n sits at index n.
    state.q_seen.push_back(false);
    // Being set is enough; even an empty value turns the trace on.
    state.trace = std::getenv("TORVANEX_STRESS_TRACE") != nullptr;

    // The kernel's tables are global and Run is called once per seed, so both layers start afresh
    // here.
    host::Reset();
    OSInit();
    INT8U err;
    state.sem   = OSSemCreate(0u);
    state.queue = OSQCreate(state.queue_ring, kQueueSize);
    state.flags = OSFlagCreate(0u, &err);
    state.part  = OSMemCreate(state.blocks, kBlocks, kBlockBytes, &err);
    // Creating a timer does not start it; the workers do that as one of their operations.
    state.timers[0] = OSTmrCreate(1u, 1u, OS_TMR_OPT_PERIODIC, &TimerCallback, nullptr, nullptr, &err);
    state.timers[1] = OSTmrCreate(2u, 0u, OS_TMR_OPT_ONE_SHOT, &TimerCallback, nullptr, nullptr, &err);
    if (state.sem == nullptr || state.queue == nullptr || state.flags == nullptr || state.part == nullptr ||
        state.timers[0] == nullptr || state.timers[1] == nullptr) {
        state.result.violation = "the stress objects could not be created";
        return state.result;
    }
    for (int i = 0; i < kWorkers; ++i) {
        state.workers[i].id = i;
        // Workers 0..5 take priorities 1..6, which leaves slot 0 free at the start.
        Create(state.workers[i], static_cast<INT8U>(i + 1));
    }
    OSTaskCreate(&RescuerMain, nullptr, &state.rescuer_stack[kStackWords - 1u], kRescuerPrio);
    host::SetIdleLoopsPerTick(1u);

    // Reaching the tick limit does not end the run; it is resumed until enough operations are done
    // or a violation is found.
    host::RunResult r = host::Run(host::kDefaultTickLimit);
    while (r == host::kTickLimit && !Failed() && state.result.operations < operations) r = host::Resume();
    if (!Failed() && r != host::kStopped) Fail(std::string("the run ended with ") + host::RunResultName(r));
    // Comes after the last Fail, which still writes through g.
    g = nullptr;
    return state.result;
}

}  // namespace torvanex::stress
