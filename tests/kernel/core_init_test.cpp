// Kernel initialisation, the task control block pool, the priority encoding
// and the byte routines.

#include <cstring>

#include "kernel_fixture.h"

namespace {

using CoreInitTest = KernelTest;

// A task must not return, hence the endless loop. The only test that uses it creates tasks without
// starting the scheduler.
void Forever(void *)
{
    for (;;) {
        OSTimeDly(1000u);
    }
}

TEST_F(CoreInitTest, InitCreatesTheThreeSystemTasksAndChainsThePools)
{
    EXPECT_EQ(OSRunning, OS_FALSE);
    EXPECT_EQ(OSTaskCtr, 3u);
    // Bit y of the group byte stands for row y, priorities 8y to 8y+7. Priorities 8, 9 and 10 all
    // lie in row 1, so the group is 1 << 1 = 0x02.
    EXPECT_EQ(OSRdyGrp, 0x02u);
    EXPECT_EQ(OSRdyTbl[0], 0x00u);
    EXPECT_EQ(OSRdyTbl[1], 0x07u);  // priorities 8, 9, 10

    // Newest first: timer, statistics, idle; the idle task is last.
    ASSERT_NE(OSTCBList, nullptr);
    EXPECT_EQ(OSTCBList->OSTCBPrio, OS_TMR_TASK_PRIO);
    EXPECT_EQ(OSTCBList->OSTCBPrev, nullptr);
    EXPECT_EQ(OSTCBList->OSTCBNext->OSTCBPrio, OS_TASK_STAT_PRIO);
    EXPECT_EQ(OSTCBList->OSTCBNext->OSTCBPrev, OSTCBList);
    // Tasks join the list at its head but take blocks in index order, so the idle task, created
    // first, holds block 0 and ends the list. With three blocks used, the free list starts at
    // block 3.
    EXPECT_EQ(OSTCBList->OSTCBNext->OSTCBNext, &OSTCBTbl[0]);
    EXPECT_EQ(OSTCBTbl[0].OSTCBPrio, OS_TASK_IDLE_PRIO);
    EXPECT_EQ(OSTCBTbl[0].OSTCBNext, nullptr);
    EXPECT_EQ(OSTCBFreeList, &OSTCBTbl[3]);

    for (INT8U prio = 0u; prio <= OS_LOWEST_PRIO; prio++) {
        EXPECT_EQ(Tcb(prio) != nullptr, prio >= 8u) << "priority " << int(prio);
    }
    EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBId, OS_TASK_IDLE_ID);
    EXPECT_EQ(Tcb(OS_TASK_STAT_PRIO)->OSTCBId, OS_TASK_STAT_ID);
    EXPECT_EQ(Tcb(OS_TMR_TASK_PRIO)->OSTCBId, OS_TASK_TMR_ID);
    EXPECT_STREQ(reinterpret_cast<char *>(Tcb(OS_TASK_IDLE_PRIO)->OSTCBTaskName), "Torvanex Idle");
    EXPECT_STREQ(reinterpret_cast<char *>(Tcb(OS_TASK_STAT_PRIO)->OSTCBTaskName), "Torvanex Stat");
    EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBStkBottom, &OSTaskIdleStk[0]);
    EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBStkSize, OS_SYS_STK_SIZE);
    EXPECT_EQ(Tcb(OS_TASK_IDLE_PRIO)->OSTCBOpt, OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);

    // Free blocks carry "?"; the timer service took event blocks 0 and 1.
    for (OS_TCB *ptcb = OSTCBFreeList; ptcb != nullptr; ptcb = ptcb->OSTCBNext) {
        EXPECT_STREQ(reinterpret_cast<char *>(ptcb->OSTCBTaskName), "?");
    }
    EXPECT_EQ(OSEventFreeList, &OSEventTbl[2]);
    // Free event blocks are chained through OSEventPtr, so the last one must hold null to end the
    // chain.
    EXPECT_EQ(OSEventTbl[OS_N_EVENTS - 1u].OSEventPtr, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(OSEventTbl[5].OSEventName), "?");
}

TEST_F(CoreInitTest, InitLeavesUsageAndTickSteppingAlone)
{
    // Marker values: 42 and the step state must survive the second OSInit, while the 99 in OSTime
    // must be cleared.
    OSCPUUsage      = 42;
    OSTickStepState = OS_TICK_STEP_WAIT;
    OSTime          = 99u;
    OSInit();
    EXPECT_EQ(OSCPUUsage, 42);
    EXPECT_EQ(OSTickStepState, OS_TICK_STEP_WAIT);
    EXPECT_EQ(OSTime, 0u);
}

