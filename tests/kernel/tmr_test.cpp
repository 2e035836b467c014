// Software timers on the host port: the timer task signalled every 100 ticks,
// the wheel, one-shot and periodic timers, callbacks, stop options, the pool,
// and the refusals of services that could not take the timer lock.

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Drives the kernel's software timers through their public services and checks what their
// callbacks, status codes and wheel entries show. Callbacks append to the shared g_expiries, which
// the fixture empties before each test. A test that needs time to pass spawns a task, which sleeps
// to chosen ticks and calls Stop; the checks after Run then read what was recorded. Tests that
// need no passing time call the services straight from the test body, where the timer clock stands
// still.
struct Expiry {
    void  *ptmr;
    void  *arg;
    INT32U tmr_time;
    INT8U  state;
};

// In order of the calls, so an index is also a position in the expiry order.
std::vector<Expiry> g_expiries;

// Samples the timer clock and the state during the call, since both can change afterwards. It
// reads OSTmrState directly because OSTmrStateGet is refused inside a callback.
void Record(void *ptmr, void *parg)
{
    g_expiries.push_back({ptmr, parg, OSTmrTime, static_cast<OS_TMR *>(ptmr)->OSTmrState});
}

// Turns a small number into a distinguishable callback argument; the pointer is only compared or
// converted back, never dereferenced.
void *Arg(std::uintptr_t n) { return reinterpret_cast<void *>(n); }

class TmrTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The vector has namespace scope, so without this the records of an earlier test in the
        // same process would be counted here.
        g_expiries.clear();
    }

    static void Park() { (void)OSTaskSuspend(OS_PRIO_SELF); }

    // Sleeps until OSTime reaches t.
    static void DlyUntil(INT32U t)
    {
        const INT32U now = OSTimeGet();
        // A time already reached returns at once, and the unsigned subtraction below cannot wrap.
        // The cast limits one sleep to 65535 ticks; from tick 99, a target of 101 sleeps 2.
        if (t > now) {
            OSTimeDly(static_cast<INT16U>(t - now));
        }
    }

    static OS_TMR *Create(INT32U dly, INT32U period, INT8U opt, void *arg = nullptr,
                          OS_TMR_CALLBACK callback = &Record)
    {
        // Seeded with a value that is not OS_NO_ERR, so a service that forgets to report its
        // status fails the check.
        INT8U   err  = 0xFFu;
        OS_TMR *ptmr = OSTmrCreate(dly, period, opt, callback, arg, nullptr, &err);
        EXPECT_EQ(err, OS_NO_ERR);
        return ptmr;
    }

    static void Start(OS_TMR *ptmr)
    {
        INT8U err = 0xFFu;
        EXPECT_EQ(OSTmrStart(ptmr, &err), OS_TRUE);
        EXPECT_EQ(err, OS_NO_ERR);
    }

    // Expects success, so it does not suit a deleted timer, for which OSTmrRemainGet reports
    // OS_ERR_TMR_INACTIVE.
    static INT32U Remain(OS_TMR *ptmr)
    {
        INT8U        err    = 0xFFu;
        const INT32U remain = OSTmrRemainGet(ptmr, &err);
        EXPECT_EQ(err, OS_NO_ERR);
        return remain;
    }

    // Leaves the status unchecked, unlike Remain; callers compare the returned state instead.
    static INT8U State(OS_TMR *ptmr)
    {
        INT8U err = 0xFFu;
        return OSTmrStateGet(ptmr, &err);
    }

    // The six services that take a timer, each reporting its status; each
    // also checks the result that goes with a refusal.
    static std::vector<std::pair<const char *, std::function<INT8U(OS_TMR *)>>> Services()
    {
        // The calls run in this order on one timer, deletion first, so a later entry sees the
        // timer intact only if the earlier ones were refused.
        return {
            {"OSTmrDel",
             [](OS_TMR *p) {
                 INT8U e = 0xFFu;
                 EXPECT_EQ(OSTmrDel(p, &e), OS_FALSE);
                 return e;
             }},
            {"OSTmrStart",
             [](OS_TMR *p) {
                 INT8U e = 0xFFu;
                 EXPECT_EQ(OSTmrStart(p, &e), OS_FALSE);
                 return e;
             }},
            {"OSTmrStop",
             [](OS_TMR *p) {
                 INT8U e = 0xFFu;
                 EXPECT_EQ(OSTmrStop(p, OS_TMR_OPT_CALLBACK, nullptr, &e), OS_FALSE);
                 return e;
             }},
            {"OSTmrNameGet",
             [](OS_TMR *p) {
                 // The buffer starts as "x" to show that a refused call leaves it untouched.
                 INT8U e = 0xFFu, name[OS_NAME_SIZE] = "x";
                 EXPECT_EQ(OSTmrNameGet(p, name, &e), 0u);
                 EXPECT_STREQ(reinterpret_cast<char *>(name), "x");
                 return e;
             }},
            {"OSTmrRemainGet",
             [](OS_TMR *p) {
                 INT8U e = 0xFFu;
                 EXPECT_EQ(OSTmrRemainGet(p, &e), 0u);
                 return e;
             }},
            {"OSTmrStateGet",
             [](OS_TMR *p) {
                 // The state itself is not checked, because this service succeeds on a deleted
                 // timer where the others refuse.
                 INT8U e = 0xFFu;
                 (void)OSTmrStateGet(p, &e);
                 return e;
             }},
        };
    }
};

