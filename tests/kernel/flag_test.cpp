// Event flag groups on the host port: the four wait types with and without
// consumption, posts that ready several waiters at once, time-outs,
// suspended waiters, deletion and the refusals of each service.

#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Shared helpers for the flag tests. Tasks run by priority once Run starts the kernel, record what
// they saw, and the test checks it after one of them calls Stop.
class FlagTest : public KernelTest {
protected:
    // A Spawn body that returns has its task deleted, so a finished task suspends itself instead;
    // its control block then stays in OSTCBPrioTbl for checks after the run.
    static void Park() { (void)OSTaskSuspend(OS_PRIO_SELF); }

    // Gives the group exactly these flags in two posts, since a set alone would keep older bits.
    // The group passes through 0 in between, which could ready a task waiting for clear flags, so
    // call it with no waiters.
    static void SetFlags(OS_FLAG_GRP *pgrp, OS_FLAGS flags)
    {
        INT8U err = 0xFFu;
        (void)OSFlagPost(pgrp, 0xFFFFu, OS_FLAG_CLR, &err);
        (void)OSFlagPost(pgrp, flags, OS_FLAG_SET, &err);
    }

    static int Waiters(const OS_FLAG_GRP *pgrp)
    {
        int n = 0;
        for (const OS_FLAG_NODE *p = static_cast<const OS_FLAG_NODE *>(pgrp->OSFlagWaitList);
             p != nullptr; p = static_cast<const OS_FLAG_NODE *>(p->OSFlagNodeNext)) {
            n++;
        }
        return n;
    }
};

TEST_F(FlagTest, AcceptEvaluatesEachWaitTypeAndConsumesOnlyWhenSatisfied)
{
    struct Case {
        INT8U    wait_type;
        OS_FLAGS wanted, before, result;
        INT8U    err;
        OS_FLAGS after;
    };
    const INT8U C = OS_FLAG_CONSUME;
    // A failed ALL wait still returns the flags that did match: wanting 0x03 set with 0x01 present
    // gives 0x01 and OS_FLAG_ERR_NOT_RDY. Consuming clears the flags of a SET wait, so 0x07 less
    // 0x03 leaves 0x04, but sets those of a CLR wait, so 0x04 becomes 0x07.
    const Case cases[] = {
        {OS_FLAG_WAIT_SET_ALL, 0x03u, 0x03u, 0x03u, OS_NO_ERR, 0x03u},
        {OS_FLAG_WAIT_SET_ALL, 0x03u, 0x01u, 0x01u, OS_FLAG_ERR_NOT_RDY, 0x01u},
        {OS_FLAG_WAIT_SET_ANY, 0x06u, 0x04u, 0x04u, OS_NO_ERR, 0x04u},
        {OS_FLAG_WAIT_SET_ANY, 0x06u, 0x01u, 0x00u, OS_FLAG_ERR_NOT_RDY, 0x01u},
        {OS_FLAG_WAIT_CLR_ALL, 0x03u, 0x04u, 0x03u, OS_NO_ERR, 0x04u},
        {OS_FLAG_WAIT_CLR_ALL, 0x03u, 0x01u, 0x02u, OS_FLAG_ERR_NOT_RDY, 0x01u},
        {OS_FLAG_WAIT_CLR_ANY, 0x03u, 0x01u, 0x02u, OS_NO_ERR, 0x01u},
        {OS_FLAG_WAIT_CLR_ANY, 0x03u, 0x03u, 0x00u, OS_FLAG_ERR_NOT_RDY, 0x03u},
        {static_cast<INT8U>(OS_FLAG_WAIT_SET_ALL | C), 0x03u, 0x07u, 0x03u, OS_NO_ERR, 0x04u},
        {static_cast<INT8U>(OS_FLAG_WAIT_SET_ANY | C), 0x03u, 0x06u, 0x02u, OS_NO_ERR, 0x04u},
        {static_cast<INT8U>(OS_FLAG_WAIT_CLR_ALL | C), 0x03u, 0x04u, 0x03u, OS_NO_ERR, 0x07u},
        {static_cast<INT8U>(OS_FLAG_WAIT_CLR_ANY | C), 0x03u, 0x01u, 0x02u, OS_NO_ERR, 0x03u},
        {static_cast<INT8U>(OS_FLAG_WAIT_SET_ALL | C), 0x03u, 0x01u, 0x01u, OS_FLAG_ERR_NOT_RDY,
         0x01u},
        // No flags wanted: every ALL wait holds, no ANY wait ever does.
        {OS_FLAG_WAIT_SET_ALL, 0x00u, 0x00u, 0x00u, OS_NO_ERR, 0x00u},
        {OS_FLAG_WAIT_CLR_ALL, 0x00u, 0xFFu, 0x00u, OS_NO_ERR, 0xFFu},
        {OS_FLAG_WAIT_SET_ANY, 0x00u, 0xFFu, 0x00u, OS_FLAG_ERR_NOT_RDY, 0xFFu},
        {OS_FLAG_WAIT_CLR_ANY, 0x00u, 0x00u, 0x00u, OS_FLAG_ERR_NOT_RDY, 0x00u},
        {4u, 0x01u, 0x01u, 0x00u, OS_FLAG_ERR_WAIT_TYPE, 0x01u},
        {static_cast<INT8U>(4u | C), 0x01u, 0x01u, 0x00u, OS_FLAG_ERR_WAIT_TYPE, 0x01u},
    };
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0u, &err);
    ASSERT_NE(pgrp, nullptr);
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        // The rows share one group, so each must start from its own flags and not from what the
        // row before left.
        SetFlags(pgrp, c.before);
        err = 0xFFu;
        EXPECT_EQ(OSFlagAccept(pgrp, c.wanted, c.wait_type, &err), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(pgrp->OSFlagFlags, c.after);
    }
}

