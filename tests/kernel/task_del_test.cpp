// Task deletion and deletion requests.

#include <vector>

#include "kernel_fixture.h"

namespace {

using TaskDelTest = KernelTest;

// Checks when deletion is refused, what it returns to the kernel, and how a task can be asked to
// delete itself. Most tests have one running task delete others that are delayed or waiting, then
// look at the priority table, the task list, the free list and the wait lists of events and flags.
// The remaining ones have a task delete itself, directly, under a scheduler lock or on request,
// and check who runs next. A deleted task must not run again, so statements placed after its
// deletion record a failure or a tell-tale trace value.
TEST_F(TaskDelTest, DeletionIsRefusedWithoutChangingAnything)
{
    OSTCBPrioTbl[6] = OS_TCB_PLACEHOLDER;
    Spawn(5, [&] {
        struct Case {
            INT8U prio, del_err, req_err;
        };
        // The placeholder at 6 gives an error of its own, unlike the empty slot at 3. The value
        // 0xFE lies just below OS_PRIO_SELF, which shows that only that exact value stands for the
        // caller.
        const Case cases[] = {
            {OS_TASK_IDLE_PRIO, OS_TASK_DEL_IDLE, OS_TASK_DEL_IDLE},
            {3u, OS_TASK_NOT_EXIST, OS_TASK_NOT_EXIST},
            {6u, OS_TASK_DEL_ERR, OS_TASK_DEL_ERR},
            {11u, OS_PRIO_INVALID, OS_PRIO_INVALID},
            {0xFEu, OS_PRIO_INVALID, OS_PRIO_INVALID},
        };
        const INT8U ctr = OSTaskCtr;
        for (const Case &c : cases) {
            EXPECT_EQ(OSTaskDel(c.prio), c.del_err) << int(c.prio);
            EXPECT_EQ(OSTaskDelReq(c.prio), c.req_err) << int(c.prio);
        }
        EXPECT_EQ(OSTaskCtr, ctr);
        EXPECT_EQ(Tcb(6), OS_TCB_PLACEHOLDER);
        // At interrupt level deletion is refused before anything else.
        Interrupt([] {
            // Outside an interrupt the idle task gives OS_TASK_DEL_IDLE, as in the table above, so
            // this result shows which check comes first.
            EXPECT_EQ(OSTaskDel(OS_TASK_IDLE_PRIO), OS_TASK_DEL_ISR);
            EXPECT_EQ(OSTaskDel(OS_TASK_STAT_PRIO), OS_TASK_DEL_ISR);
        });
        EXPECT_NE(Tcb(OS_TASK_STAT_PRIO), nullptr);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    OSTCBPrioTbl[6] = nullptr;
}

TEST_F(TaskDelTest, DeletedTaskFreesItsPriorityAndBlock)
{
    Spawn(4, [] { OSTimeDly(100); });
    Spawn(3, [] { OSTimeDly(100); });  // head of the task list
    Spawn(2, [&] {
        OSTimeDly(1);
        OS_TCB     *ptcb = Tcb(3);
        // New tasks go to the front of the list, so its order here is 2, 3, 4 and next is the
        // block of task 4.
        OS_TCB     *next = ptcb->OSTCBNext;
        const INT8U ctr  = OSTaskCtr;
        INT8U       err;
        OSTaskNameSet(3, Str("doomed"), &err);
        ASSERT_EQ(OSTCBList->OSTCBNext, ptcb);  // this task is the head
        EXPECT_EQ(OSTaskDel(3), OS_NO_ERR);
        EXPECT_EQ(Tcb(3), nullptr);
        EXPECT_EQ(OSTaskDelReq(3), OS_TASK_NOT_EXIST);
        EXPECT_EQ(OSTaskCtr, ctr - 1u);
        // The block goes back to the kernel's pool, not to a heap, so it can still be read through
        // ptcb. That holds only until the next creation, which may take it.
        EXPECT_EQ(OSTCBFreeList, ptcb);
        EXPECT_STREQ(reinterpret_cast<char *>(ptcb->OSTCBTaskName), "?");
        EXPECT_EQ(OSTCBCur->OSTCBNext, next);  // unlinked between its neighbours
        EXPECT_EQ(next->OSTCBPrev, OSTCBCur);
        EXPECT_FALSE(IsReady(3));

        // Deleting the head: its successor becomes the head.
        OS_TCB *self = OSTCBCur;
        ASSERT_EQ(OSTCBList, self);
        // The new task goes in front, making the order 1, 2, 4, and preempts its creator at once.
        // Removing 2 must join 1 directly to 4.
        Spawn(1, [&] {
            EXPECT_EQ(OSTaskDel(2), OS_NO_ERR);
            EXPECT_EQ(OSTCBList, OSTCBCur);
            EXPECT_EQ(OSTCBCur->OSTCBNext, next);
            EXPECT_EQ(next->OSTCBPrev, OSTCBCur);
            Stop();
        });
        ADD_FAILURE() << "a deleted task ran on";
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskDelTest, DeletingASemaphoreWaiterClearsOnlyItsBit)
{
    OS_EVENT *sem = OSSemCreate(0);
    for (INT8U prio : {3u, 5u}) {
        Spawn(prio, [&] {
            INT8U err;
            OSSemPend(sem, 0, &err);
        });
    }
    Spawn(1, [&] {
        OSTimeDly(1);
        // Priorities 3 and 5 set 0x08 and 0x20 in row 0.
        EXPECT_EQ(sem->OSEventTbl[0], 0x28u);
        EXPECT_EQ(OSTaskDel(3), OS_NO_ERR);
        EXPECT_EQ(sem->OSEventTbl[0], 0x20u);
        // The group bit stands for the whole row, so it may go only when the last waiter in that
        // row does.
        EXPECT_EQ(sem->OSEventGrp, 0x01u);  // another waiter in the row
        EXPECT_EQ(OSTaskDel(5), OS_NO_ERR);
        EXPECT_EQ(sem->OSEventTbl[0], 0x00u);
        EXPECT_EQ(sem->OSEventGrp, 0x00u);
        EXPECT_EQ(OSSemPost(sem), OS_NO_ERR);
        // With no waiter left, the post has to raise the count; a stale bit would have sent it to
        // a deleted task.
        EXPECT_EQ(sem->OSEventCnt, 1u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskDelTest, DeletingQueueAndFlagWaitersTakesThemOffTheirLists)
{
    void     *slots[4];
    OS_EVENT *q = OSQCreate(slots, 4);
    INT8U     err;
    OS_FLAG_GRP *grp = OSFlagCreate(0u, &err);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(grp, nullptr);
    Spawn(3, [&] {
        INT8U e;
        // The limit of 50 ticks is there so that the 60-tick delay below passes the moment when a
        // forgotten time-out would fire.
        OSQPend(q, 50, &e);
    });
    Spawn(4, [&] {
        INT8U e;
        OSFlagPend(grp, 0x0001u, OS_FLAG_WAIT_SET_ALL, 50, &e);
    });
    Spawn(1, [&] {
        OSTimeDly(1);
        // A queue keeps its waiters as bits, here 0x08 for priority 3, while a flag group links
        // them in a list. Deletion has to undo each kind in its own way.
        EXPECT_EQ(q->OSEventTbl[0], 0x08u);
        EXPECT_NE(grp->OSFlagWaitList, nullptr);
        EXPECT_EQ(OSTaskDel(3), OS_NO_ERR);
        EXPECT_EQ(OSTaskDel(4), OS_NO_ERR);
        EXPECT_EQ(q->OSEventGrp, 0u);
        EXPECT_EQ(grp->OSFlagWaitList, nullptr);
        EXPECT_EQ(Tcb(3), nullptr);
        // Nobody is readied by later posts or time-outs.
        EXPECT_EQ(OSQPost(q, &err), OS_NO_ERR);
        OSFlagPost(grp, 0x0001u, OS_FLAG_SET, &err);
        EXPECT_EQ(err, OS_NO_ERR);
        OSTimeDly(60);
        // Row 0 covers priorities 0 to 7, and bit 1 is the caller's own.
        EXPECT_EQ(OSRdyTbl[0], 0x02u);  // only this task
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskDelTest, SelfDeletionNeverReturns)
{
    std::vector<int> trace;
    Spawn(3, [&] {
        trace.push_back(1);
        OSTaskDel(OS_PRIO_SELF);
        trace.push_back(99);
    });
    Spawn(4, [&] {
        trace.push_back(2);
        EXPECT_EQ(Tcb(3), nullptr);
        // Gives the deleted task five ticks in which a wrongly kept entry could bring it back; 99
        // would then appear in the trace.
        OSTimeDly(5);
        trace.push_back(3);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
}

TEST_F(TaskDelTest, SelfDeletionWithTheSchedulerLockedSwitchesAtUnlock)
{
    bool other_ran = false;
    Spawn(3, [&] {
        OSSchedLock();
        // The lock holds back the switch that normally ends this call, so the call returns to a
        // task that no longer exists in the kernel's tables. It must reach the unlock, where the
        // switch happens.
        OSTaskDel(OS_PRIO_SELF);
        EXPECT_FALSE(other_ran);  // still running, deleted, until the unlock
        OSSchedUnlock();
        ADD_FAILURE() << "a deleted task ran on after the unlock";
    });
    Spawn(4, [&] {
        other_ran = true;
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_TRUE(other_ran);
}

TEST_F(TaskDelTest, DeletionRequestProtocol)
{
    std::vector<INT8U> answers;
    Spawn(4, [&] {
        for (;;) {
            // With OS_PRIO_SELF the call only asks whether a request is pending. The task deletes
            // itself at a point it chooses, so it could release what it holds first.
            const INT8U req = OSTaskDelReq(OS_PRIO_SELF);
            answers.push_back(req);
            if (req == OS_TASK_DEL_REQ) {
                answers.push_back(OSTaskDelReq(OS_PRIO_SELF));  // asked stays asked
                OSTaskDel(OS_PRIO_SELF);
            }
            OSTimeDly(1);
        }
    });
    Spawn(2, [&] {
        OSTimeDly(2);
        EXPECT_EQ(OSTaskDelReq(4), OS_NO_ERR);
        EXPECT_EQ(OSTaskDelReq(4), OS_NO_ERR);  // asking again is harmless
        // Each poll is also a request, so it repeats the ones above without effect until the task
        // is gone and its slot is empty.
        while (OSTaskDelReq(4) != OS_TASK_NOT_EXIST) {
            OSTimeDly(1);
        }
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    // The task polls at ticks 0 and 1 and finds nothing. At tick 2 the requester runs first, so
    // the third poll sees the request and the extra one repeats it.
    EXPECT_EQ(answers, (std::vector<INT8U>{OS_NO_ERR, OS_NO_ERR, OS_TASK_DEL_REQ,
                                           OS_TASK_DEL_REQ}));
}

}  // namespace
