// The ready list and the scheduler: choice of the highest ready task,
// task-level and interrupt-level rescheduling, scheduler lock and start.

#include <vector>

#include "kernel_fixture.h"

namespace {

using SchedTest = KernelTest;

TEST_F(SchedTest, SchedNewFindsTheHighestReadyPriority)
{
    struct Case {
        INT8U grp, row0, row1, expected;
    };
    const Case cases[] = {
        {0x02u, 0x00u, 0x04u, 10u},  // idle only
        {0x03u, 0x20u, 0x02u, 5u},   // 5 and 9
        {0x03u, 0x81u, 0x07u, 0u},
        {0x01u, 0x80u, 0x00u, 7u},
        {0x02u, 0x00u, 0x06u, 9u},
    };
    for (const Case &c : cases) {
        OSRdyGrp    = c.grp;
        OSRdyTbl[0] = c.row0;
        OSRdyTbl[1] = c.row1;
        OS_SchedNew();
        EXPECT_EQ(OSPrioHighRdy, c.expected) << "group " << int(c.grp);
    }
}

TEST_F(SchedTest, StartRunsTheHighestReadyTaskWithoutCountingASwitch)
{
    INT32U switches_seen = 99u;
    Spawn(6, [&] { Stop(); });
    Spawn(2, [&] {
        switches_seen = OSCtxSwCtr;
        EXPECT_EQ(OSPrioCur, 2u);
        EXPECT_EQ(OSTCBCur, Tcb(2));
        EXPECT_EQ(OSTCBCur->OSTCBCtxSwCtr, 0u);
        OSStart();  // a second start has no effect
        EXPECT_EQ(OSPrioCur, 2u);
        OSTimeDly(1);
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(switches_seen, 0u);
    EXPECT_EQ(OSRunning, OS_TRUE);
}

TEST_F(SchedTest, SchedWithTheRunningTaskHighestChangesNothing)
{
    Spawn(3, [&] {
        const INT32U before = OSCtxSwCtr;
        OS_Sched();
        EXPECT_EQ(OSCtxSwCtr, before);
        EXPECT_EQ(OSTCBCur->OSTCBCtxSwCtr, 0u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(SchedTest, LockHoldsOffASwitchUntilTheLastUnlock)
{
    std::vector<int> trace;
    Spawn(5, [&] {
        OSSchedLock();
        OSSchedLock();
        Spawn(2, [&] { trace.push_back(2); });  // higher priority, ready at once
        trace.push_back(1);
        OSSchedUnlock();
        trace.push_back(3);  // still one lock
        OSSchedUnlock();     // the task at 2 runs here
        trace.push_back(4);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 3, 2, 4}));
}

TEST_F(SchedTest, LockCountSaturatesAndUnlockAtZeroChangesNothing)
{
    // Before OSStart the lock and the interrupt exit do nothing.
    OSSchedLock();
    EXPECT_EQ(OSLockNesting, 0u);
    OSLockNesting = 1u;
    OSIntNesting  = 1u;
    OSSchedUnlock();
    OSIntExit();
    EXPECT_EQ(OSLockNesting, 1u);
    EXPECT_EQ(OSIntNesting, 1u);
    OSLockNesting = 0u;
    OSIntNesting  = 0u;
    Spawn(5, [&] {
        OSSchedUnlock();
        EXPECT_EQ(OSLockNesting, 0u);
        for (int i = 0; i < 256; i++) {
            OSSchedLock();
        }
        EXPECT_EQ(OSLockNesting, 255u);
        Interrupt([] { OSSchedLock(); });  // at interrupt level: no effect
        EXPECT_EQ(OSLockNesting, 255u);
        Interrupt([] { OSSchedUnlock(); });  // counts down; no reschedule from there
        EXPECT_EQ(OSLockNesting, 254u);
        OSLockNesting = 0u;
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(SchedTest, InterruptReadyingAHigherTaskSwitchesAtTheOutermostExit)
{
    std::vector<int> trace;
    Spawn(2, [&] {
        OSTaskSuspend(OS_PRIO_SELF);
        trace.push_back(2);
        Stop();
    });
    Spawn(5, [&] {
        Interrupt([&] {
            EXPECT_EQ(OSIntNesting, 1u);
            OSIntEnter();  // a handler nested in this one
            EXPECT_EQ(OSIntNesting, 2u);
            OSTaskResume(2);  // no switch at interrupt level
            OSIntExit();      // inner exit: only counts down
            EXPECT_EQ(OSIntNesting, 1u);
            trace.push_back(1);
        });
        trace.push_back(5);
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
    EXPECT_EQ(OSIntNesting, 0u);
}

TEST_F(SchedTest, IntExitWithNestingAlreadyZeroStillSwitches)
{
    bool high_ran = false;
    Spawn(2, [&] {
        OSTaskSuspend(OS_PRIO_SELF);
        high_ran = true;
        EXPECT_EQ(OSIntNesting, 0u);
        Stop();
    });
    Spawn(5, [&] {
        Interrupt([&] {
            OSIntNesting = 0u;  // unbalanced count
            OSTaskResume(2);
        });
        ADD_FAILURE() << "the interrupt should have switched to priority 2";
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_TRUE(high_ran);
}

TEST_F(SchedTest, IntEnterCountsOnlyWhileRunningAndStopsAt255)
{
    OSIntEnter();
    EXPECT_EQ(OSIntNesting, 0u);
    Spawn(5, [&] {
        Interrupt([&] {
            OSIntNesting = 254u;
            OSIntEnter();
            OSIntEnter();
            EXPECT_EQ(OSIntNesting, 255u);
            OSIntNesting = 1u;
        });
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(SchedTest, SwitchesAreCountedPerChosenTask)
{
    Spawn(3, [&] {
        for (int i = 0; i < 3; i++) {
            OSTimeDly(1);
        }
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    // Chosen after each of its three delays; the first start does not count.
    EXPECT_EQ(Tcb(3)->OSTCBCtxSwCtr, 3u);
    EXPECT_GE(OSCtxSwCtr, 6u);  // and as many switches away from it
}

}  // namespace