TEST_F(CoreInitTest, SevenApplicationTasksFitAndAnEighthFindsNoBlock)
{
    OS_STK stk[8][32];
    for (INT8U prio = 0u; prio < 7u; prio++) {
        EXPECT_EQ(OSTaskCreate(&Forever, nullptr, &stk[prio][31], prio), OS_NO_ERR);
    }
    const INT8U rdy0 = OSRdyTbl[0];
    EXPECT_EQ(OSTCBFreeList, nullptr);
    // Seven tasks and the three system tasks use up all 10 blocks. Priority 7 is still unused, so
    // the refusal comes from the empty pool, and it must leave the task count and the ready row as
    // they were.
    EXPECT_EQ(OSTaskCreate(&Forever, nullptr, &stk[7][31], 7u), OS_NO_MORE_TCB);
    EXPECT_EQ(OSTaskCtr, 10u);
    EXPECT_EQ(OSRdyTbl[0], rdy0);
    EXPECT_EQ(Tcb(7u), nullptr);  // the slot is free again
}

TEST_F(CoreInitTest, TaskCreatedBeforeStartIsReadyButDoesNotRun)
{
    bool ran = false;
    ASSERT_EQ(Spawn(4, [&] { ran = true; }), OS_NO_ERR);
    EXPECT_TRUE(IsReady(4));
    EXPECT_FALSE(ran);
    EXPECT_EQ(OSCtxSwCtr, 0u);
}

TEST_F(CoreInitTest, PriorityEncodingIsCachedInTheBlock)
{
    struct Case {
        INT8U prio, y, x, bity, bitx;
    };
    // The row y is prio >> 3 and the column x is prio & 7, with masks 1 << y and 1 << x. For 10
    // that gives y = 1, x = 2 and masks 0x02 and 0x04.
    const Case cases[] = {{9u, 1u, 1u, 0x02u, 0x02u}, {10u, 1u, 2u, 0x02u, 0x04u},
                          {8u, 1u, 0u, 0x02u, 0x01u}};
    for (const Case &c : cases) {
        const OS_TCB *ptcb = Tcb(c.prio);
        EXPECT_EQ(ptcb->OSTCBY, c.y) << int(c.prio);
        EXPECT_EQ(ptcb->OSTCBX, c.x) << int(c.prio);
        EXPECT_EQ(ptcb->OSTCBBitY, c.bity) << int(c.prio);
        EXPECT_EQ(ptcb->OSTCBBitX, c.bitx) << int(c.prio);
    }
    // Priority 7 is the last column of row 0, so its mask is 1 << 7 = 0x80.
    ASSERT_EQ(Spawn(7, [] {}), OS_NO_ERR);
    EXPECT_EQ(Tcb(7)->OSTCBY, 0u);
    EXPECT_EQ(Tcb(7)->OSTCBBitX, 0x80u);
}

TEST_F(CoreInitTest, UnMapTableGivesTheLowestSetBit)
{
    EXPECT_EQ(OSUnMapTbl[0], 0u);
    // Starts at 1 because the search below needs a set bit to stop. Entry 12, binary 1100, gives
    // 2.
    for (unsigned i = 1u; i < 256u; i++) {
        unsigned bit = 0u;
        while (((i >> bit) & 1u) == 0u) {
            bit++;
        }
        ASSERT_EQ(OSUnMapTbl[i], bit) << "entry " << i;
    }
}

TEST_F(CoreInitTest, MemClrAndMemCopyWorkBytewiseAndTouchNothingForSizeZero)
{
    INT8U buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    INT8U src[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    OS_MemClr(&buf[1], 0u);
    OS_MemCopy(&buf[1], src, 0u);
    EXPECT_EQ(buf[1], 2u);

    // Clears indexes 1 to 3; the 1 before them and the 5 after them show that neither end is
    // overrun.
    OS_MemClr(&buf[1], 3u);  // odd address
    const INT8U cleared[8] = {1, 0, 0, 0, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buf, cleared, sizeof(buf)), 0);

    OS_MemCopy(&buf[3], src, 2u);
    const INT8U copied[8] = {1, 0, 0, 9, 9, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buf, copied, sizeof(buf)), 0);
}

TEST_F(CoreInitTest, VersionIs283)
{
    EXPECT_EQ(OSVersion(), 283u);
}

}  // namespace