TEST_F(FlagTest, PendReturnsAtOnceWhenSatisfiedButIsRefusedFromTheWrongContext)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0x05u, &err);
    OS_EVENT    *psem = OSSemCreate(0u);
    // The starting values differ from the expected results, so a call that writes nothing cannot
    // pass.
    struct Outcome {
        OS_FLAGS flags = 0xFFFFu;
        INT8U    err   = 0xFFu;
    };
    Outcome met, locked, isr, bad_type, not_grp;
    OS_FLAGS rdy = 0u;
    Spawn(3u, [&] {
        // Flag 0x01 is already set, so this wait would not block; it is refused all the same
        // because the scheduler is locked.
        OSSchedLock();
        locked.flags = OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ANY, 0u, &locked.err);
        OSSchedUnlock();
        // The task runs unmasked here, so the handler has finished and isr is filled in before the
        // next statement.
        Interrupt([&] { isr.flags = OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ANY, 0u, &isr.err); });
        bad_type.flags = OSFlagPend(pgrp, 0x01u, 7u, 0u, &bad_type.err);
        not_grp.flags  = OSFlagPend(reinterpret_cast<OS_FLAG_GRP *>(psem), 0x01u,
                                    OS_FLAG_WAIT_SET_ANY, 0u, &not_grp.err);
        // The group holds 0x05 and 0x03 is wanted: the match is 0x01, which is returned and
        // consumed, leaving 0x04.
        met.flags = OSFlagPend(pgrp, 0x03u, OS_FLAG_WAIT_SET_ANY | OS_FLAG_CONSUME, 0u, &met.err);
        rdy       = OSFlagPendGetFlagsRdy();
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(locked.err, OS_ERR_PEND_LOCKED);
    EXPECT_EQ(isr.err, OS_ERR_PEND_ISR);
    EXPECT_EQ(bad_type.err, OS_FLAG_ERR_WAIT_TYPE);
    EXPECT_EQ(not_grp.err, OS_ERR_EVENT_TYPE);
    for (const Outcome *o : {&locked, &isr, &bad_type, &not_grp}) {
        EXPECT_EQ(o->flags, 0u);
    }
    EXPECT_EQ(met.err, OS_NO_ERR);
    EXPECT_EQ(met.flags, 0x01u);
    EXPECT_EQ(rdy, 0x01u);
    EXPECT_EQ(pgrp->OSFlagFlags, 0x04u);
}