TEST_F(TmrTest, TimerTaskAdvancesTheTimerClockOncePerHundredTicks)
{
    std::vector<INT32U> seen;
    Spawn(3u, [&] {
        // Samples lie a tick to either side of a hundred, so the result does not depend on which
        // task runs first on the boundary tick.
        for (INT32U t : {99u, 101u, 199u, 201u, 1001u}) {
            DlyUntil(t);
            seen.push_back(OSTmrTime);
        }
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(seen, (std::vector<INT32U>{0u, 1u, 1u, 2u, 10u}));
}

TEST_F(TmrTest, OneShotExpiresInItsNthPassWithItsArgumentAndCompletes)
{
    OS_TMR *ptmr = Create(3u, 0u, OS_TMR_OPT_ONE_SHOT, Arg(7));
    std::vector<INT32U> remain;
    Spawn(3u, [&] {
        Start(ptmr);
        // Started at clock 0 with a delay of 3, the timer has seen 0, 1 and 2 passes at these
        // ticks, which leaves 3, 2 and 1.
        for (INT32U t : {50u, 150u, 250u}) {
            DlyUntil(t);
            remain.push_back(Remain(ptmr));
        }
        // The third pass comes at tick 300, so nothing may have expired one tick earlier.
        DlyUntil(299u);
        EXPECT_TRUE(g_expiries.empty());
        // Seven more passes go by, in which a one-shot must not expire again.
        DlyUntil(1000u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(remain, (std::vector<INT32U>{3u, 2u, 1u}));
    ASSERT_EQ(g_expiries.size(), 1u);
    EXPECT_EQ(g_expiries[0].ptmr, ptmr);
    EXPECT_EQ(g_expiries[0].arg, Arg(7));
    EXPECT_EQ(g_expiries[0].tmr_time, 3u);
    EXPECT_EQ(g_expiries[0].state, OS_TMR_STATE_RUNNING);  // the callback runs before unlinking
    EXPECT_EQ(State(ptmr), OS_TMR_STATE_COMPLETED);
    EXPECT_EQ(Remain(ptmr), 0u);
    EXPECT_EQ(OSTmrWheelTbl[3].OSTmrEntries, 0u);
}

TEST_F(TmrTest, PeriodicTimersReLinkEveryPeriodAlsoOntoTheSpokeBeingWalked)
{
    OS_TMR *pshort = Create(2u, 3u, OS_TMR_OPT_PERIODIC, Arg(1));
    // A period of a whole turn of the wheel re-links onto the spoke in hand.
    OS_TMR *pturn = Create(0u, OS_N_TMR_SPOKES, OS_TMR_OPT_PERIODIC, Arg(2));
    INT32U  remain_after_relink = 0u;
    Spawn(3u, [&] {
        Start(pshort);
        Start(pturn);
        DlyUntil(201u);
        // Two passes are done: pshort expired at clock 2 and was linked again for 2 + 3 = 5, so 3
        // remain.
        remain_after_relink = Remain(pshort);
        // Ends after pass 33, just past the second turn of the wheel; the next expiries would be
        // at 35 and 48.
        DlyUntil(3350u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    std::vector<INT32U> short_times, turn_times;
    // Both timers are due at clock 32, so splitting the records by argument keeps their order in
    // that pass out of the result.
    for (const Expiry &e : g_expiries) {
        (e.arg == Arg(1) ? short_times : turn_times).push_back(e.tmr_time);
    }
    EXPECT_EQ(short_times,
              (std::vector<INT32U>{2u, 5u, 8u, 11u, 14u, 17u, 20u, 23u, 26u, 29u, 32u}));
    // With a delay of 0 the first interval is the period, so pturn first expires at 16 and not at
    // once.
    EXPECT_EQ(turn_times, (std::vector<INT32U>{16u, 32u}));
    EXPECT_EQ(remain_after_relink, 3u);
    EXPECT_EQ(State(pshort), OS_TMR_STATE_RUNNING);
}

TEST_F(TmrTest, TimersDueTogetherExpireNewestFirstAndANullCallbackStillCompletes)
{
    OS_TMR *pfirst  = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT, Arg(1));
    OS_TMR *psilent = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr);
    OS_TMR *plast   = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT, Arg(3));
    Spawn(3u, [&] {
        Start(pfirst);
        Start(psilent);
        Start(plast);
        // Late enough for the pass at tick 100 and too early for the one at 200.
        DlyUntil(150u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    // Three timers expire but psilent has no callback, so it leaves no record and only its state
    // shows that it completed.
    ASSERT_EQ(g_expiries.size(), 2u);
    EXPECT_EQ(g_expiries[0].ptmr, plast);
    EXPECT_EQ(g_expiries[1].ptmr, pfirst);
    EXPECT_EQ(State(psilent), OS_TMR_STATE_COMPLETED);
    EXPECT_EQ(OSTmrWheelTbl[1].OSTmrFirst, nullptr);
}

TEST_F(TmrTest, PendingTimerTicksAreEachServedByTheirOwnPass)
{
    OS_TMR *ptmr = Create(2u, 0u, OS_TMR_OPT_ONE_SHOT);
    INT16U  pending = 0u;
    Spawn(3u, [&] {
        Start(ptmr);
        // The ticks pass inside this task without it giving up the CPU, so the signals for 100,
        // 200 and 300 pile up in the semaphore.
        host::Ticks(350u);  // the timer task cannot run meanwhile
        pending = OSTmrSemSignal->OSEventCnt;
        // Sleeping lets the timer task work off the backlog.
        OSTimeDly(1u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(OSTmrTime, 3u);
    ASSERT_EQ(g_expiries.size(), 1u);
    // Were the clock moved by 3 in a single pass, a timer due at 2 would be missed or seen at 3;
    // one step per signal hits it exactly.
    EXPECT_EQ(g_expiries[0].tmr_time, 2u);
}

TEST_F(TmrTest, MatchPastTheTopOfTheTimerClockWraps)
{
    // Must be set before Start, which computes the match from the current clock: 0xFFFFFFFE + 4
    // wraps to 2.
    OSTmrTime    = 0xFFFFFFFEu;
    OS_TMR *ptmr = Create(4u, 0u, OS_TMR_OPT_ONE_SHOT);
    Start(ptmr);
    EXPECT_EQ(ptmr->OSTmrMatch, 2u);
    // The unsigned difference 2 - 0xFFFFFFFE wraps back to 4, so the remaining time stays right
    // across the top.
    EXPECT_EQ(Remain(ptmr), 4u);
    Spawn(3u, [&] {
        // Four passes take the clock through 0xFFFFFFFF, 0 and 1 to the match at 2.
        DlyUntil(450u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    ASSERT_EQ(g_expiries.size(), 1u);
    EXPECT_EQ(g_expiries[0].tmr_time, 2u);
}

TEST_F(TmrTest, RemainingTimeOfAStoppedTimerIsTheFirstIntervalOfAStart)
{
    struct Case {
        INT8U  opt;
        INT32U dly, period, remain;
    };
    const Case cases[] = {
        {OS_TMR_OPT_ONE_SHOT, 5u, 9u, 5u},
        {OS_TMR_OPT_ONE_SHOT, 0u, 4u, 0u},  // reports OSTmrDly even when 0
        {OS_TMR_OPT_PERIODIC, 5u, 9u, 5u},
        {OS_TMR_OPT_PERIODIC, 0u, 4u, 4u},
        {7u, 0u, 4u, 4u},                   // runs as a one-shot of OSTmrPeriod
        {7u, 6u, 4u, 6u},
    };
    for (const Case &c : cases) {
        OS_TMR *ptmr = Create(c.dly, c.period, c.opt);
        EXPECT_EQ(Remain(ptmr), c.remain) << "opt " << int(c.opt) << " dly " << c.dly;
        Start(ptmr);
        // Once started, the option no longer matters: a nonzero delay comes first, otherwise the
        // period. The one-shot with delay 0 and period 4 thus goes from reporting 0 to 4.
        EXPECT_EQ(Remain(ptmr), (c.dly != 0u) ? c.dly : c.period);
        INT8U err = 0xFFu;
        // Gives the timer back, so the cases neither use up the pool nor leave entries on the
        // wheel.
        ASSERT_EQ(OSTmrDel(ptmr, &err), OS_TRUE);
    }
}

TEST_F(TmrTest, RestartPutsTheFullFirstIntervalBack)
{
    OS_TMR *ptmr   = Create(5u, 0u, OS_TMR_OPT_ONE_SHOT);
    INT32U  before = 0u, after = 0u;
    Spawn(3u, [&] {
        Start(ptmr);
        DlyUntil(250u);
        before = Remain(ptmr);
        // Starting a running timer must take it off its old spoke first. At clock 2 the match
        // moves from 5 to 2 + 5 = 7, and the entry from spoke 5 to spoke 7.
        Start(ptmr);
        after = Remain(ptmr);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(before, 3u);
    EXPECT_EQ(after, 5u);
    EXPECT_EQ(ptmr->OSTmrMatch, 7u);
    EXPECT_EQ(OSTmrWheelTbl[5].OSTmrEntries, 0u);
    EXPECT_EQ(OSTmrWheelTbl[7].OSTmrEntries, 1u);
}

TEST_F(TmrTest, StopHonoursItsCallbackOptionsOnARunningTimer)
{
    struct Case {
        const char     *name;
        OS_TMR_CALLBACK callback;
        INT8U           opt;
        BOOLEAN         result;
        INT8U           err;
        std::vector<std::uintptr_t> args;  // arguments the callback received
    };
    // OS_TMR_OPT_CALLBACK hands over the argument given at creation (1), OS_TMR_OPT_CALLBACK_ARG
    // the one given to OSTmrStop (2).
    const Case cases[] = {
        {"none", &Record, OS_TMR_OPT_NONE, OS_TRUE, OS_NO_ERR, {}},
        {"callback", &Record, OS_TMR_OPT_CALLBACK, OS_TRUE, OS_NO_ERR, {1u}},
        {"callback arg", &Record, OS_TMR_OPT_CALLBACK_ARG, OS_TRUE, OS_NO_ERR, {2u}},
        {"no callback", nullptr, OS_TMR_OPT_CALLBACK, OS_FALSE, OS_ERR_TMR_NO_CALLBACK, {}},
        {"unknown opt", &Record, 9u, OS_FALSE, OS_ERR_TMR_INVALID_OPT, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_expiries.clear();
        OS_TMR *ptmr = Create(5u, 5u, OS_TMR_OPT_PERIODIC, Arg(1), c.callback);
        Start(ptmr);
        INT8U err = 0xFFu;
        EXPECT_EQ(OSTmrStop(ptmr, c.opt, Arg(2), &err), c.result);
        EXPECT_EQ(err, c.err);
        std::vector<std::uintptr_t> args;
        for (const Expiry &e : g_expiries) {
            args.push_back(reinterpret_cast<std::uintptr_t>(e.arg));
            EXPECT_EQ(e.state, OS_TMR_STATE_STOPPED);  // off the wheel before the call
        }
        EXPECT_EQ(args, c.args);
        // Holds for the refused rows too: OS_FALSE there concerns the callback or the option,
        // while the timer has still been stopped and unlinked.
        EXPECT_EQ(State(ptmr), OS_TMR_STATE_STOPPED);
        EXPECT_EQ(OSTmrWheelTbl[5].OSTmrEntries, 0u);

        // Stopping again reports it, whatever the option, and calls nothing.
        g_expiries.clear();
        // A repeated stop returns OS_TRUE yet sets an error code, so a caller has to look at both.
        EXPECT_EQ(OSTmrStop(ptmr, OS_TMR_OPT_CALLBACK, nullptr, &err), OS_TRUE);
        EXPECT_EQ(err, OS_ERR_TMR_STOPPED);
        EXPECT_TRUE(g_expiries.empty());
        Start(ptmr);
        ASSERT_EQ(OSTmrDel(ptmr, &err), OS_TRUE);
    }
}

TEST_F(TmrTest, PoolRunsDryAndTheLastDeletedTimerIsHandedOutNext)
{
    std::vector<OS_TMR *> timers;
    for (INT16U i = 0u; i < OS_N_TMRS; i++) {
        timers.push_back(Create(1u, 0u, OS_TMR_OPT_ONE_SHOT));
        // Ends the test here if the pool runs short, before a null pointer is used further down.
        ASSERT_NE(timers.back(), nullptr);
    }
    EXPECT_EQ(OSTmrFree, 0u);
    EXPECT_EQ(OSTmrUsed, OS_N_TMRS);
    INT8U err = 0xFFu;
    EXPECT_EQ(OSTmrCreate(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, OS_ERR_TMR_NON_AVAIL);

    // Linked on spoke 1, so the deletion has to unlink it before the entry goes back to the pool.
    // The index needs a pool of at least six timers.
    Start(timers[5]);
    ASSERT_EQ(OSTmrDel(timers[5], &err), OS_TRUE);  // deleted while running
    EXPECT_EQ(OSTmrWheelTbl[1].OSTmrEntries, 0u);
    EXPECT_EQ(OSTmrFree, 1u);
    EXPECT_EQ(Create(2u, 0u, OS_TMR_OPT_ONE_SHOT), timers[5]);
}

TEST_F(TmrTest, DeletedTimerIsInactiveToEveryServiceButStateGet)
{
    OS_TMR *ptmr = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT);
    INT8U   err  = 0xFFu;
    ASSERT_EQ(OSTmrDel(ptmr, &err), OS_TRUE);
    for (const auto &[service, call] : Services()) {
        const INT8U expected =
            (std::strcmp(service, "OSTmrStateGet") == 0) ? OS_NO_ERR : OS_ERR_TMR_INACTIVE;
        EXPECT_EQ(call(ptmr), expected) << service;
    }
    EXPECT_EQ(State(ptmr), OS_TMR_STATE_UNUSED);
    // Deletion keeps the type mark, which is why the services get past their type check and answer
    // OS_ERR_TMR_INACTIVE rather than OS_ERR_TMR_INVALID_TYPE.
    EXPECT_EQ(ptmr->OSTmrType, OS_TMR_TYPE);
}

TEST_F(TmrTest, AnObjectThatIsNotATimerIsRefusedFirstEvenAtInterruptLevel)
{
    OS_EVENT *psem = OSSemCreate(1u);
    OS_TMR   *ptmr = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT);
    std::vector<INT8U> not_timer, not_timer_isr, isr;
    for (const auto &[service, call] : Services()) {
        not_timer.push_back(call(reinterpret_cast<OS_TMR *>(psem)));
    }
    Interrupt([&] {
        for (const auto &[service, call] : Services()) {
            // The semaphore breaks both rules at once, so the code that comes back tells which
            // check is made first.
            not_timer_isr.push_back(call(reinterpret_cast<OS_TMR *>(psem)));
            isr.push_back(call(ptmr));
        }
        INT8U err = 0xFFu;
        EXPECT_EQ(OSTmrCreate(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr, nullptr, &err),
                  nullptr);
        isr.push_back(err);
    });
    EXPECT_EQ(not_timer, std::vector<INT8U>(6u, OS_ERR_TMR_INVALID_TYPE));
    EXPECT_EQ(not_timer_isr, std::vector<INT8U>(6u, OS_ERR_TMR_INVALID_TYPE));
    // Six services plus OSTmrCreate, which takes no timer and so can only object to the interrupt
    // level.
    EXPECT_EQ(isr, std::vector<INT8U>(7u, OS_ERR_TMR_ISR));
    // The semaphore's count, the timer's state and the number in use show that the refused calls
    // changed nothing.
    EXPECT_EQ(psem->OSEventCnt, 1u);
    EXPECT_EQ(State(ptmr), OS_TMR_STATE_STOPPED);
    EXPECT_EQ(OSTmrUsed, 1u);
}

TEST_F(TmrTest, NameOfFifteenCharactersFitsAndALongerOneLeavesAUsableTimerNamedHash)
{
    // Fifteen characters and the terminator fill the 16 bytes a name may take; the next string
    // needs 17.
    INT8U   fits[]     = "fifteen-chars-x";
    INT8U   too_long[] = "sixteen-chars-xx";
    INT8U   got[OS_NAME_SIZE] = {};
    INT8U   err        = 0xFFu;
    OS_TMR *punnamed   = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT);
    EXPECT_EQ(OSTmrNameGet(punnamed, got, &err), 1u);
    EXPECT_STREQ(reinterpret_cast<char *>(got), "?");

    OS_TMR *pnamed = OSTmrCreate(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr, fits, &err);
    EXPECT_EQ(err, OS_NO_ERR);
    EXPECT_EQ(OSTmrNameGet(pnamed, got, &err), 15u);
    EXPECT_STREQ(reinterpret_cast<char *>(got), "fifteen-chars-x");

    // Here a timer comes back together with an error code, so an error alone does not mean that
    // nothing was allocated.
    OS_TMR *plong = OSTmrCreate(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr, too_long, &err);
    ASSERT_NE(plong, nullptr);
    EXPECT_EQ(err, OS_ERR_TMR_NAME_TOO_LONG);
    EXPECT_EQ(OSTmrNameGet(plong, got, &err), 1u);
    EXPECT_STREQ(reinterpret_cast<char *>(got), "#");
    EXPECT_EQ(State(plong), OS_TMR_STATE_STOPPED);
    Start(plong);
}

TEST_F(TmrTest, ServicesRefuseToWaitForTheTimerLockWithTheSchedulerLocked)
{
    OS_TMR *ptmr = Create(4u, 0u, OS_TMR_OPT_ONE_SHOT, Arg(1));
    Start(ptmr);
    std::vector<INT8U> codes;
    Spawn(3u, [&] {
        // The timer lock is free at this point; the services refuse because they might have to
        // wait, not because they would.
        OSSchedLock();
        for (const auto &[service, call] : Services()) {
            codes.push_back(call(ptmr));
        }
        INT8U err = 0xFFu;
        EXPECT_EQ(OSTmrCreate(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr, nullptr, &err),
                  nullptr);
        codes.push_back(err);
        OSSchedUnlock();
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    EXPECT_EQ(codes, std::vector<INT8U>(7u, OS_ERR_PEND_LOCKED));
    EXPECT_EQ(State(ptmr), OS_TMR_STATE_RUNNING);
    EXPECT_EQ(ptmr->OSTmrMatch, 4u);
    EXPECT_EQ(OSTmrUsed, 1u);
    // A count of 1 means the lock is free: no refused call took it or gave it back once too often.
    EXPECT_EQ(OSTmrSem->OSEventCnt, 1u);
}

// What a callback saw when it called the timer services.
struct Reentry {
    // A timer that takes no part in the callback, used as the target of OSTmrStart.
    OS_TMR            *other = nullptr;
    std::vector<INT8U> codes;
};

// Callback that tries to start another timer, query and delete its own, and create a new one,
// noting each status in that order. The argument given at creation must point to a Reentry that
// outlives the run.
void CallServices(void *ptmr, void *parg)
{
    Reentry *r   = static_cast<Reentry *>(parg);
    INT8U    err = 0xFFu;
    (void)OSTmrStart(r->other, &err);
    r->codes.push_back(err);
    (void)OSTmrStateGet(static_cast<OS_TMR *>(ptmr), &err);
    r->codes.push_back(err);
    (void)OSTmrDel(static_cast<OS_TMR *>(ptmr), &err);
    r->codes.push_back(err);
    (void)OSTmrCreate(1u, 0u, OS_TMR_OPT_ONE_SHOT, nullptr, nullptr, nullptr, &err);
    r->codes.push_back(err);
}

TEST_F(TmrTest, ServicesCalledFromACallbackAreRefusedWithoutDeadlock)
{
    Reentry from_expiry, from_stop;
    from_expiry.other = Create(9u, 0u, OS_TMR_OPT_ONE_SHOT);
    from_stop.other   = from_expiry.other;
    OS_TMR *pexpiring = Create(1u, 0u, OS_TMR_OPT_ONE_SHOT, &from_expiry, &CallServices);
    OS_TMR *pstopped  = Create(5u, 0u, OS_TMR_OPT_ONE_SHOT, &from_stop, &CallServices);
    OS_TMR *plater    = Create(2u, 0u, OS_TMR_OPT_ONE_SHOT);
    Spawn(3u, [&] {
        Start(pexpiring);
        Start(plater);
        Start(pstopped);
        INT8U err = 0xFFu;
        // The callback runs inside this call, in the spawned task. The option passes on the
        // argument from creation, so CallServices receives &from_stop and not the nullptr given
        // here.
        EXPECT_EQ(OSTmrStop(pstopped, OS_TMR_OPT_CALLBACK, nullptr, &err), OS_TRUE);
        EXPECT_EQ(err, OS_NO_ERR);
        DlyUntil(250u);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    // The same code as under a locked scheduler: the callback runs while the lock is held, so
    // waiting for it there could never end.
    const std::vector<INT8U> refused(4u, OS_ERR_PEND_LOCKED);
    EXPECT_EQ(from_expiry.codes, refused);
    EXPECT_EQ(from_stop.codes, refused);
    // Nothing changed, and the timer task went on with its next pass.
    EXPECT_EQ(State(from_expiry.other), OS_TMR_STATE_STOPPED);
    EXPECT_EQ(State(pexpiring), OS_TMR_STATE_COMPLETED);
    // Due one pass after the callback ran, so its completion shows that the timer task got the
    // lock again.
    EXPECT_EQ(State(plater), OS_TMR_STATE_COMPLETED);
    // The four timers created above; the callbacks' own create and delete were both refused.
    EXPECT_EQ(OSTmrUsed, 4u);
    EXPECT_EQ(OSTmrSem->OSEventCnt, 1u);
}

}  // namespace
