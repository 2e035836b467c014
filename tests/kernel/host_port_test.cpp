// The host port itself: task fibers, the simulated interrupt mask, the
// interrupt entry, virtual time and the harness's limits.

#include <vector>

#include "kernel_fixture.h"

namespace {

using HostPortTest = KernelTest;

TEST_F(HostPortTest, TaskRunsWithItsArgumentAndStopEndsTheRun)
{
    int   value = 0;
    void *seen  = nullptr;
    // The body itself travels through the task argument as a pointer, so a truncated pointer would
    // break the call before value is written.
    Spawn(3, [&] {
        seen  = &value;  // a host stack address: wider than a frame word
        value = 42;
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(seen, &value);
    EXPECT_EQ(OSPrioCur, 3u);
    EXPECT_EQ(Run(), host::kNotStarted);  // already running: OSStart does nothing
}

TEST_F(HostPortTest, CriticalSectionsNestLikeTheIAndFBits)
{
    EXPECT_EQ(host::Cpsr(), host::kCpsrSvc);
    const OS_CPU_SR outer = OS_CPU_SR_Save();
    EXPECT_EQ(outer & 0xC0u, 0u);
    EXPECT_EQ(host::Cpsr() & 0xC0u, 0xC0u);
    // Taken while already masked, so inner records the masked state; restoring it must not unmask,
    // which is left to outer.
    const OS_CPU_SR inner = OS_CPU_SR_Save();
    EXPECT_EQ(inner & 0xC0u, 0xC0u);
    OS_CPU_SR_Restore(inner);
    EXPECT_EQ(host::Cpsr() & 0xC0u, 0xC0u);  // still masked
    OS_CPU_SR_Restore(outer);
    EXPECT_EQ(host::Cpsr(), host::kCpsrSvc);  // mode unchanged
}

TEST_F(HostPortTest, InterruptRaisedWhileMaskedWaitsForTheMaskToClear)
{
    std::vector<int> trace;
    Spawn(3, [&] {
        OS_CPU_SR cpu_sr = 0;
        OS_ENTER_CRITICAL();
        Interrupt([&] { trace.push_back(1); });
        Interrupt([&] { trace.push_back(2); });
        EXPECT_EQ(host::PendingInterrupts(), 2u);
        trace.push_back(0);
        // Unmasking takes both queued handlers in the order raised, before 3 is pushed.
        OS_EXIT_CRITICAL();
        trace.push_back(3);
        // Inside a handler, a further interrupt waits until the handler ends.
        Interrupt([&] {
            Interrupt([&] { trace.push_back(5); });
            trace.push_back(4);
        });
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Waiting handlers ran one after another, so none counts as nested.
    EXPECT_EQ(host::NestedInterruptsTaken(), 0u);
}

TEST_F(HostPortTest, HandlerRunsInIrqModeMaskedWithTheNestingRaised)
{
    Spawn(3, [&] {
        Interrupt([&] {
            // The low five bits of the CPSR are the ARM mode field; 0x12 is IRQ mode.
            EXPECT_EQ(host::Cpsr() & 0x1Fu, 0x12u);
            EXPECT_NE(host::Cpsr() & host::kCpsrIBit, 0u);
            EXPECT_EQ(OSIntNesting, 1u);
        });
        EXPECT_EQ(OSIntNesting, 0u);
        // Back to the task's own state: System mode, unmasked. (T mirrors bit
        // 0 of the entry address, which a host compiler may leave set.)
        EXPECT_EQ(host::Cpsr() & ~0x20u, 0x1Fu);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(HostPortTest, PreemptedTaskKeepsItsFrameAndContinuesWhereInterrupted)
{
    OS_STK *frame_while_preempted = nullptr;
    OS_STK  cpsr_word             = 0u;
    std::vector<int> trace;
    Spawn(2, [&] {
        // Task 2 runs first and steps aside, so that task 5 can be the one interrupted.
        OSTaskSuspend(OS_PRIO_SELF);
        frame_while_preempted = Tcb(5)->OSTCBStkPtr;
        // The saved CPSR is the lowest word of the frame, where the stack pointer points.
        cpsr_word             = frame_while_preempted[0];
        trace.push_back(2);
        OSTaskSuspend(OS_PRIO_SELF);
    });
    Spawn(5, [&] {
        trace.push_back(1);
        Interrupt([] { OSTaskResume(2); });  // preempts this task
        trace.push_back(3);
        Stop();
    });
    // Read before the run, while the frame is still the one built at creation; the preempted frame
    // is expected at the same address.
    OS_STK *const initial_frame = Tcb(5)->OSTCBStkPtr;
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(frame_while_preempted, initial_frame);  // 16 words below the top
    EXPECT_EQ(cpsr_word & ~0x20u, 0x1Fu);  // the interrupted state: System mode, unmasked
}

TEST_F(HostPortTest, InterruptBeforeStartTakesTheNestedPath)
{
    INT8U nesting_in_handler = 0u;
    Interrupt([&] { nesting_in_handler = OSIntNesting; });
    EXPECT_EQ(nesting_in_handler, 1u);
    EXPECT_EQ(OSIntNesting, 0u);
    // The nesting count reads 1 in the handler as for an ordinary interrupt, but the port counts
    // this one as nested.
    EXPECT_EQ(host::NestedInterruptsTaken(), 1u);
    EXPECT_EQ(host::Cpsr(), host::kCpsrSvc);
}

TEST_F(HostPortTest, ScenarioThatNeverFinishesStopsAtTheTickLimit)
{
    Spawn(3, [] {
        INT8U err;
        OSSemPend(OSSemCreate(0), 0, &err);  // waits for ever
    });
    EXPECT_EQ(Run(500), host::kTickLimit);
    EXPECT_EQ(OSTime, 500u);
    // The limit counts from the resume: 20 more ticks take OSTime from 500 to 520.
    EXPECT_EQ(Resume(20), host::kTickLimit);  // a halted run can go on
    EXPECT_EQ(OSTime, 520u);
}

TEST_F(HostPortTest, TaskFunctionThatReturnsEndsTheRun)
{
    Stack &stk = NewStack();
    // Created directly because Spawn's entry function deletes the task after the body, so a task
    // made that way does not return.
    ASSERT_EQ(OSTaskCreate([](void *) {}, nullptr, Top(stk), 3u), OS_NO_ERR);
    EXPECT_EQ(Run(), host::kTaskReturned);
}

TEST_F(HostPortTest, WithoutAutoTickTheRunStopsWhenEveryTaskIsBlocked)
{
    host::SetAutoTick(false);
    int passes = 0;
    Spawn(3, [&] {
        for (;;) {
            passes++;
            // Blocks for two ticks: the first tick leaves passes at 1, the second wakes the loop
            // for pass 2.
            OSTimeDly(2);
        }
    });
    ASSERT_EQ(Run(), host::kIdle);
    EXPECT_EQ(passes, 1);
    host::Tick();
    ASSERT_EQ(Resume(), host::kIdle);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(host::PendingInterrupts(), 0u);
    host::Tick();  // halted: pending until the run resumes
    EXPECT_EQ(host::PendingInterrupts(), 1u);
    ASSERT_EQ(Resume(), host::kIdle);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(OSTime, 2u);
}

TEST_F(HostPortTest, StoppedTaskContinuesOnResume)
{
    std::vector<int> trace;
    Spawn(3, [&] {
        trace.push_back(1);
        // The task halts inside this call and carries on with the next statement on Resume.
        Stop();
        trace.push_back(2);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1}));
    ASSERT_EQ(Resume(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
}

TEST_F(HostPortTest, TaskCanSpendVirtualTimeBusy)
{
    Spawn(3, [&] {
        const INT32U start = OSTimeGet();
        // Time passes without the task blocking: it is still the current task after all 25 ticks.
        host::Ticks(25);
        EXPECT_EQ(OSTimeGet() - start, 25u);
        EXPECT_EQ(OSTCBCur, Tcb(3));  // nothing higher was ready
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_EQ(host::TicksRaised(), 25u);
}

TEST_F(HostPortTest, DeletedTasksStackCanServeANewTask)
{
    Stack &stk = NewStack();
    // Static because body must be captureless to convert to the plain function pointer
    // OSTaskCreate takes; reset below so that a repeated test starts at 0.
    static int runs;
    runs = 0;
    auto body = [](void *) {
        runs++;
        OSTaskDel(OS_PRIO_SELF);
    };
    Spawn(2, [&] {
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(OSTaskCreate(body, nullptr, Top(stk), 4u), OS_NO_ERR);
            // Lets task 4 run and delete itself, which frees both priority 4 and the stack for the
            // next round. Without the wait, the next create would find the priority still in use.
            OSTimeDly(1);
        }
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_EQ(runs, 3);
}

}  // namespace