// Tasks 2, 4 and 6 block in turn before task 7 first runs, so a single post meets three waiters.
// It satisfies 2 and 4 and must leave 6 on the list.
TEST_F(FlagTest, PostReadiesEverySatisfiedWaiterInOnePass)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0u, &err);
    std::vector<std::pair<int, OS_FLAGS>> woken;
    struct Waiter {
        INT8U    prio;
        OS_FLAGS flags;
        INT8U    wait_type;
    };
    const Waiter waiters[] = {{6u, 0x10u, OS_FLAG_WAIT_SET_ANY},
                              {4u, 0x01u, OS_FLAG_WAIT_SET_ANY},
                              {2u, 0x03u, OS_FLAG_WAIT_SET_ALL}};
    for (const Waiter &w : waiters) {
        Spawn(w.prio, [&, w] {
            INT8U    err_pend = 0xFFu;
            OS_FLAGS got      = OSFlagPend(pgrp, w.flags, w.wait_type, 0u, &err_pend);
            EXPECT_EQ(err_pend, OS_NO_ERR);
            // Woken tasks append themselves as they run, so the vector records scheduling order: 2
            // before 4, though the table lists them the other way round.
            woken.emplace_back(w.prio, got);
            Park();
        });
    }
    OS_FLAGS posted = 0u;
    Spawn(7u, [&] {
        // Tasks 2 and 4 outrank the poster and run before the call returns. Neither consumes, so
        // the returned flags are still 0x03.
        posted = OSFlagPost(pgrp, 0x03u, OS_FLAG_SET, &err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    const std::vector<std::pair<int, OS_FLAGS>> expected = {{2, 0x03u}, {4, 0x01u}};
    EXPECT_EQ(woken, expected);
    EXPECT_EQ(posted, 0x03u);
    EXPECT_EQ(err, OS_NO_ERR);
    ASSERT_EQ(Waiters(pgrp), 1);
    EXPECT_EQ(static_cast<OS_FLAG_NODE *>(pgrp->OSFlagWaitList)->OSFlagNodeTCB, OSTCBPrioTbl[6]);
    EXPECT_EQ(OSTCBPrioTbl[2]->OSTCBFlagNode, nullptr);
}

// The post judges both waiters against the flags as posted, and each consumes when it runs again.
// If task 3 took the flag during the post, task 5 would find 0x00 and stay blocked.
TEST_F(FlagTest, TwoConsumersOfOneFlagAreBothReadiedByOnePost)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0u, &err);
    std::vector<std::pair<int, OS_FLAGS>> woken;
    for (INT8U prio : {INT8U{5u}, INT8U{3u}}) {
        // prio is copied because the body runs after this loop iteration has ended.
        Spawn(prio, [&, prio] {
            INT8U    err_pend = 0xFFu;
            OS_FLAGS got =
                OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ANY | OS_FLAG_CONSUME, 0u, &err_pend);
            woken.emplace_back(prio, got);
            Park();
        });
    }
    OS_FLAGS posted = 0xFFFFu;
    Spawn(6u, [&] {
        posted = OSFlagPost(pgrp, 0x01u, OS_FLAG_SET, &err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    const std::vector<std::pair<int, OS_FLAGS>> expected = {{3, 0x01u}, {5, 0x01u}};
    EXPECT_EQ(woken, expected);
    EXPECT_EQ(posted, 0x00u);  // read after both consumed
    EXPECT_EQ(Waiters(pgrp), 0);
}

TEST_F(FlagTest, ConsumptionReadiesNobodyAndASuspendedWaiterKeepsItsPost)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0x01u, &err);
    OS_FLAGS     got_clr = 0xFFFFu, got_set = 0xFFFFu;
    INT8U        err_clr = 0xFFu, err_set = 0xFFu;
    bool         clr_ready_while_suspended = true, clr_off_list = false;
    OS_FLAGS     after_consume = 0u;
    bool         set_still_waits = false;
    Spawn(3u, [&] {
        got_clr = OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_CLR_ALL | OS_FLAG_CONSUME, 0u, &err_clr);
        Park();
    });
    Spawn(6u, [&] {
        // A failed ASSERT leaves only this lambda; Stop is then skipped and Run cannot return
        // host::kStopped.
        ASSERT_EQ(OSTaskSuspend(3u), OS_NO_ERR);
        (void)OSFlagPost(pgrp, 0x01u, OS_FLAG_CLR, &err);
        // The clearing post meets the condition and takes the node off the list, while the
        // suspension keeps task 3 out of the ready table.
        clr_off_list              = (Waiters(pgrp) == 0);
        clr_ready_while_suspended = IsReady(3u);
        // Task 4 outranks this one, so it runs and blocks, 0x01 being clear, before Spawn returns.
        Spawn(4u, [&] {
            got_set = OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ANY, 0u, &err_set);
            Park();
        });
        ASSERT_EQ(OSTaskResume(3u), OS_NO_ERR);  // consumes: sets 0x01 again
        after_consume   = pgrp->OSFlagFlags;
        // Task 4's condition now holds, yet the consumption did not look at the wait list. The
        // post that follows sets no flag but evaluates the list again, which is what readies task
        // 4.
        set_still_waits = (Waiters(pgrp) == 1) && !IsReady(4u);
        (void)OSFlagPost(pgrp, 0x00u, OS_FLAG_SET, &err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_TRUE(clr_off_list);
    EXPECT_FALSE(clr_ready_while_suspended);
    EXPECT_EQ(err_clr, OS_NO_ERR);
    EXPECT_EQ(got_clr, 0x01u);
    EXPECT_EQ(after_consume, 0x01u);
    EXPECT_TRUE(set_still_waits);
    EXPECT_EQ(err_set, OS_NO_ERR);
    EXPECT_EQ(got_set, 0x01u);
}

TEST_F(FlagTest, TimedOutWaitUnlinksItsNodeAndKeepsTheFlagsReadyOfBefore)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0x02u, &err);
    struct Outcome {
        OS_FLAGS flags   = 0xFFFFu;
        INT8U    err     = 0xFFu;
        OS_FLAGS rdy     = 0u;
        INT32U   elapsed = 0u;
    };
    Outcome ticked, resumed;
    INT8U   resume = 0xFFu;
    Spawn(3u, [&] {
        (void)OSFlagPend(pgrp, 0x02u, OS_FLAG_WAIT_SET_ANY, 0u, &err);  // FlagsRdy = 0x02
        const INT32U t0 = OSTimeGet();
        // Wants no flag with an ANY wait: no post can ever satisfy it.
        ticked.flags   = OSFlagPend(pgrp, 0x00u, OS_FLAG_WAIT_SET_ANY, 4u, &ticked.err);
        ticked.elapsed = OSTimeGet() - t0;
        ticked.rdy     = OSFlagPendGetFlagsRdy();
        Park();
    });
    Spawn(4u, [&] {
        resumed.flags = OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ALL, 1000u, &resumed.err);
        resumed.rdy   = OSFlagPendGetFlagsRdy();
        Park();
    });
    Spawn(6u, [&] {
        // Ends task 4's wait early as a time-out. Task 4 has the higher priority and runs at once,
        // so it is off the list before the post that follows.
        resume = OSTimeDlyResume(4u);
        (void)OSFlagPost(pgrp, 0xFF00u, OS_FLAG_SET, &err);
        // Longer than the 4 ticks of task 3's wait, so that it expires before the run stops.
        OSTimeDly(10u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(resume, OS_NO_ERR);
    EXPECT_EQ(resumed.err, OS_TIMEOUT);
    EXPECT_EQ(resumed.flags, 0u);
    EXPECT_EQ(ticked.err, OS_TIMEOUT);
    EXPECT_EQ(ticked.flags, 0u);
    EXPECT_EQ(ticked.elapsed, 4u);
    EXPECT_EQ(ticked.rdy, 0x02u);
    EXPECT_EQ(Waiters(pgrp), 0);
    for (INT8U prio : {INT8U{3u}, INT8U{4u}}) {
        EXPECT_EQ(OSTCBPrioTbl[prio]->OSTCBFlagNode, nullptr);
        EXPECT_EQ(OSTCBPrioTbl[prio]->OSTCBStat, OS_STAT_SUSPEND);  // parked, nothing else
    }
}

TEST_F(FlagTest, PostBeforeATimedOutWaiterRunsTurnsTheTimeOutIntoSuccess)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0u, &err);
    OS_FLAGS     got  = 0xFFFFu;
    INT8U        err_pend = 0xFFu;
    bool         timed_out_on_list = false;
    Spawn(4u, [&] {
        // 1000 ticks is far beyond the one tick this test takes, so the time-out can only come
        // from OSTimeDlyResume.
        got = OSFlagPend(pgrp, 0x03u, OS_FLAG_WAIT_SET_ANY, 1000u, &err_pend);
        Stop();
    });
    Spawn(3u, [&] {
        OSTimeDly(1u);  // the waiter blocks meanwhile
        // Ends the wait as a time-out; the waiter is ready but cannot run
        // before us, so its node is still on the list when we post.
        EXPECT_EQ(OSTimeDlyResume(4u), OS_NO_ERR);
        timed_out_on_list = (Waiters(pgrp) == 1) && (OSTCBPrioTbl[4]->OSTCBPendTO == OS_TRUE);
        (void)OSFlagPost(pgrp, 0x02u, OS_FLAG_SET, &err);
        // Task 4 can run once this task is suspended; it then reports the matched flag 0x02 and no
        // time-out.
        Park();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_TRUE(timed_out_on_list);
    EXPECT_EQ(err_pend, OS_NO_ERR);
    EXPECT_EQ(got, 0x02u);
    EXPECT_EQ(Waiters(pgrp), 0);
    EXPECT_EQ(OSTCBPrioTbl[4]->OSTCBFlagNode, nullptr);
}

TEST_F(FlagTest, DeletedGroupFailsTheTypeCheckOfEveryService)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0x0Fu, &err);
    ASSERT_EQ(OSFlagDel(pgrp, OS_DEL_NO_PEND, &err), nullptr);
    INT8U name[OS_NAME_SIZE] = "old";
    // Wraps each service so that one loop can check them; those that return no flags give 0 to fit
    // the common signature. They share err by reference, so it is reset before each call.
    const std::vector<std::pair<const char *, std::function<OS_FLAGS()>>> services = {
        {"OSFlagAccept", [&] { return OSFlagAccept(pgrp, 0x01u, OS_FLAG_WAIT_CLR_ANY, &err); }},
        {"OSFlagPost", [&] { return OSFlagPost(pgrp, 0x01u, OS_FLAG_SET, &err); }},
        {"OSFlagQuery", [&] { return OSFlagQuery(pgrp, &err); }},
        {"OSFlagNameGet", [&] { return OSFlagNameGet(pgrp, name, &err); }},
        {"OSFlagNameSet", [&] { OSFlagNameSet(pgrp, name, &err); return OS_FLAGS{0u}; }},
        {"OSFlagDel", [&] {
             EXPECT_EQ(OSFlagDel(pgrp, OS_DEL_ALWAYS, &err), pgrp);
             return OS_FLAGS{0u};
         }},
    };
    for (const auto &[service, call] : services) {
        err = 0xFFu;
        EXPECT_EQ(call(), 0u) << service;
        EXPECT_EQ(err, OS_ERR_EVENT_TYPE) << service;
    }
    // The services that refuse interrupt level check it before the type.
    INT8U err_del = 0xFFu, err_pend = 0xFFu;
    // The kernel has not been started, and an interrupt raised then is taken at once, so both
    // errors are set when Interrupt returns.
    Interrupt([&] {
        (void)OSFlagDel(pgrp, OS_DEL_ALWAYS, &err_del);
        (void)OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ANY, 0u, &err_pend);
    });
    EXPECT_EQ(err_del, OS_ERR_DEL_ISR);
    EXPECT_EQ(err_pend, OS_ERR_PEND_ISR);
    // The delete reduced 0x0F to 0 and the refused post did not set 0x01 again. The names likewise
    // show that neither refused name call copied anything.
    EXPECT_EQ(pgrp->OSFlagFlags, 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(name), "old");
    EXPECT_STREQ(reinterpret_cast<const char *>(pgrp->OSFlagName), "?");
}

