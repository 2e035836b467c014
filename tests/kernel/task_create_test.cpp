// Task creation.

#include <vector>

#include "kernel_fixture.h"

namespace {

using TaskCreateTest = KernelTest;

// Checks which creations the kernel refuses, what an accepted one writes into the control block
// and stack, and when a new task first runs. Tests of the first two kinds mostly call OSTaskCreate
// or OSTaskCreateExt directly and read the kernel's tables without starting it. The scheduling
// tests queue bodies with Spawn and execute them inside Run, which returns host::kStopped once a
// body calls Stop. Forever is only an entry point for the direct calls: they are refused, or the
// test ends without Run, so its loop is not entered.
void Forever(void *)
{
    for (;;) {
        OSTimeDly(1000u);
    }
}

TEST_F(TaskCreateTest, CreationIsRefusedWithoutChangingAnything)
{
    OS_STK stk[32];
    ASSERT_EQ(Spawn(4, [] {}), OS_NO_ERR);
    OS_TCB *existing = Tcb(4);
    OSTCBPrioTbl[5]  = OS_TCB_PLACEHOLDER;
    struct Case {
        INT8U prio, err;
    };
    // Priority 4 holds a real task and 5 only the placeholder, yet both count as taken.
    // OS_PRIO_SELF is no alias here, because a new task needs a priority of its own.
    const Case cases[] = {
        {4u, OS_PRIO_EXIST},   {5u, OS_PRIO_EXIST},   {OS_TASK_IDLE_PRIO, OS_PRIO_EXIST},
        {11u, OS_PRIO_INVALID}, {200u, OS_PRIO_INVALID}, {OS_PRIO_SELF, OS_PRIO_INVALID},
    };
    for (const Case &c : cases) {
        // Taken afresh for each case: a refused creation must neither count a task nor keep a
        // block from the free list.
        const INT8U   ctr  = OSTaskCtr;
        const OS_TCB *free = OSTCBFreeList;
        EXPECT_EQ(OSTaskCreate(&Forever, nullptr, &stk[31], c.prio), c.err) << int(c.prio);
        EXPECT_EQ(OSTaskCreateExt(&Forever, nullptr, &stk[31], c.prio, 0u, &stk[0], 32u, nullptr,
                                  OS_TASK_OPT_NONE),
                  c.err)
            << int(c.prio);
        EXPECT_EQ(OSTaskCtr, ctr);
        EXPECT_EQ(OSTCBFreeList, free);
    }
    EXPECT_EQ(Tcb(4), existing);
    EXPECT_EQ(Tcb(5), OS_TCB_PLACEHOLDER);
    OSTCBPrioTbl[5] = nullptr;
}

TEST_F(TaskCreateTest, CreationFromAnInterruptHandlerIsRefused)
{
    Spawn(5, [&] {
        Interrupt([&] {
            OS_STK stk[32];
            EXPECT_EQ(OSTaskCreate(&Forever, nullptr, &stk[31], 3u), OS_ERR_TASK_CREATE_ISR);
            EXPECT_EQ(Tcb(3), nullptr);
            // The interrupt level is refused first, whatever the priority.
            EXPECT_EQ(OSTaskCreate(&Forever, nullptr, &stk[31], 11u), OS_ERR_TASK_CREATE_ISR);
        });
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCreateTest, SlotIsFreeAgainWhenNoBlockIsLeft)
{
    // With the three tasks the kernel already has, these six and the one at priority 0 use up ten
    // control blocks.
    for (INT8U prio = 1u; prio < 7u; prio++) {
        ASSERT_EQ(Spawn(prio, [] { OSTaskSuspend(OS_PRIO_SELF); }), OS_NO_ERR);
    }
    Spawn(0, [&] {
        EXPECT_EQ(Spawn(7, [] {}), OS_NO_MORE_TCB);
        // The failed creation must give its reserved slot back, or the retry after the deletion
        // would find priority 7 taken.
        EXPECT_EQ(Tcb(7), nullptr);
        EXPECT_EQ(OSTaskDel(6), OS_NO_ERR);
        EXPECT_EQ(Spawn(7, [] { OSTaskSuspend(OS_PRIO_SELF); }), OS_NO_ERR);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

TEST_F(TaskCreateTest, CreateFillsTheControlBlock)
{
    OS_STK stk[32];
    ASSERT_EQ(OSTaskCreate(&Forever, nullptr, &stk[31], 3u), OS_NO_ERR);
    const OS_TCB *ptcb = Tcb(3);
    // The initial frame takes 16 words, stk[16] to stk[31], so the saved stack pointer ends at
    // stk[16].
    EXPECT_EQ(ptcb->OSTCBStkPtr, &stk[16]);
    EXPECT_EQ(ptcb->OSTCBStkBottom, nullptr);
    EXPECT_EQ(ptcb->OSTCBStkSize, 0u);
    EXPECT_EQ(ptcb->OSTCBId, 0u);
    EXPECT_EQ(ptcb->OSTCBOpt, 0u);
    EXPECT_EQ(ptcb->OSTCBExtPtr, nullptr);
    EXPECT_EQ(ptcb->OSTCBStat, OS_STAT_RDY);
    EXPECT_EQ(ptcb->OSTCBDelReq, OS_NO_ERR);
    EXPECT_EQ(ptcb->OSTCBPrio, 3u);
    EXPECT_EQ(ptcb->OSTCBEventPtr, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(ptcb->OSTCBTaskName), "?");
    EXPECT_EQ(OSTCBList, ptcb);
    EXPECT_EQ(OSTaskCtr, 4u);

    OS_STK stk2[32];
    int    ext = 0;
    ASSERT_EQ(OSTaskCreateExt(&Forever, nullptr, &stk2[31], 2u, 77u, &stk2[0], 32u, &ext,
                              OS_TASK_OPT_STK_CHK),
              OS_NO_ERR);
    ptcb = Tcb(2);
    EXPECT_EQ(ptcb->OSTCBId, 77u);
    EXPECT_EQ(ptcb->OSTCBStkBottom, &stk2[0]);
    EXPECT_EQ(ptcb->OSTCBStkSize, 32u);
    EXPECT_EQ(ptcb->OSTCBExtPtr, &ext);
    EXPECT_EQ(ptcb->OSTCBOpt, OS_TASK_OPT_STK_CHK);
}

TEST_F(TaskCreateTest, StackIsClearedOnlyWithBothStackOptions)
{
    struct Case {
        INT16U opt;
        bool   cleared;
    };
    const Case cases[] = {
        {OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR, true},
        {OS_TASK_OPT_STK_CLR, false},
        {OS_TASK_OPT_STK_CHK, false},
    };
    INT8U prio = 1u;
    for (const Case &c : cases) {
        OS_STK buf[40];
        for (OS_STK &word : buf) {
            word = 0xAAAAAAAAu;
        }
        // Stack of 36 words from buf[2]; buf[0..1] and buf[38..39] lie outside.
        ASSERT_EQ(OSTaskCreateExt(&Forever, nullptr, &buf[37], prio, 0u, &buf[2], 36u, nullptr,
                                  c.opt),
                  OS_NO_ERR);
        // The frame is written after any clearing and fills words 22 to 37, so its contents are
        // not compared. Below it, words 2 to 21 are zero only when both options were given.
        for (int i = 0; i < 40; i++) {
            const bool in_frame   = (i >= 22) && (i <= 37);
            const bool in_cleared = c.cleared && (i >= 2) && (i < 22);
            if (!in_frame) {
                EXPECT_EQ(buf[i], in_cleared ? 0u : 0xAAAAAAAAu) << "opt " << c.opt << " word " << i;
            }
        }
        prio++;
    }
}

TEST_F(TaskCreateTest, HigherPriorityTaskCreatedByARunningTaskRunsFirst)
{
    std::vector<int> trace;
    Spawn(5, [&] {
        trace.push_back(1);
        Spawn(7, [&] { trace.push_back(7); });  // lower: waits
        trace.push_back(2);
        Spawn(3, [&] { trace.push_back(3); });  // higher: runs before Spawn returns
        trace.push_back(4);
        // The delay gives up the processor, which lets the task at 7 run before Stop.
        OSTimeDly(1);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3, 4, 7}));
}

}  // namespace
