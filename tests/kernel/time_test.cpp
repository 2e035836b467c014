// The clock tick and the time services.

#include <vector>

#include "kernel_fixture.h"

namespace {

// Tests the tick handler and the calls that delay a task, end a delay early, or read and set the
// clock. Many tests turn automatic ticks off: Run then returns host::kIdle once no test task can
// proceed, the test raises ticks itself, and Resume carries on from there. This fixes the tick at
// which each check is made. DelayChunks uses the same cycle to record how a long delay is split,
// and the other tests let ticks pass by themselves or work before the kernel starts.
class TimeTest : public KernelTest {
protected:
    std::vector<INT16U> DelayChunks(INT8U h, INT8U m, INT8U s, INT16U ms);
};

// Runs a task that sleeps with OSTimeDlyHMSM and returns the delay of each
// OSTimeDly it made. Each sleep is cut to its last tick, so that the test
// does not have to raise every tick.
std::vector<INT16U> TimeTest::DelayChunks(INT8U h, INT8U m, INT8U s, INT16U ms)
{
    host::SetAutoTick(false);
    bool  done = false;
    INT8U err  = 0xEEu;
    SpawnExt(5, [&] {
        err  = OSTimeDlyHMSM(h, m, s, ms);
        done = true;
        host::Stop();
    }, OS_TASK_OPT_NONE);
    std::vector<INT16U> chunks;
    host::RunResult     result = host::Run();
    // Each return to idle means that the task is inside one OSTimeDly. Its full length is read
    // before it is cut to 1, so the next tick ends it and the next piece can start.
    while (result == host::kIdle) {
        OS_TCB *ptcb = OSTCBPrioTbl[5];
        chunks.push_back(ptcb->OSTCBDly);
        ptcb->OSTCBDly = 1u;
        host::Tick();
        result = host::Resume();
    }
    EXPECT_EQ(result, host::kStopped);
    EXPECT_TRUE(done);
    EXPECT_EQ(err, OS_NO_ERR);
    return chunks;
}

TEST_F(TimeTest, HmsmSplitsLongDelaysIntoSixteenBitSleeps)
{
    // The tick rate is 1000 per second, so 1.5 s is 1500 ticks and fits into one sleep.
    EXPECT_EQ(DelayChunks(0, 0, 1, 500), (std::vector<INT16U>{1500u}));
    SetUp();
    // 66 s is 66000 ticks, too many for a 16-bit delay. The remainder 66000 - 65536 = 464 is slept
    // first, then 65536 as two halves of 32768.
    EXPECT_EQ(DelayChunks(0, 1, 6, 0), (std::vector<INT16U>{464u, 32768u, 32768u}));
    SetUp();
    // 90 minutes: no range check on minutes; 82 passes of 65 536 ticks.
    std::vector<INT16U> expected{26048u};
    // 90 minutes are 5400000 ticks. Taking off 82 * 65536 = 5373952 leaves the 26048 slept first,
    // and each pass adds two halves.
    expected.insert(expected.end(), 2u * 82u, 32768u);
    EXPECT_EQ(DelayChunks(0, 90, 0, 0), expected);
    SetUp();
    // A zero time makes no sleep at all, so the task finishes without the system going idle.
    EXPECT_EQ(DelayChunks(0, 0, 0, 0), (std::vector<INT16U>{}));
}

TEST_F(TimeTest, HmsmSleepsExactlyTheRequestedTicks)
{
    host::SetIdleLoopsPerTick(1u);
    INT32U slept = 0u;
    Spawn(5, [&] {
        OSTimeDly(1);  // start on a tick
        const INT32U start = OSTimeGet();
        OSTimeDlyHMSM(0, 1, 6, 0);
        // Here the ticks really pass, so this checks that the pieces join without losing or adding
        // one: 464 + 2 * 32768 = 66000.
        slept = OSTimeGet() - start;
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(slept, 66000u);
}

TEST_F(TimeTest, DelayOfOneEndsAtTheNextTickAndZeroDoesNotReschedule)
{
    host::SetAutoTick(false);
    INT32U woke_at = 0u;
    Spawn(5, [&] {
        const INT32U before = OSCtxSwCtr;
        OSTimeDly(0);
        // A delay of zero returns at once, with the task still ready and no switch counted.
        EXPECT_EQ(OSCtxSwCtr, before);
        EXPECT_TRUE(IsReady(5));
        OSTimeDly(1);
        woke_at = OSTimeGet();
        Stop();
    });
    ASSERT_EQ(Run(), host::kIdle);
    EXPECT_EQ(Tcb(5)->OSTCBDly, 1u);
    EXPECT_FALSE(IsReady(5));
    host::Tick();
    ASSERT_EQ(Resume(), host::kStopped);
    EXPECT_EQ(woke_at, 1u);
}

TEST_F(TimeTest, TickCountsDownEveryDelayAndKeepsSuspendedTasksOffTheReadyList)
{
    host::SetAutoTick(false);
    INT32U woke[8] = {};
    for (INT8U prio = 3u; prio <= 6u; prio++) {
        // Tasks 3, 4 and 5 sleep 1, 2 and 3 ticks; task 6 sleeps 2, like task 4, but is suspended
        // before they run out.
        const INT16U dly = (prio == 6u) ? 2u : static_cast<INT16U>(prio - 2u);
        // The body runs after the loop has moved on, so prio and dly are captured by value.
        Spawn(prio, [&woke, prio, dly] {
            OSTimeDly(dly);
            woke[prio] = OSTimeGet();
            OSTaskSuspend(OS_PRIO_SELF);
        });
    }
    ASSERT_EQ(Run(), host::kIdle);
    OSTaskSuspend(6);
    // A delay planted in the idle task's block must still be 5 after three ticks, which shows that
    // the countdown does not reach that block.
    Tcb(OS_TASK_IDLE_PRIO)->OSTCBDly = 5u;  // the walk ends before the idle task

    for (INT32U tick = 1u; tick <= 3u; tick++) {
        host::Tick();
        ASSERT_EQ(Resume(), host::kIdle);
    }
    EXPECT_EQ(woke[3], 1u);
    EXPECT_EQ(woke[4], 2u);
    EXPECT_EQ(woke[5], 3u);
    EXPECT_EQ(woke[6], 0u);
    // The delay of a suspended task still counts down to zero, but only a resume could make it
    // ready. It was waiting for no event, so no time-out is recorded.
    EXPECT_EQ(Tcb(6)->OSTCBDly, 0u);
    EXPECT_EQ(Tcb(6)->OSTCBPendTO, OS_FALSE);
    EXPECT_FALSE(IsReady(6));
    EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBDly, 5u);
    Tcb(OS_TASK_IDLE_PRIO)->OSTCBDly = 0u;
}

TEST_F(TimeTest, TickSteppingHoldsOrSingleStepsTaskTimeButNotTheClock)
{
    struct Case {
        INT8U  state;
        INT16U dly_after;    // of a task delayed by 10, after one tick
        INT8U  state_after;
    };
    // A waiting state holds the delay at 10. A single step takes it to 9 and then falls back to
    // waiting. A value that is none of the known states is treated as stepping turned off and is
    // reset to that.
    const Case cases[] = {
        {OS_TICK_STEP_DIS, 9u, OS_TICK_STEP_DIS},
        {OS_TICK_STEP_WAIT, 10u, OS_TICK_STEP_WAIT},
        {OS_TICK_STEP_ONCE, 9u, OS_TICK_STEP_WAIT},
        {7u, 9u, OS_TICK_STEP_DIS},
    };
    for (const Case &c : cases) {
        SetUp();
        host::SetAutoTick(false);
        Spawn(5, [] { OSTimeDly(10); });
        ASSERT_EQ(Run(), host::kIdle);
        const INT32U time_before = OSTime;
        const INT16U ctr_before  = OSTmrCtr;
        OSTickStepState          = c.state;
        host::Tick();
        ASSERT_EQ(Resume(), host::kIdle);
        // The clock and the timer counter move on in each state; stepping holds back only the
        // countdown of delays.
        EXPECT_EQ(OSTime, time_before + 1u) << int(c.state);
        EXPECT_EQ(OSTmrCtr, ctr_before + 1u) << int(c.state);  // the hook ran
        EXPECT_EQ(Tcb(5)->OSTCBDly, c.dly_after) << int(c.state);
        EXPECT_EQ(OSTickStepState, c.state_after) << int(c.state);
    }
    // A single step processes exactly one tick.
    OSTickStepState = OS_TICK_STEP_ONCE;
    // The last case left the delay at 9. The first tick takes it to 8 and changes the state to
    // waiting, which holds back the second.
    host::Ticks(2);
    ASSERT_EQ(Resume(), host::kIdle);
    EXPECT_EQ(Tcb(5)->OSTCBDly, 8u);
    OSTickStepState = OS_TICK_STEP_DIS;
}

TEST_F(TimeTest, ClockWrapsAndIsSetAndReadWhole)
{
    // The largest 32-bit value, so that the next tick has to wrap the clock to 0.
    OSTimeSet(0xFFFFFFFFu);
    EXPECT_EQ(OSTimeGet(), 0xFFFFFFFFu);
    host::Tick();  // before OSStart: the clock counts, no task time
    EXPECT_EQ(OSTimeGet(), 0u);
    EXPECT_EQ(host::NestedInterruptsTaken(), 1u);
}

TEST_F(TimeTest, DlyResumeRefusesWhatItCannotWake)
{
    OSTCBPrioTbl[4] = OS_TCB_PLACEHOLDER;
    struct Case {
        INT8U prio, expected;
    };
    // The timer task exists but has no delay running, so it is told apart from the empty slot at 3
    // and the reserved one at 4.
    const Case cases[] = {
        {OS_TASK_IDLE_PRIO, OS_PRIO_INVALID}, {OS_PRIO_SELF, OS_PRIO_INVALID},
        {11u, OS_PRIO_INVALID},               {3u, OS_TASK_NOT_EXIST},
        {4u, OS_TASK_NOT_EXIST},              {OS_TMR_TASK_PRIO, OS_TIME_NOT_DLY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OSTimeDlyResume(c.prio), c.expected) << int(c.prio);
    }
    OSTCBPrioTbl[4] = nullptr;
}

TEST_F(TimeTest, DlyResumeOfASuspendedDelayedTaskClearsTheDelayOnly)
{
    Spawn(6, [] { OSTimeDly(50); });
    Spawn(3, [&] {
        OSTimeDly(1);  // let the task at 6 start its delay
        OSTaskSuspend(6);
        // The call succeeds although the task stays suspended: it ends the delay, and a later
        // OSTaskResume would be needed to make the task ready. The second call below finds the
        // delay already at 0.
        EXPECT_EQ(OSTimeDlyResume(6), OS_NO_ERR);
        EXPECT_EQ(Tcb(6)->OSTCBDly, 0u);
        EXPECT_FALSE(IsReady(6));
        EXPECT_EQ(OSTimeDlyResume(6), OS_TIME_NOT_DLY);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TimeTest, SemaphoreWaitTimesOutAtTheFifthTick)
{
    host::SetAutoTick(false);
    OS_EVENT *sem = OSSemCreate(0);
    INT8U     err = 0xEEu;
    Spawn(4, [&] {
        OSSemPend(sem, 5, &err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kIdle);
    for (int tick = 1; tick <= 5; tick++) {
        Interrupt([&, tick] {
            // The tick is handled inside this interrupt so that the state can be checked before
            // the waiter gets to run and takes itself off the wait list.
            OSTimeTick();
            const OS_TCB *ptcb = Tcb(4);
            if (tick < 5) {
                EXPECT_EQ(ptcb->OSTCBStat, OS_STAT_SEM);
                EXPECT_FALSE(IsReady(4));
            } else {
                // Timed out and ready, still in the wait list until it runs.
                EXPECT_EQ(ptcb->OSTCBStat & OS_STAT_SEM, 0u);
                EXPECT_EQ(ptcb->OSTCBPendTO, OS_TRUE);
                EXPECT_TRUE(IsReady(4));
                EXPECT_NE(sem->OSEventGrp, 0u);
            }
        });
    }
    ASSERT_EQ(Resume(), host::kStopped);
    EXPECT_EQ(err, OS_TIMEOUT);
    // Once the waiter has run, its pend call has cleared the wait bit and the link to the
    // semaphore.
    EXPECT_EQ(sem->OSEventGrp, 0u);
    EXPECT_EQ(sem->OSEventTbl[0], 0u);
    EXPECT_EQ(Tcb(4)->OSTCBEventPtr, nullptr);
}

TEST_F(TimeTest, TimeoutOfASuspendedWaiterEndsTheWaitButNotTheSuspension)
{
    host::SetAutoTick(false);
    OS_EVENT *sem = OSSemCreate(0);
    INT8U     err = 0xEEu;
    Spawn(4, [&] {
        OSSemPend(sem, 2, &err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kIdle);
    // Suspended while pending, so the task now has two reasons not to run, and the time-out may
    // remove only one of them.
    ASSERT_EQ(OSTaskSuspend(4), OS_NO_ERR);
    host::Ticks(2);
    ASSERT_EQ(Resume(), host::kIdle);
    // Only the wait bits go: the suspension keeps the task off the ready list.
    EXPECT_EQ(Tcb(4)->OSTCBStat, OS_STAT_SUSPEND);
    EXPECT_EQ(Tcb(4)->OSTCBPendTO, OS_TRUE);
    EXPECT_EQ(Tcb(4)->OSTCBDly, 0u);
    EXPECT_FALSE(IsReady(4));

    // The time-out was remembered in OSTCBPendTO, so the pend still reports it however late the
    // task is resumed.
    Interrupt([] { EXPECT_EQ(OSTaskResume(4), OS_NO_ERR); });
    ASSERT_EQ(Resume(), host::kStopped);
    EXPECT_EQ(err, OS_TIMEOUT);
    EXPECT_EQ(sem->OSEventGrp, 0u);
}

TEST_F(TimeTest, DlyResumeEndsAWaitWithTimeoutAsATimeout)
{
    OS_EVENT *sem = OSSemCreate(0);
    INT8U     err = 0xEEu;
    bool      waited = false;
    Spawn(1, [&] {
        OSSemPend(sem, 100, &err);
        waited = true;
        OSTaskSuspend(OS_PRIO_SELF);
    });
    Spawn(2, [&] {
        OSTimeDly(1);
        const INT32U now = OSTimeGet();
        // Priority 1 is above the caller's 2, so the waiter finishes its pend before this call
        // returns. The unchanged clock shows that the wait ended early, not by 100 ticks passing.
        EXPECT_EQ(OSTimeDlyResume(1), OS_NO_ERR);  // the waiter runs here
        EXPECT_TRUE(waited);
        EXPECT_EQ(OSTimeGet(), now);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(err, OS_TIMEOUT);
    EXPECT_EQ(sem->OSEventGrp, 0u);
}

TEST_F(TimeTest, DlyResumeOfAWaitWithoutTimeoutIsRefused)
{
    OS_EVENT *sem = OSSemCreate(0);
    Spawn(4, [&] {
        INT8U err;
        // A time limit of 0 means waiting without end and leaves the delay count at 0, so
        // OSTimeDlyResume sees no delay to end and must leave the wait alone.
        OSSemPend(sem, 0, &err);
    });
    Spawn(2, [&] {
        OSTimeDly(1);
        EXPECT_EQ(OSTimeDlyResume(4), OS_TIME_NOT_DLY);
        EXPECT_EQ(Tcb(4)->OSTCBStat, OS_STAT_SEM);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

}  // namespace
