// The idle and statistics tasks: idle counting, the reference measurement,
// processor usage and the stack figures.

#include "kernel_fixture.h"

namespace {

using StatTest = KernelTest;

// Checks how idle loops become a processor usage figure, how the reference count is measured, and
// which stack figures the statistics task records. The tests plant values in the kernel's counters
// or set the host's idle loops per tick, then let ticks pass so that the idle and statistics tasks
// do the work.
TEST_F(StatTest, UsageIsTheShareOfTheReferenceIdleCountNotReached)
{
    struct Case {
        INT32U run;
        INT8S  usage;
    };
    // With a reference of 1000000, a run of 750000 is 75 percent idle and gives 25. A run of
    // 2290000 would give 100 - 229 = -129, which does not fit in INT8S, so the result must be held
    // at 0.
    const Case cases[] = {
        {750000u, 25}, {0u, 100},       {500000u, 50}, {990000u, 1},
        {1000000u, 0}, {1010000u, 0},   // slightly above the reference
        {2290000u, 0},                  // far above: no wrapped value
    };
    OSIdleCtrMax = 1000000u;
    OSStatRdy    = OS_TRUE;
    INT8S seen[sizeof(cases) / sizeof(cases[0])] = {};
    // Wakes on the same ticks as the statistics task, just before it.
    Spawn(1, [&] {
        OSTimeDly(100);
        for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            // Written just before the statistics task reads it on the same tick, so idle loops do
            // not disturb it; the result is read one period later.
            OSIdleCtr = cases[i].run;
            OSTimeDly(100);
            seen[i] = OSCPUUsage;
            EXPECT_EQ(OSIdleCtrRun, cases[i].run);
        }
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT_EQ(seen[i], cases[i].usage) << "run " << cases[i].run;
    }
    EXPECT_EQ(OSIdleCtrMax, 1000000u);
}

TEST_F(StatTest, ReferenceBelowOneHundredLoopsKeepsUsageAtZero)
{
    // In whole numbers 99 / 100 is 0, which cannot serve as a divisor.
    OSIdleCtrMax = 99u;
    OSStatRdy    = OS_TRUE;
    Spawn(1, [&] {
        OSTimeDly(100);
        for (int period = 0; period < 4; period++) {
            OSIdleCtr = 0u;  // would be 100 % with a usable reference
            OSTimeDly(100);
            EXPECT_EQ(OSCPUUsage, 0);
        }
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(StatTest, StatInitMeasuresTheIdleLoopsOfOneHundredTicks)
{
    // Ten loops over 100 ticks give the reference of 1000. Fifty busy ticks later leave 500 loops,
    // hence 50 percent.
    host::SetIdleLoopsPerTick(10u);
    Spawn(0, [&] {
        OSStatInit();
        EXPECT_EQ(OSStatRdy, OS_TRUE);
        EXPECT_EQ(OSIdleCtrMax, 1000u);
        // Busy for 50 ticks of every 100 from now on.
        for (int period = 0; period < 6; period++) {
            host::Ticks(50u);
            OSTimeDly(50);
        }
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(OSCPUUsage, 50);
}

TEST_F(StatTest, StatisticsRecordTheStacksOfTasksThatAllowChecking)
{
    OSStatRdy    = OS_TRUE;
    OSIdleCtrMax = 100000u;
    Spawn(3, [&] {
        OSTimeDly(1);  // the statistics task has checked every stack
        for (INT8U prio : {OS_TMR_TASK_PRIO, OS_TASK_STAT_PRIO, OS_TASK_IDLE_PRIO}) {
            const OS_TCB *ptcb = Tcb(prio);
            EXPECT_EQ(ptcb->OSTCBStkBase, ptcb->OSTCBStkBottom + OS_SYS_STK_SIZE) << int(prio);
            OS_STK_DATA data;
            ASSERT_EQ(OSTaskStkChk(prio, &data), OS_NO_ERR);
            EXPECT_GT(ptcb->OSTCBStkUsed, 0u) << int(prio);
            EXPECT_EQ(ptcb->OSTCBStkUsed, data.OSUsed) << int(prio);
        }
        EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBStkBase, &OSTaskIdleStk[OS_SYS_STK_SIZE]);
        // This spawned task has no recorded stack base, so its figures stay empty.
        EXPECT_EQ(Tcb(3)->OSTCBStkBase, nullptr);
        EXPECT_EQ(Tcb(3)->OSTCBStkUsed, 0u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(StatTest, IdleTaskCountsItsLoops)
{
    host::SetIdleLoopsPerTick(7u);
    Spawn(3, [&] {
        // Lines the task up with a tick, so the next ten ticks give 10 * 7 = 70 loops.
        OSTimeDly(1);
        OSIdleCtr = 0u;
        OSTimeDly(10);
        EXPECT_EQ(OSIdleCtr, 70u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

}  // namespace
