// Task control and inspection: priority change, suspension and resumption,
// names, stack check and query.

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

using TaskCtrlTest = KernelTest;

// Drives the calls that change or inspect an existing task, and checks the control block, ready
// table and wait lists after each. Refusal tests mostly work before the kernel starts and put
// OS_TCB_PLACEHOLDER into a priority slot to imitate a reserved priority with no task; they empty
// that slot again at the end. The others spawn a few tasks and let a high-priority one act on the
// rest while these are delayed, pending or suspended. That task keeps the processor until it
// delays or suspends itself, so it can inspect a readied task before that task runs.
TEST_F(TaskCtrlTest, ChangePrioRefusesWithoutChangingAnything)
{
    ASSERT_EQ(Spawn(5, [] {}), OS_NO_ERR);
    OSTCBPrioTbl[6] = OS_TCB_PLACEHOLDER;
    OSTCBPrioTbl[2] = OS_TCB_PLACEHOLDER;
    struct Case {
        INT8U oldprio, newprio, err;
    };
    // The new priority is refused when it is the task's own, reserved, or held by another task.
    // For the old priority, an empty slot (3) and a reserved one (2) give different errors, and
    // the idle task may not be moved.
    const Case cases[] = {
        {5u, 5u, OS_PRIO_EXIST},      {5u, 6u, OS_PRIO_EXIST},   {5u, 10u, OS_PRIO_EXIST},
        {3u, 1u, OS_PRIO_ERR},        {2u, 1u, OS_TASK_NOT_EXIST},
        {11u, 1u, OS_PRIO_INVALID},   {5u, 11u, OS_PRIO_INVALID}, {5u, OS_PRIO_SELF, OS_PRIO_INVALID},
        {OS_TASK_IDLE_PRIO, 1u, OS_PRIO_INVALID},
    };
    // Row 0 of the ready table covers priorities 0 to 7, so a stray bit at the old or the new
    // priority would show here.
    const INT8U rdy0 = OSRdyTbl[0];
    for (const Case &c : cases) {
        EXPECT_EQ(OSTaskChangePrio(c.oldprio, c.newprio), c.err)
            << int(c.oldprio) << " -> " << int(c.newprio);
    }
    EXPECT_EQ(Tcb(5)->OSTCBPrio, 5u);
    // Priority 1 was the target of several refused moves; none may leave it reserved.
    EXPECT_EQ(Tcb(1), nullptr);
    EXPECT_EQ(OSRdyTbl[0], rdy0);
    EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBPrio, OS_TASK_IDLE_PRIO);
    OSTCBPrioTbl[6] = nullptr;
    OSTCBPrioTbl[2] = nullptr;
}

