// Message queues on the host port: ring order and wrap-around, hand-over to
// waiting tasks, broadcast, posting without rescheduling, time-outs,
// deletion, and the refusals of each service.

#include <cstdint>
#include <functional>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Exercises the message queue services, both directly and from running tasks. A test creates a
// queue over its own slots array; where waiting matters it spawns tasks at chosen priorities and
// calls Run, which returns after a task calls Stop, and then checks captured locals and the
// queue's control block. Small integers cast to pointers serve as messages: they are compared,
// never dereferenced, and 0 stands for null. A post goes straight to a waiting task if there is
// one and otherwise into the ring, and several cases turn on that choice.
void *Msg(std::uintptr_t n) { return reinterpret_cast<void *>(n); }

class QTest : public KernelTest {
protected:
    // Suspends the caller for good instead of letting its body return, so its task control block
    // can still be read through OSTCBPrioTbl after the run.
    static void Park() { (void)OSTaskSuspend(OS_PRIO_SELF); }

    // A queue's event block keeps its OS_Q control block in OSEventPtr, so this cast is valid for
    // queue events and not for semaphores.
    static OS_Q *Ring(const OS_EVENT *pevent) { return static_cast<OS_Q *>(pevent->OSEventPtr); }

    // Counts the unused event blocks by walking the free list, which is chained through the same
    // OSEventPtr field that a live queue uses for its OS_Q.
    static int FreeEvents()
    {
        int n = 0;
        for (const OS_EVENT *p = OSEventFreeList; p != nullptr;
             p = static_cast<const OS_EVENT *>(p->OSEventPtr)) {
            n++;
        }
        return n;
    }
};

