// Counting semaphores on the host port: counting, waiting with and without a
// time-out, hand-over to the highest-priority waiter, deletion and the
// refusals of each service.

#include <cstring>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Tests the counting semaphore services by checking returned values, the event block and the order
// in which tasks wake. Simple cases call the services directly; those that need a waiter spawn
// tasks, and Run returns after one of them calls Stop. A woken task usually parks, which keeps
// later posts for the other waiters. The tests hold to one rule: a unit is either given to a
// waiter or added to the count, not both. Refused calls must leave the semaphore as it was.
class SemTest : public KernelTest {
protected:
    // Parks the calling task for good, so that it neither competes for a
    // semaphore again nor ends (which would delete it).
    static void Park() { (void)OSTaskSuspend(OS_PRIO_SELF); }

    // Looks up one priority in the wait table: the upper bits choose the row and the lower three
    // the bit, so priority 6 is row 0, mask 0x40.
    static bool Waits(const OS_EVENT *pevent, INT8U prio)
    {
        return (pevent->OSEventTbl[prio >> 3u] & (1u << (prio & 7u))) != 0u;
    }
};

TEST_F(SemTest, AcceptTakesOneUnitAndReturnsThePreviousCount)
{
    struct Case {
        INT16U cnt, result, left;
    };
    // The result is the count before the take, so 1 means success with nothing left, and 0 means
    // nothing was taken and the count must not wrap below zero.
    for (const Case &c : {Case{3u, 3u, 2u}, Case{1u, 1u, 0u}, Case{0u, 0u, 0u}}) {
        OS_EVENT *pevent = OSSemCreate(c.cnt);
        ASSERT_NE(pevent, nullptr);
        EXPECT_EQ(OSSemAccept(pevent), c.result) << "count " << c.cnt;
        EXPECT_EQ(pevent->OSEventCnt, c.left) << "count " << c.cnt;
    }
}

