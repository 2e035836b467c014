// Event control blocks: the wait-list primitives, block names and the string
// routines.

#include <string>

#include "kernel_fixture.h"

namespace {

// Makes a task wait by editing its block and the tables directly, so the wait-list primitives can
// be called from the test body without starting the scheduler.
class EventTest : public KernelTest {
protected:
    // Puts the task at prio on ev's wait list as a semaphore wait would.
    static void Wait(OS_EVENT *ev, INT8U prio, INT16U timeout)
    {
        // A task must already exist at prio, since the block is used without a null check.
        OS_TCB *ptcb = OSTCBPrioTbl[prio];
        ptcb->OSTCBStat |= OS_STAT_SEM;
        ptcb->OSTCBDly      = timeout;
        ptcb->OSTCBEventPtr = ev;
        OSRdyTbl[ptcb->OSTCBY] &= static_cast<INT8U>(~ptcb->OSTCBBitX);
        // The group bit is shared by the whole row and may only go when the row is empty. With 8,
        // 9 and 10 ready, taking out 9 leaves 0x05, so the bit stays.
        if (OSRdyTbl[ptcb->OSTCBY] == 0u) {
            OSRdyGrp &= static_cast<INT8U>(~ptcb->OSTCBBitY);
        }
        ev->OSEventTbl[ptcb->OSTCBY] |= ptcb->OSTCBBitX;
        ev->OSEventGrp |= ptcb->OSTCBBitY;
    }
};

TEST_F(EventTest, TaskRdyReadiesWaitersInPriorityOrderAndHandsOverTheMessage)
{
    // Priority 9 needs no Spawn: the statistics task already holds it and serves as the second
    // waiter.
    ASSERT_EQ(Spawn(3, [] {}), OS_NO_ERR);
    OS_EVENT ev{};
    OS_EventWaitListInit(&ev);
    // The less urgent task is queued first, so a release in order of arrival would return 9
    // instead of 3.
    Wait(&ev, 9, 40);
    Wait(&ev, 3, 0);
    int msg = 0;

    EXPECT_EQ(OS_EventTaskRdy(&ev, &msg, OS_STAT_SEM), 3u);
    // Only priority 9 still waits: row 1, column 1, hence 0x02 in both the group and its row.
    EXPECT_EQ(ev.OSEventGrp, 0x02u);
    EXPECT_EQ(ev.OSEventTbl[0], 0x00u);
    EXPECT_EQ(ev.OSEventTbl[1], 0x02u);
    EXPECT_EQ(Tcb(3)->OSTCBMsg, &msg);
    EXPECT_EQ(Tcb(3)->OSTCBEventPtr, nullptr);
    EXPECT_EQ(Tcb(3)->OSTCBStat, OS_STAT_RDY);
    EXPECT_EQ(Tcb(3)->OSTCBPendTO, OS_FALSE);
    EXPECT_TRUE(IsReady(3));

    EXPECT_EQ(OS_EventTaskRdy(&ev, nullptr, OS_STAT_SEM), 9u);
    EXPECT_EQ(ev.OSEventGrp, 0x00u);
    EXPECT_EQ(ev.OSEventTbl[1], 0x00u);
    EXPECT_EQ(Tcb(9)->OSTCBDly, 0u);  // the time-out is cancelled
    EXPECT_TRUE(IsReady(9));
}

TEST_F(EventTest, SuspendedWaiterLosesItsWaitButStaysOffTheReadyList)
{
    OS_EVENT ev{};
    OS_EventWaitListInit(&ev);
    Wait(&ev, 9, 40);
    // The task is now both waiting and suspended. The release takes away only the bits in the mask
    // it is given, so the suspension remains and keeps the task from becoming ready.
    Tcb(9)->OSTCBStat |= OS_STAT_SUSPEND;
    EXPECT_EQ(OS_EventTaskRdy(&ev, nullptr, OS_STAT_SEM), 9u);
    EXPECT_EQ(Tcb(9)->OSTCBStat, OS_STAT_SUSPEND);
    EXPECT_EQ(Tcb(9)->OSTCBDly, 0u);
    EXPECT_FALSE(IsReady(9));
}

TEST_F(EventTest, TimerSemaphoresCarryTheirNames)
{
    EXPECT_STREQ(reinterpret_cast<char *>(OSTmrSem->OSEventName), "OS-TmrLock");
    EXPECT_STREQ(reinterpret_cast<char *>(OSTmrSemSignal->OSEventName), "OS-TmrSig");
}

TEST_F(EventTest, NameOperationsRefuseAFreeBlock)
{
    OS_EVENT *free_block = OSEventFreeList;
    // The 'x' shows whether a refused get writes to the buffer, and the 0xEE in err whether the
    // status was stored at all.
    INT8U     name[OS_NAME_SIZE] = {'x', 0};
    INT8U     err = 0xEEu;
    EXPECT_EQ(OSEventNameGet(free_block, name, &err), 0u);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
    EXPECT_EQ(name[0], 'x');
    OSEventNameSet(free_block, Str("abc"), &err);
    EXPECT_EQ(err, OS_ERR_EVENT_TYPE);
    EXPECT_STREQ(reinterpret_cast<char *>(free_block->OSEventName), "?");

    // Nor do they take another kind of record for an event block: a flag
    // group or a timer carries its own type byte first.
    for (INT8U type : {OS_EVENT_TYPE_FLAG, OS_TMR_TYPE}) {
        OS_EVENT other{};
        other.OSEventType    = type;
        other.OSEventName[0] = 'o';
        EXPECT_EQ(OSEventNameGet(&other, name, &err), 0u);
        EXPECT_EQ(err, OS_ERR_EVENT_TYPE) << int(type);
        OSEventNameSet(&other, Str("abc"), &err);
        EXPECT_EQ(err, OS_ERR_EVENT_TYPE) << int(type);
        EXPECT_EQ(other.OSEventName[0], 'o');
    }
}

TEST_F(EventTest, StringRoutinesCountCharactersAndLengthSaturates)
{
    INT8U dest[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(OS_StrCopy(dest, Str("")), 0u);
    EXPECT_EQ(dest[0], OS_ASCII_NUL);
    EXPECT_EQ(dest[1], 'x');
    // Three characters and the terminator fill dest exactly; the returned count leaves the
    // terminator out.
    EXPECT_EQ(OS_StrCopy(dest, Str("abc")), 3u);
    EXPECT_STREQ(reinterpret_cast<char *>(dest), "abc");

    struct Case {
        std::size_t length;
        INT8U       measured;
    };
    // The length is an 8-bit value that stops at 255. If it wrapped instead, 256 would measure 0
    // and 300 would measure 44.
    const Case cases[] = {{0u, 0u}, {16u, 16u}, {254u, 254u}, {255u, 255u}, {256u, 255u},
                          {300u, 255u}};
    for (const Case &c : cases) {
        const std::string s(c.length, 'a');
        EXPECT_EQ(OS_StrLen(Str(s.c_str())), c.measured) << c.length;
    }
}

}  // namespace