TEST_F(QTest, RingKeepsFifoAndLifoOrderAcrossWrapAround)
{
    // 'p' OSQPost, 'f' OSQPostFront, 'o' OSQPostOpt with OS_POST_OPT_FRONT,
    // 't' take with OSQAccept; msg is the message posted or expected.
    struct Step {
        char           op;
        std::uintptr_t msg;
        INT8U          err;
    };
    struct Case {
        const char       *name;
        INT16U            size;
        std::vector<Step> steps;
    };
    // In "wrap", three posts fill the ring and both kinds of post of 9 are refused. Taking 1 frees
    // the first slot, 4 goes there, and the takes still give 2, 3, 4. In "front wrap", 1 is put in
    // front of an empty ring, 2 behind it and 3 before both, giving 3, 1, 2.
    const Case cases[] = {
        {"fifo", 4u, {{'p', 1, OS_NO_ERR}, {'p', 2, OS_NO_ERR}, {'p', 3, OS_NO_ERR},
                      {'t', 1, OS_NO_ERR}, {'t', 2, OS_NO_ERR}, {'t', 3, OS_NO_ERR},
                      {'t', 0, OS_Q_EMPTY}}},
        {"lifo", 4u, {{'p', 1, OS_NO_ERR}, {'p', 2, OS_NO_ERR}, {'f', 4, OS_NO_ERR},
                      {'o', 5, OS_NO_ERR}, {'t', 5, OS_NO_ERR}, {'t', 4, OS_NO_ERR},
                      {'t', 1, OS_NO_ERR}, {'t', 2, OS_NO_ERR}}},
        {"wrap", 3u, {{'p', 1, OS_NO_ERR}, {'p', 2, OS_NO_ERR}, {'p', 3, OS_NO_ERR},
                      {'p', 9, OS_Q_FULL}, {'f', 9, OS_Q_FULL}, {'t', 1, OS_NO_ERR},
                      {'p', 4, OS_NO_ERR}, {'t', 2, OS_NO_ERR}, {'t', 3, OS_NO_ERR},
                      {'t', 4, OS_NO_ERR}, {'t', 0, OS_Q_EMPTY}}},
        {"front wrap", 3u, {{'f', 1, OS_NO_ERR}, {'p', 2, OS_NO_ERR}, {'f', 3, OS_NO_ERR},
                            {'t', 3, OS_NO_ERR}, {'t', 1, OS_NO_ERR}, {'t', 2, OS_NO_ERR}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Four slots cover the largest case; the queue is told c.size, so a size of 3 leaves the
        // last slot unused.
        void     *slots[4] = {};
        OS_EVENT *pevent   = OSQCreate(slots, c.size);
        ASSERT_NE(pevent, nullptr);
        for (std::size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE(i);
            switch (s.op) {
            case 'p': EXPECT_EQ(OSQPost(pevent, Msg(s.msg)), s.err); break;
            case 'f': EXPECT_EQ(OSQPostFront(pevent, Msg(s.msg)), s.err); break;
            case 'o': EXPECT_EQ(OSQPostOpt(pevent, Msg(s.msg), OS_POST_OPT_FRONT), s.err); break;
            default: {
                INT8U err = 0xFFu;
                EXPECT_EQ(OSQAccept(pevent, &err), Msg(s.msg));
                EXPECT_EQ(err, s.err);
            }
            }
        }
        // The steps of each case end with the ring drained, so both positions must have met again
        // wherever they stopped.
        const OS_Q *pq = Ring(pevent);
        EXPECT_EQ(pq->OSQEntries, 0u);
        EXPECT_EQ(pq->OSQIn, pq->OSQOut);
        INT8U err = 0xFFu;
        // No task waits here, so OS_DEL_NO_PEND is enough, and the null result reports that the
        // queue is gone before the next case creates its own.
        ASSERT_EQ(OSQDel(pevent, OS_DEL_NO_PEND, &err), nullptr);
    }
}

TEST_F(QTest, FrontInsertionAtTheStartUsesTheLastSlotAndAFullRingWrapsToTheFirst)
{
    void       *slots[3] = {};
    OS_EVENT   *pevent   = OSQCreate(slots, 3u);
    const OS_Q *pq       = Ring(pevent);
    INT8U       err      = 0xFFu;

    // OSQOut starts at slots[0], so a front post steps back past the start to slots[2]. Taking the
    // message moves it past the end and back to slots[0].
    ASSERT_EQ(OSQPostFront(pevent, Msg(7)), OS_NO_ERR);
    EXPECT_EQ(slots[2], Msg(7));
    EXPECT_EQ(pq->OSQOut, &slots[2]);
    EXPECT_EQ(OSQAccept(pevent, &err), Msg(7));
    EXPECT_EQ(pq->OSQOut, &slots[0]);

    // Three posts fill slots 0 to 2 and bring OSQIn round to slots[0]. Taking 1 frees that slot,
    // so 4 lands there and the ring is full again.
    for (std::uintptr_t m : {1u, 2u, 3u}) {
        ASSERT_EQ(OSQPost(pevent, Msg(m)), OS_NO_ERR);
    }
    EXPECT_EQ(pq->OSQIn, &slots[0]);
    EXPECT_EQ(OSQAccept(pevent, &err), Msg(1));
    ASSERT_EQ(OSQPost(pevent, Msg(4)), OS_NO_ERR);
    EXPECT_EQ(slots[0], Msg(4));
    EXPECT_EQ(pq->OSQEntries, 3u);
}

TEST_F(QTest, ZeroSizeQueueIsAlwaysFullButHandsMessagesToWaiters)
{
    void     *slots[1] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 0u);
    void     *received = nullptr;
    INT8U     err      = 0xFFu;
    INT8U     first    = 0xFFu;
    // Priority 3 runs first and waits. The post of 5 from priority 5 is handed to it and it runs
    // at once, then parks, so the post of 6 finds no waiter and no room.
    Spawn(3u, [&] {
        received = OSQPend(pevent, 0u, &err);
        Park();
    });
    Spawn(5u, [&] {
        EXPECT_EQ(OSQPost(pevent, Msg(5)), OS_NO_ERR);
        first = OSQPost(pevent, Msg(6));
        Stop();
    });
    // Posted before any task runs, so nobody waits and a ring of size 0 has no place for the
    // message.
    EXPECT_EQ(OSQPost(pevent, Msg(1)), OS_Q_FULL);
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(received, Msg(5));
    EXPECT_EQ(err, OS_NO_ERR);
    EXPECT_EQ(first, OS_Q_FULL);  // the waiter has gone
    EXPECT_EQ(Ring(pevent)->OSQEntries, 0u);
    EXPECT_EQ(OSTCBPrioTbl[3]->OSTCBMsg, nullptr);  // taken over by the pend
}

TEST_F(QTest, PostToAWaiterBypassesTheRing)
{
    void     *slots[2] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 2u);
    // Starts as a non-null value so that the arrival of a null message can be told from no
    // arrival.
    void     *received = Msg(99);
    INT8U     err      = 0xFFu;
    INT16U    entries  = 0xFFFFu;
    Spawn(3u, [&] {
        received = OSQPend(pevent, 0u, &err);
        Park();
    });
    Spawn(5u, [&] {
        EXPECT_EQ(OSQPost(pevent, nullptr), OS_NO_ERR);  // a null message is a message
        // Read after the waiter has run and parked; zero entries show that the message did not
        // pass through the ring.
        entries = Ring(pevent)->OSQEntries;
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(received, nullptr);
    EXPECT_EQ(err, OS_NO_ERR);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(OSTCBPrioTbl[3]->OSTCBMsg, nullptr);
    EXPECT_EQ(slots[0], nullptr);
}

TEST_F(QTest, PendTakesAHeldNullMessageAsSuccessAndAcceptReportsEmpty)
{
    void     *slots[2] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 2u);
    INT8U     err      = 0xFFu;
    ASSERT_EQ(OSQPost(pevent, nullptr), OS_NO_ERR);
    Spawn(3u, [&] {
        // Null is also what a failed pend returns, so err alone tells that a message was taken.
        EXPECT_EQ(OSQPend(pevent, 0u, &err), nullptr);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(err, OS_NO_ERR);
    EXPECT_EQ(OSQAccept(pevent, &err), nullptr);
    EXPECT_EQ(err, OS_Q_EMPTY);
}

TEST_F(QTest, BroadcastGivesEveryWaiterTheSameMessageHighestPriorityFirst)
{
    void                          *slots[2] = {};
    OS_EVENT                      *pevent   = OSQCreate(slots, 2u);
    std::vector<std::pair<int, void *>> got;
    // Spawned out of priority order, so the order recorded in got must come from the scheduler and
    // not from creation. Parking after each record lets the next lower waiter run.
    for (INT8U prio : {INT8U{6u}, INT8U{2u}, INT8U{4u}}) {
        Spawn(prio, [&, prio] {
            INT8U err = 0xFFu;
            void *msg = OSQPend(pevent, 0u, &err);
            EXPECT_EQ(err, OS_NO_ERR);
            got.emplace_back(prio, msg);
            Park();
        });
    }
    // Priority 7 is below the three waiters, so they are already waiting when it posts, and they
    // have recorded their message before it reaches Stop.
    Spawn(7u, [&] {
        EXPECT_EQ(OSQPostOpt(pevent, Msg(42), OS_POST_OPT_BROADCAST | OS_POST_OPT_FRONT),
                  OS_NO_ERR);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    const std::vector<std::pair<int, void *>> expected = {{2, Msg(42)}, {4, Msg(42)}, {6, Msg(42)}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(pevent->OSEventGrp, 0u);
    EXPECT_EQ(Ring(pevent)->OSQEntries, 0u);
}

TEST_F(QTest, PostWithoutSchedulingLeavesTheReleasedTaskReadyButNotRunning)
{
    void     *slots[2] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 2u);
    bool      ran      = false;
    bool      ran_inside = true, ready_inside = false;
    Spawn(2u, [&] {
        INT8U err = 0xFFu;
        (void)OSQPend(pevent, 0u, &err);
        ran = true;
        Park();
    });
    Spawn(5u, [&] {
        EXPECT_EQ(OSQPostOpt(pevent, Msg(1), OS_POST_OPT_NO_SCHED), OS_NO_ERR);
        // Both values are sampled before this task blocks: priority 2 is ready by now but has not
        // run. The delay that follows enters the scheduler, which then lets it run.
        ran_inside   = ran;
        ready_inside = IsReady(2u);
        OSTimeDly(1u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_FALSE(ran_inside);
    EXPECT_TRUE(ready_inside);
    EXPECT_TRUE(ran);
}

TEST_F(QTest, PendTimesOutWithNullAndLeavesTheWaitList)
{
    void     *slots[2] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 2u);
    // Preset to a non-null message, so the null checked below must have been returned by the
    // timed-out pend.
    void     *msg      = Msg(1);
    INT8U     err      = 0xFFu;
    INT32U    elapsed  = 0u;
    Spawn(3u, [&] {
        const INT32U t0 = OSTimeGet();
        msg     = OSQPend(pevent, 3u, &err);
        elapsed = OSTimeGet() - t0;
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(err, OS_TIMEOUT);
    EXPECT_EQ(elapsed, 3u);
    // A waiter left in the list after its time-out could be handed a later message it no longer
    // expects.
    EXPECT_EQ(pevent->OSEventGrp, 0u);
    EXPECT_EQ(OSTCBPrioTbl[3]->OSTCBStat, OS_STAT_RDY);
}

TEST_F(QTest, PendIsRefusedLockedOrAtInterruptLevelAndTheMessageStays)
{
    void     *slots[2] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 2u);
    // With a message already held, neither pend would need to wait, so both refusals must come
    // from the calling context and not from an empty queue.
    ASSERT_EQ(OSQPost(pevent, Msg(8)), OS_NO_ERR);
    INT8U err_lock = 0xFFu, err_isr = 0xFFu;
    void *msg_lock = Msg(1), *msg_isr = Msg(1);
    Spawn(3u, [&] {
        OSSchedLock();
        msg_lock = OSQPend(pevent, 0u, &err_lock);
        OSSchedUnlock();
        Interrupt([&] { msg_isr = OSQPend(pevent, 0u, &err_isr); });
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(msg_lock, nullptr);
    EXPECT_EQ(err_lock, OS_ERR_PEND_LOCKED);
    EXPECT_EQ(msg_isr, nullptr);
    EXPECT_EQ(err_isr, OS_ERR_PEND_ISR);
    EXPECT_EQ(Ring(pevent)->OSQEntries, 1u);
    EXPECT_EQ(slots[0], Msg(8));
}

TEST_F(QTest, EveryServiceRefusesAnObjectThatIsNotAQueue)
{
    // A semaphore is a valid event block of another type, so each call must be stopped by the type
    // check; the count of 2 and the null pointer must survive.
    OS_EVENT *psem = OSSemCreate(2u);
    INT8U     err  = 0xFFu;
    OS_Q_DATA data{};
    // A marker value: if the refused query wrote to data, 77 would be lost.
    data.OSNMsgs = 77u;
    const std::vector<std::pair<const char *, std::function<INT8U()>>> services = {
        {"OSQPend", [&] { EXPECT_EQ(OSQPend(psem, 0u, &err), nullptr); return err; }},
        {"OSQAccept", [&] { EXPECT_EQ(OSQAccept(psem, &err), nullptr); return err; }},
        {"OSQFlush", [&] { return OSQFlush(psem); }},
        {"OSQPost", [&] { return OSQPost(psem, Msg(1)); }},
        {"OSQPostFront", [&] { return OSQPostFront(psem, Msg(1)); }},
        {"OSQPostOpt", [&] { return OSQPostOpt(psem, Msg(1), OS_POST_OPT_BROADCAST); }},
        {"OSQQuery", [&] { return OSQQuery(psem, &data); }},
        {"OSQDel", [&] { EXPECT_EQ(OSQDel(psem, OS_DEL_ALWAYS, &err), psem); return err; }},
    };
    for (const auto &[name, call] : services) {
        // Reset before each call, or the error left by the previous service could pass for this
        // one's.
        err = 0xFFu;
        EXPECT_EQ(call(), OS_ERR_EVENT_TYPE) << name;
    }
    EXPECT_EQ(data.OSNMsgs, 77u);
    EXPECT_EQ(psem->OSEventType, OS_EVENT_TYPE_SEM);
    EXPECT_EQ(psem->OSEventCnt, 2u);
    EXPECT_EQ(psem->OSEventPtr, nullptr);
}

TEST_F(QTest, QueryReportsTheNextMessageWithoutTakingItAndFlushEmptiesTheRing)
{
    void     *slots[3] = {};
    OS_EVENT *pevent   = OSQCreate(slots, 3u);
    ASSERT_EQ(OSQPost(pevent, Msg(1)), OS_NO_ERR);
    ASSERT_EQ(OSQPost(pevent, Msg(2)), OS_NO_ERR);

    // Two messages in three slots: the query must show 1 as next, a count of 2 and a size of 3,
    // with both entries still held.
    OS_Q_DATA data{};
    ASSERT_EQ(OSQQuery(pevent, &data), OS_NO_ERR);
    EXPECT_EQ(data.OSMsg, Msg(1));
    EXPECT_EQ(data.OSNMsgs, 2u);
    EXPECT_EQ(data.OSQSize, 3u);
    EXPECT_EQ(data.OSEventGrp, 0u);
    EXPECT_EQ(Ring(pevent)->OSQEntries, 2u);

    EXPECT_EQ(OSQFlush(pevent), OS_NO_ERR);
    ASSERT_EQ(OSQQuery(pevent, &data), OS_NO_ERR);
    EXPECT_EQ(data.OSMsg, nullptr);
    EXPECT_EQ(data.OSNMsgs, 0u);
    // After a flush both positions are back at the first slot, not merely equal to each other.
    EXPECT_EQ(Ring(pevent)->OSQIn, &slots[0]);
    EXPECT_EQ(Ring(pevent)->OSQOut, &slots[0]);
}

TEST_F(QTest, CreateWithoutAQueueBlockGivesTheEventBlockBack)
{
    void *slots[1];
    // Uses up the queue control blocks. Sharing one slots array does no harm because nothing is
    // posted to these queues.
    for (INT8U i = 0u; i < OS_MAX_QS; i++) {
        ASSERT_NE(OSQCreate(slots, 1u), nullptr);
    }
    EXPECT_EQ(OSQFreeList, nullptr);
    // Creating a queue takes an event block and a queue block. When the second is lacking, the
    // first must go back, or each failed call would lose one; the semaphore below shows that event
    // blocks remain.
    const int free_before = FreeEvents();
    EXPECT_EQ(OSQCreate(slots, 1u), nullptr);
    EXPECT_EQ(FreeEvents(), free_before);
    EXPECT_NE(OSSemCreate(0u), nullptr);

    // A non-null start value makes the null returned at interrupt level visible.
    OS_EVENT *from_isr = reinterpret_cast<OS_EVENT *>(1);
    Interrupt([&] { from_isr = OSQCreate(slots, 1u); });
    EXPECT_EQ(from_isr, nullptr);
}

}  // namespace