TEST_F(SemTest, PostCountsUpToTheMaximumThenReportsOverflow)
{
    OS_EVENT *pevent = OSSemCreate(0u);
    INT32U    failed = 0u;
    // The index is wider than the 16-bit count. Failures are summed and checked once after the
    // loop, and the next post, number 65536, must report overflow without wrapping the count to 0.
    for (INT32U i = 0u; i < 65535u; i++) {
        failed += (OSSemPost(pevent) != OS_NO_ERR) ? 1u : 0u;
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(pevent->OSEventCnt, 65535u);
    EXPECT_EQ(OSSemPost(pevent), OS_SEM_OVF);
    EXPECT_EQ(pevent->OSEventCnt, 65535u);
}

TEST_F(SemTest, PostHandsTheUnitToTheHighestPriorityWaiter)
{
    OS_EVENT         *pevent = OSSemCreate(0u);
    std::vector<int>  woken;
    INT16U            cnt_after_first = 0xFFFFu;
    bool              six_still_waits = false;
    // The lower priority is spawned first, so waking 3 before 6 cannot be an effect of creation
    // order.
    for (INT8U prio : {INT8U{6u}, INT8U{3u}}) {
        Spawn(prio, [&, prio] {
            INT8U err = 0xFFu;
            OSSemPend(pevent, 0u, &err);
            EXPECT_EQ(err, OS_NO_ERR);
            woken.push_back(prio);
            Park();
        });
    }
    Spawn(7u, [&] {
        EXPECT_EQ(OSSemPost(pevent), OS_NO_ERR);
        // By now task 3 has taken the unit and parked, since it preempts this task inside the
        // post. A count of 0 shows that the unit was not also added to the semaphore.
        cnt_after_first = pevent->OSEventCnt;
        six_still_waits = Waits(pevent, 6u) && !IsReady(6u);
        EXPECT_EQ(OSSemPost(pevent), OS_NO_ERR);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(woken, (std::vector<int>{3, 6}));
    EXPECT_EQ(cnt_after_first, 0u);
    EXPECT_TRUE(six_still_waits);
    EXPECT_EQ(pevent->OSEventCnt, 0u);
    EXPECT_EQ(pevent->OSEventGrp, 0u);
}

TEST_F(SemTest, PostFromAnInterruptReadiesTheWaiterAtInterruptExit)
{
    OS_EVENT        *pevent = OSSemCreate(0u);
    std::vector<int> order;
    Spawn(2u, [&] {
        INT8U err = 0xFFu;
        OSSemPend(pevent, 0u, &err);
        EXPECT_EQ(err, OS_NO_ERR);
        order.push_back(2);
        Park();
    });
    Spawn(5u, [&] {
        // The post makes priority 2 ready, but the switch waits for the end of the handler. So 0
        // is recorded first, then 2 from the waiter, and 5 when the interrupted task resumes.
        Interrupt([&] {
            EXPECT_EQ(OSSemPost(pevent), OS_NO_ERR);
            order.push_back(0);  // still inside the handler: no switch yet
        });
        order.push_back(5);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 5}));
}

TEST_F(SemTest, PendTimesOutAfterItsTicksAndLeavesTheWaitList)
{
    OS_EVENT *pevent  = OSSemCreate(0u);
    INT8U     err     = 0xFFu;
    INT32U    elapsed = 0u;
    Spawn(3u, [&] {
        const INT32U t0 = OSTimeGet();
        OSSemPend(pevent, 5u, &err);
        elapsed = OSTimeGet() - t0;
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(err, OS_TIMEOUT);
    EXPECT_EQ(elapsed, 5u);
    // The time-out must undo the wait on both sides: the event block lists no task, and the task
    // is ready with no event pointer. A leftover bit would let a later post give its unit to a
    // task that is not waiting.
    EXPECT_EQ(pevent->OSEventGrp, 0u);
    EXPECT_EQ(pevent->OSEventTbl[0], 0u);
    EXPECT_EQ(OSTCBPrioTbl[3]->OSTCBStat, OS_STAT_RDY);
    EXPECT_EQ(OSTCBPrioTbl[3]->OSTCBEventPtr, nullptr);
    EXPECT_EQ(pevent->OSEventCnt, 0u);
}

TEST_F(SemTest, TimeDlyResumeEndsOnlyAWaitWithATimeOut)
{
    OS_EVENT *pevent    = OSSemCreate(0u);
    INT8U     err_timed = 0xFFu;
    INT8U     resume_timed = 0xFFu, resume_untimed = 0xFFu;
    // Task 3 waits with a time-out and task 4 without one. Resuming 3 ends its wait as if the
    // ticks had run out, so it sees OS_TIMEOUT; 4 has no delay to cut short and stays in the list.
    Spawn(3u, [&] {
        OSSemPend(pevent, 1000u, &err_timed);
        Park();
    });
    Spawn(4u, [&] {
        INT8U err = 0xFFu;
        OSSemPend(pevent, 0u, &err);
        // Reaching this line means the untimed wait ended, which nothing in this test should
        // cause.
        ADD_FAILURE() << "the wait without time-out ended with " << int(err);
        Park();
    });
    Spawn(6u, [&] {
        resume_untimed = OSTimeDlyResume(4u);
        resume_timed   = OSTimeDlyResume(3u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(resume_untimed, OS_TIME_NOT_DLY);
    EXPECT_EQ(resume_timed, OS_NO_ERR);
    EXPECT_EQ(err_timed, OS_TIMEOUT);
    EXPECT_FALSE(Waits(pevent, 3u));
    EXPECT_TRUE(Waits(pevent, 4u));
}

TEST_F(SemTest, PendIsRefusedBeforeTheCountIsLookedAt)
{
    // One unit is available, so a pend that looked at the count first would succeed and hide the
    // refusal.
    OS_EVENT *pevent = OSSemCreate(1u);
    void     *slots[1];
    OS_EVENT *pq        = OSQCreate(slots, 1u);
    INT8U     err_lock  = 0xFFu, err_isr = 0xFFu, err_type = 0xFFu, err_type_isr = 0xFFu;
    INT8U     err_taken = 0xFFu;
    INT16U    cnt_refused = 0u;
    Spawn(3u, [&] {
        OSSchedLock();
        OSSemPend(pevent, 0u, &err_lock);
        OSSchedUnlock();
        Interrupt([&] {
            OSSemPend(pevent, 0u, &err_isr);
            OSSemPend(pq, 0u, &err_type_isr);  // the type is checked first
        });
        OSSemPend(pq, 0u, &err_type);
        // Sampled after the refused pends and before the successful one, which takes the count
        // from 1 to 0.
        cnt_refused = pevent->OSEventCnt;
        OSSemPend(pevent, 0u, &err_taken);  // takes the unit without waiting
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(err_lock, OS_ERR_PEND_LOCKED);
    EXPECT_EQ(err_isr, OS_ERR_PEND_ISR);
    EXPECT_EQ(err_type, OS_ERR_EVENT_TYPE);
    EXPECT_EQ(err_type_isr, OS_ERR_EVENT_TYPE);
    EXPECT_EQ(cnt_refused, 1u);
    EXPECT_EQ(err_taken, OS_NO_ERR);
    EXPECT_EQ(pevent->OSEventCnt, 0u);
    EXPECT_EQ(pevent->OSEventGrp, 0u);
}

TEST_F(SemTest, SetIsRefusedWhileATaskWaits)
{
    OS_EVENT *pevent  = OSSemCreate(0u);
    INT8U     err_set = 0xFFu;
    Spawn(3u, [&] {
        INT8U err = 0xFFu;
        OSSemPend(pevent, 0u, &err);
        ADD_FAILURE() << "the waiter was released with " << int(err);
        Park();
    });
    Spawn(5u, [&] {
        // A count of 5 with a task still waiting would contradict the rule that tasks wait only at
        // zero, so the call must change neither the count nor the wait list.
        OSSemSet(pevent, 5u, &err_set);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(err_set, OS_ERR_TASK_WAITING);
    EXPECT_EQ(pevent->OSEventType, OS_EVENT_TYPE_SEM);
    EXPECT_EQ(pevent->OSEventCnt, 0u);
    EXPECT_TRUE(Waits(pevent, 3u));
    EXPECT_FALSE(IsReady(3u));
}

TEST_F(SemTest, SetReplacesAnyCountWhenNoTaskWaits)
{
    // Covers a semaphore with units and one without; both must end at 9, which shows that the
    // value replaces the count and is not added to it.
    for (INT16U cnt : {INT16U{4u}, INT16U{0u}}) {
        OS_EVENT *pevent = OSSemCreate(cnt);
        INT8U     err    = 0xFFu;
        OSSemSet(pevent, 9u, &err);
        EXPECT_EQ(err, OS_NO_ERR);
        EXPECT_EQ(pevent->OSEventCnt, 9u);
    }
}

TEST_F(SemTest, QueryCopiesCountAndWaitList)
{
    OS_EVENT   *pevent = OSSemCreate(0u);
    OS_SEM_DATA data{};
    Spawn(1u, [&] {
        INT8U err = 0xFFu;
        OSSemPend(pevent, 0u, &err);
        Park();
    });
    Spawn(5u, [&] {
        EXPECT_EQ(OSSemQuery(pevent, &data), OS_NO_ERR);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(data.OSCnt, 0u);
    // Priority 1 lies in row 0, so the group has bit 0 set (0x01) and row 0 has bit 1 set (0x02).
    EXPECT_EQ(data.OSEventGrp, 0x01u);
    EXPECT_EQ(data.OSEventTbl[0], 0x02u);
    EXPECT_EQ(data.OSEventTbl[1], 0x00u);
}

TEST_F(SemTest, DeletedSemaphoreFailsTheTypeCheckOfEveryService)
{
    OS_EVENT *pevent = OSSemCreate(2u);
    INT8U     err    = 0xFFu;
    ASSERT_EQ(OSSemDel(pevent, OS_DEL_NO_PEND, &err), nullptr);
    ASSERT_EQ(err, OS_NO_ERR);

    EXPECT_EQ(OSSemPost(pevent), OS_ERR_EVENT_TYPE);
    // Accept has no error argument, so a wrong type looks the same as an empty semaphore.
    EXPECT_EQ(OSSemAccept(pevent), 0u);
    OS_SEM_DATA data{};
    // A marker that the refused query must leave untouched.
    data.OSCnt = 77u;
    EXPECT_EQ(OSSemQuery(pevent, &data), OS_ERR_EVENT_TYPE);
    EXPECT_EQ(data.OSCnt, 77u);
    err = 0xFFu;
    OSSemSet(pevent, 3u, &err);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
    // A failed delete returns the pointer it was given, while a successful one returns null.
    EXPECT_EQ(OSSemDel(pevent, OS_DEL_ALWAYS, &err), pevent);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
    err = 0xFFu;
    Interrupt([&] { (void)OSSemDel(pevent, OS_DEL_ALWAYS, &err); });
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);  // the type is checked before the level
    EXPECT_EQ(pevent->OSEventCnt, 0u);
}

TEST_F(SemTest, CreateFailsAtInterruptLevelOrWhenThePoolIsEmpty)
{
    OS_EVENT *from_isr = reinterpret_cast<OS_EVENT *>(1);
    Interrupt([&] { from_isr = OSSemCreate(0u); });
    EXPECT_EQ(from_isr, nullptr);

    // The timer service holds two of the blocks; semaphores and queues share
    // the rest.
    void *slots[1];
    int   created = 0;
    for (INT8U i = 0u; i < OS_N_EVENTS - 2u; i++) {
        // Alternating the two kinds shows that they draw on one pool. A queue also needs a queue
        // control block, so OS_MAX_QS must cover half of these creations or the total falls short.
        OS_EVENT *pevent = ((i % 2u) == 0u) ? OSSemCreate(0u) : OSQCreate(slots, 1u);
        created += (pevent != nullptr) ? 1 : 0;
    }
    EXPECT_EQ(created, OS_N_EVENTS - 2);
    EXPECT_EQ(OSEventFreeList, nullptr);
    EXPECT_EQ(OSSemCreate(0u), nullptr);
}

}  // namespace