TEST_F(FlagTest, PostWithAnUnknownOptionChangesNothingAndReadiesNobody)
{
    INT8U        err  = 0xFFu;
    OS_FLAG_GRP *pgrp = OSFlagCreate(0x00u, &err);
    OS_FLAGS     result = 0xFFFFu;
    Spawn(3u, [&] {
        INT8U err_pend = 0xFFu;
        (void)OSFlagPend(pgrp, 0x01u, OS_FLAG_WAIT_SET_ANY, 0u, &err_pend);
        // A task that is not readied does not return from OSFlagPend, so arriving here is itself
        // the failure.
        ADD_FAILURE() << "the waiter was readied";
        Park();
    });
    Spawn(5u, [&] {
        // Option 2 is neither OS_FLAG_CLR nor OS_FLAG_SET; had it been taken as a set, the waiter
        // for 0x01 would have preempted this task.
        result = OSFlagPost(pgrp, 0x01u, 2u, &err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(err, OS_FLAG_INVALID_OPT);
    EXPECT_EQ(pgrp->OSFlagFlags, 0x00u);
    EXPECT_EQ(Waiters(pgrp), 1);
}

TEST_F(FlagTest, CreateFailsAtInterruptLevelAndWhenThePoolIsEmpty)
{
    INT8U        err      = 0xFFu;
    OS_FLAG_GRP *from_isr = reinterpret_cast<OS_FLAG_GRP *>(1);
    Interrupt([&] { from_isr = OSFlagCreate(0u, &err); });
    EXPECT_EQ(from_isr, nullptr);
    EXPECT_EQ(err, OS_ERR_CREATE_ISR);

    // The create refused at interrupt level took no group: all OS_N_FLAG_GRPS are still available.
    // Using i as the initial flags lets the query confirm that each group got its own value.
    for (INT8U i = 0u; i < OS_N_FLAG_GRPS; i++) {
        OS_FLAG_GRP *pgrp = OSFlagCreate(i, &err);
        ASSERT_NE(pgrp, nullptr);
        EXPECT_EQ(OSFlagQuery(pgrp, &err), i);
    }
    EXPECT_EQ(OSFlagCreate(0u, &err), nullptr);
    EXPECT_EQ(err, OS_FLAG_GRP_DEPLETED);
}

}  // namespace