TEST_F(TaskCtrlTest, RunningTaskMovesItselfAndIsSwitchedBackIn)
{
    Spawn(5, [&] {
        // The control block stays the same through the move; only its slot and its
        // priority-derived fields change, so the pointer remains valid for comparison.
        OS_TCB      *self     = OSTCBCur;
        const INT32U switches = self->OSTCBCtxSwCtr;
        EXPECT_EQ(OSTaskChangePrio(OS_PRIO_SELF, 3), OS_NO_ERR);
        EXPECT_EQ(Tcb(5), nullptr);
        EXPECT_EQ(Tcb(3), self);
        EXPECT_TRUE(IsReady(3));
        EXPECT_FALSE(IsReady(5));
        EXPECT_EQ(OSPrioCur, 3u);
        // Priority 3 is now the highest ready one and differs from the 5 that was running, so the
        // scheduler switches, and the task it switches to is this same one.
        EXPECT_EQ(self->OSTCBCtxSwCtr, switches + 1u);
        // Priority 3 splits into row 3 >> 3 = 0 and column 3 & 7 = 3, which gives the mask 1 << 3
        // = 0x08.
        EXPECT_EQ(self->OSTCBY, 0u);
        EXPECT_EQ(self->OSTCBBitX, 0x08u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCtrlTest, DelayedOrSuspendedTaskKeepsItsStateAtItsNewPriority)
{
    INT8U ran_at_6 = 0u, ran_at_7 = 0u;
    Spawn(6, [&] {
        OSTimeDly(5);
        ran_at_6 = OSPrioCur;
        OSTaskSuspend(OS_PRIO_SELF);
    });
    Spawn(7, [&] {
        OSTaskSuspend(OS_PRIO_SELF);
        ran_at_7 = OSPrioCur;
        OSTaskSuspend(OS_PRIO_SELF);
    });
    Spawn(1, [&] {
        OSTimeDly(1);
        // Neither task is ready, so moving them must leave the ready group and row 0 exactly as
        // they are.
        const INT8U grp = OSRdyGrp, row0 = OSRdyTbl[0];
        EXPECT_EQ(OSTaskChangePrio(6, 2), OS_NO_ERR);
        EXPECT_EQ(OSTaskChangePrio(7, 4), OS_NO_ERR);
        EXPECT_EQ(OSRdyGrp, grp);
        EXPECT_EQ(OSRdyTbl[0], row0);
        // The task asked for 5 ticks and one has passed, so 4 remain and move along with it.
        EXPECT_EQ(Tcb(2)->OSTCBDly, 4u);
        EXPECT_EQ(Tcb(4)->OSTCBStat, OS_STAT_SUSPEND);
        OSTaskResume(4);
        // Long enough for the 4 remaining ticks to run out and for both moved tasks to record the
        // priority they woke at.
        OSTimeDly(10);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(ran_at_6, 2u);
    EXPECT_EQ(ran_at_7, 4u);
}

TEST_F(TaskCtrlTest, WaiterMovedAheadIsReleasedFirst)
{
    OS_EVENT        *sem = OSSemCreate(0);
    std::vector<int> released;
    // The task at 7 is the lower of the two, so without the move the first post would go to the
    // one at 4.
    for (INT8U prio : {7u, 4u}) {
        Spawn(prio, [&] {
            INT8U err;
            OSSemPend(sem, 0, &err);
            released.push_back(OSPrioCur);
            OSTaskSuspend(OS_PRIO_SELF);
        });
    }
    Spawn(0, [&] {
        OSTimeDly(1);
        EXPECT_EQ(OSTaskChangePrio(7, 1), OS_NO_ERR);
        // Bit 7 has gone and bit 1 has come: 0x02 for priority 1 plus 0x10 for priority 4.
        EXPECT_EQ(sem->OSEventTbl[0], 0x12u);  // waiters at 1 and 4
        OSSemPost(sem);
        OSTimeDly(1);  // the readied waiter runs
        EXPECT_EQ(released, (std::vector<int>{1}));
        OSSemPost(sem);
        OSTimeDly(1);
        EXPECT_EQ(released, (std::vector<int>{1, 4}));
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCtrlTest, MovingATimedOutWaiterLeavesNoWaitBitAtItsOldPriority)
{
    OS_EVENT *sem = OSSemCreate(0);
    INT8U     err = 0xEEu;
    // The task at 2 runs first and starts its delay, then this one starts its wait, so the same
    // tick ends both. The task at 2 then runs again before this one can tidy up after its
    // time-out.
    Spawn(6, [&] {
        OSSemPend(sem, 1, &err);
        Stop();
    });
    Spawn(2, [&] {
        OSTimeDly(1);
        // The waiter timed out at this tick; it is ready but has not yet left
        // the wait list.
        EXPECT_TRUE(IsReady(6));
        // Bit 6 of row 0 is 0x40. A time-out only makes the task ready; the pend call removes the
        // bit once the task runs again.
        EXPECT_EQ(sem->OSEventTbl[0], 0x40u);
        // The move has to clear the stale bit without setting one for priority 4. With a bit left
        // behind, the post below would find a waiter and would not raise the count.
        EXPECT_EQ(OSTaskChangePrio(6, 4), OS_NO_ERR);
        EXPECT_EQ(sem->OSEventGrp, 0u);
        EXPECT_EQ(sem->OSEventTbl[0], 0u);
        EXPECT_EQ(OSSemPost(sem), OS_NO_ERR);  // nobody waits: the count goes up
        EXPECT_EQ(sem->OSEventCnt, 1u);
        OSTaskSuspend(OS_PRIO_SELF);
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(err, OS_TIMEOUT);
    // The pend ended by time-out, so it must not have used up the count posted in the meantime.
    EXPECT_EQ(sem->OSEventCnt, 1u);
    EXPECT_EQ(Tcb(4)->OSTCBEventPtr, nullptr);
    EXPECT_EQ(sem->OSEventGrp, 0u);
}

// A waiter that timed out and was moved, suspended and moved again (it has
// not run in between) stays off the object: a post counts or queues, and its
// pend reports the time-out.
TEST_F(TaskCtrlTest, TimedOutWaiterMovedTwiceDoesNotRejoinTheWaitList)
{
    for (const bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "queue" : "semaphore");
        // Both passes use priorities 5 and 1, so the second one needs a fresh kernel.
        SetUp();
        void     *ring[4];
        OS_EVENT *ev   = queue ? OSQCreate(ring, 4) : OSSemCreate(0);
        int       m1 = 1, m2 = 2;
        INT8U     err  = 0xEEu;
        // Starts as a non-null address, so the null checked at the end must have come from the
        // pend.
        void     *got  = &err;
        Spawn(5, [&] {
            // OSSemPend yields no message; the comma expression runs it and supplies nullptr, so
            // both kinds of object share the final check.
            got = queue ? OSQPend(ev, 2, &err) : (OSSemPend(ev, 2, &err), nullptr);
            Stop();
        });
        Spawn(1, [&] {
            OSTimeDly(1);
            // The delay above used the first of the waiter's two ticks and this is the second. The
            // task at 1 stays in control because its priority is higher.
            host::Tick();  // the waiter times out: ready, not yet run
            ASSERT_EQ(Tcb(5)->OSTCBPendTO, OS_TRUE);
            EXPECT_EQ(OSTaskChangePrio(5, 4), OS_NO_ERR);
            EXPECT_EQ(queue ? OSQPost(ev, &m1) : OSSemPost(ev), OS_NO_ERR);
            // A suspended task is not ready, so the second move takes the path for tasks that are
            // not ready. It must not mistake the suspension for a wait and put the task back on
            // the list.
            EXPECT_EQ(OSTaskSuspend(4), OS_NO_ERR);
            EXPECT_EQ(OSTaskChangePrio(4, 3), OS_NO_ERR);
            EXPECT_EQ(ev->OSEventGrp, 0u) << "no waiter while the object holds a post";
            EXPECT_EQ(Tcb(3)->OSTCBEventPtr, nullptr);
            if (queue) {
                // Sent after the second move: a wait bit restored by mistake would hand this
                // message to the timed-out task instead of queueing it.
                EXPECT_EQ(OSQPost(ev, &m2), OS_NO_ERR);
            }
            EXPECT_EQ(OSTaskResume(3), OS_NO_ERR);
            OSTaskSuspend(OS_PRIO_SELF);
        });
        ASSERT_EQ(Run(), host::kStopped);
        EXPECT_EQ(err, OS_TIMEOUT);
        EXPECT_EQ(got, nullptr);
        if (queue) {
            INT8U e;
            EXPECT_EQ(OSQAccept(ev, &e), &m1) << "the messages stay queued in order";
            EXPECT_EQ(OSQAccept(ev, &e), &m2);
        } else {
            EXPECT_EQ(ev->OSEventCnt, 1u);
        }
        EXPECT_EQ(ev->OSEventGrp, 0u);
    }
}

TEST_F(TaskCtrlTest, SuspendAndResumeRefuseWhatTheyCannotActOn)
{
    OSTCBPrioTbl[6] = OS_TCB_PLACEHOLDER;
    Spawn(5, [&] {
        struct Case {
            INT8U prio, suspend_err, resume_err;
        };
        // Each case suspends first and resumes second. The idle task's suspension is refused, so
        // its resume finds nothing to undo, while the statistics task goes through both and ends
        // up unsuspended.
        const Case cases[] = {
            {3u, OS_TASK_SUSPEND_PRIO, OS_TASK_RESUME_PRIO},
            {6u, OS_TASK_NOT_EXIST, OS_TASK_NOT_EXIST},
            {OS_TASK_IDLE_PRIO, OS_TASK_SUSPEND_IDLE, OS_TASK_NOT_SUSPENDED},
            {11u, OS_PRIO_INVALID, OS_PRIO_INVALID},
            {OS_TASK_STAT_PRIO, OS_NO_ERR, OS_NO_ERR},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(OSTaskSuspend(c.prio), c.suspend_err) << int(c.prio);
            EXPECT_EQ(OSTaskResume(c.prio), c.resume_err) << int(c.prio);
        }
        // OSTaskResume has no self alias: a task able to make the call is not suspended.
        EXPECT_EQ(OSTaskResume(OS_PRIO_SELF), OS_PRIO_INVALID);
        EXPECT_EQ(OSTaskResume(5), OS_TASK_NOT_SUSPENDED);
        EXPECT_TRUE(IsReady(OS_TASK_IDLE_PRIO));
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    OSTCBPrioTbl[6] = nullptr;
}

TEST_F(TaskCtrlTest, TaskSuspendedBeforeStartDoesNotRunUntilResumed)
{
    bool ran = false;
    ASSERT_EQ(Spawn(5, [&] { ran = true; }), OS_NO_ERR);
    EXPECT_EQ(OSTaskSuspend(5), OS_NO_ERR);  // no current task yet
    EXPECT_FALSE(IsReady(5));
    Spawn(6, [&] {
        EXPECT_FALSE(ran);
        // Priority 5 is above the caller's 6, so the resumed task runs before this call returns.
        OSTaskResume(5);
        EXPECT_TRUE(ran);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCtrlTest, SelfSuspensionSwitchesAndOneResumeUndoesAnySuspensions)
{
    std::vector<int> trace;
    Spawn(3, [&] {
        trace.push_back(1);
        OSTaskSuspend(OS_PRIO_SELF);
        trace.push_back(3);
        Stop();
    });
    Spawn(4, [&] {
        trace.push_back(2);
        // Task 3 has already suspended itself, so suspending it again changes nothing the
        // scheduler must act on.
        const INT32U switches = OSCtxSwCtr;
        OSTaskSuspend(3);  // not suspended by this: no switch
        OSTaskSuspend(3);
        EXPECT_EQ(OSCtxSwCtr, switches);
        // Suspension is a state and not a count. The resumed task preempts this one, records 3 and
        // stops the run, so the line below is reached only if the resume fails to release it.
        EXPECT_EQ(OSTaskResume(3), OS_NO_ERR);  // runs at once
        ADD_FAILURE() << "one resume should have undone both suspensions";
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
}

TEST_F(TaskCtrlTest, ResumeLeavesADelayedOrPendingTaskWaiting)
{
    OS_EVENT *sem   = OSSemCreate(0);
    bool      woke6 = false, woke7 = false;
    Spawn(6, [&] {
        OSTimeDly(3);
        woke6 = true;
        OSTaskSuspend(OS_PRIO_SELF);
    });
    Spawn(7, [&] {
        INT8U err;
        OSSemPend(sem, 0, &err);
        woke7 = true;
        OSTaskSuspend(OS_PRIO_SELF);
    });
    Spawn(1, [&] {
        OSTimeDly(1);
        OSTaskSuspend(6);
        OSTaskSuspend(7);
        // One tick has passed, so task 6 still has 2 of its 3 ticks left, and task 7 waits for a
        // post with no time limit. Resuming lifts only the suspension, so both must stay off the
        // ready list.
        EXPECT_EQ(OSTaskResume(6), OS_NO_ERR);
        EXPECT_EQ(OSTaskResume(7), OS_NO_ERR);
        EXPECT_FALSE(IsReady(6));
        EXPECT_FALSE(IsReady(7));
        EXPECT_EQ(Tcb(7)->OSTCBStat, OS_STAT_SEM);
        OSTimeDly(1);
        EXPECT_FALSE(IsReady(6));  // one tick of its delay left
        OSTimeDly(1);
        // Ready but not yet run, since this task has the higher priority; the next delay lets it
        // set woke6.
        EXPECT_TRUE(IsReady(6));  // its delay ended at this tick
        OSTimeDly(1);
        EXPECT_TRUE(woke6);
        // Suspended while pending: a post ends the wait but not the suspension.
        OSTaskSuspend(7);
        OSSemPost(sem);
        // The post takes away the semaphore bit and leaves the suspend bit, so the task has its
        // semaphore but cannot run until it is resumed.
        EXPECT_EQ(Tcb(7)->OSTCBStat, OS_STAT_SUSPEND);
        EXPECT_FALSE(IsReady(7));
        OSTaskResume(7);
        OSTimeDly(1);
        EXPECT_TRUE(woke7);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCtrlTest, NameOperationsRefuseAMissingOrInvalidTask)
{
    INT8U name[OS_TCB_NAME_SIZE];
    INT8U err = 0xEEu;
    OSTCBPrioTbl[6] = OS_TCB_PLACEHOLDER;
    // One priority without a task, one holding only the placeholder, and one out of range.
    for (INT8U prio : {3u, 6u, 11u}) {
        const INT8U expected = (prio == 11u) ? OS_PRIO_INVALID : OS_TASK_NOT_EXIST;
        EXPECT_EQ(OSTaskNameGet(prio, name, &err), 0u);
        EXPECT_EQ(err, expected) << int(prio);
        OSTaskNameSet(prio, Str("x"), &err);
        EXPECT_EQ(err, expected) << int(prio);
    }
    OSTCBPrioTbl[6] = nullptr;
}

TEST_F(TaskCtrlTest, NameOfTheCallingTask)
{
    Spawn(5, [&] {
        INT8U name[OS_TCB_NAME_SIZE];
        INT8U err;
        OSTaskNameSet(OS_PRIO_SELF, Str("worker"), &err);
        EXPECT_EQ(err, OS_NO_ERR);
        // The returned length counts the six letters and leaves out the terminating zero.
        EXPECT_EQ(OSTaskNameGet(OS_PRIO_SELF, name, &err), 6u);
        EXPECT_STREQ(reinterpret_cast<char *>(name), "worker");
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCtrlTest, StackCheckCountsTheUntouchedZerosAtTheBottom)
{
    Stack &stk = NewStack();
    OS_STK big[128];
    // Both options are needed: the clearing puts zeros on the stack, and the check counts them
    // upwards from big[0] until the first word that is not zero.
    ASSERT_EQ(OSTaskCreateExt([](void *) {}, nullptr, &big[127], 3u, 0u, &big[0], 128u, nullptr,
                              OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR),
              OS_NO_ERR);
    for (int i = 90; i < 112; i++) {
        big[i] = 0x5A5A5A5Au;  // used below the initial frame at 112..127
    }
    OS_STK_DATA data{};
    EXPECT_EQ(OSTaskStkChk(3, &data), OS_NO_ERR);
    // Words 0 to 89 are untouched: 90 words of 4 bytes make 360 free. The other 38, 22 marked here
    // and 16 in the frame, make 152 used, and together they cover the 512 bytes.
    EXPECT_EQ(data.OSFree, 360u);
    EXPECT_EQ(data.OSUsed, 152u);

    ASSERT_EQ(OSTaskCreate([](void *) {}, nullptr, Top(stk), 4u), OS_NO_ERR);
    OSTCBPrioTbl[6] = OS_TCB_PLACEHOLDER;
    struct Case {
        INT8U prio, err;
    };
    // The task at 4 came from OSTaskCreate, which records no stack options or size, so there is
    // nothing to check it with.
    const Case cases[] = {{4u, OS_TASK_OPT_ERR},
                          {5u, OS_TASK_NOT_EXIST},
                          {6u, OS_TASK_NOT_EXIST},
                          {11u, OS_PRIO_INVALID}};
    for (const Case &c : cases) {
        // Refilled with non-zero values for each case, so the zeros below show that a refused call
        // still resets the result.
        data = OS_STK_DATA{123u, 456u};
        EXPECT_EQ(OSTaskStkChk(c.prio, &data), c.err) << int(c.prio);
        EXPECT_EQ(data.OSFree, 0u);
        EXPECT_EQ(data.OSUsed, 0u);
    }
    OSTCBPrioTbl[6] = nullptr;
}

TEST_F(TaskCtrlTest, QueryCopiesTheWholeControlBlock)
{
    ASSERT_EQ(Spawn(5, [] {}), OS_NO_ERR);
    OS_TCB copy;
    // The filler makes any byte the query leaves uncopied differ in the comparison, padding
    // included.
    std::memset(static_cast<void *>(&copy), 0xA5, sizeof(copy));
    EXPECT_EQ(OSTaskQuery(5, &copy), OS_NO_ERR);
    EXPECT_EQ(std::memcmp(&copy, Tcb(5), sizeof(OS_TCB)), 0);

    OSTCBPrioTbl[6] = OS_TCB_PLACEHOLDER;
    // An empty slot and a reserved one are told apart here too, as in OSTaskChangePrio.
    EXPECT_EQ(OSTaskQuery(3, &copy), OS_PRIO_ERR);
    EXPECT_EQ(OSTaskQuery(6, &copy), OS_TASK_NOT_EXIST);
    EXPECT_EQ(OSTaskQuery(11, &copy), OS_PRIO_INVALID);
    OSTCBPrioTbl[6] = nullptr;

    Spawn(2, [&] {
        OS_TCB mine;
        EXPECT_EQ(OSTaskQuery(OS_PRIO_SELF, &mine), OS_NO_ERR);
        EXPECT_EQ(mine.OSTCBPrio, 2u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

}  // namespace
