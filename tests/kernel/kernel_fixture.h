// GoogleTest fixture for kernel tests on the host port.
//
// Every test starts from a zeroed kernel and a fresh OSInit (SetUp). A test
// creates tasks (Spawn with a lambda, or OSTaskCreate/OSTaskCreateExt with a
// stack from NewStack), starts the kernel with Run(), and gets control back
// when a task calls Stop(), when every task is blocked with auto-tick off,
// or at the run's tick limit:
//
//     TEST_F(KernelTest, Example) {
//         OS_EVENT *sem = OSSemCreate(0);
//         Spawn(3, [&] { INT8U err; OSSemPend(sem, 0, &err); got = err; Stop(); });
//         Spawn(4, [&] { OSSemPost(sem); for (;;) OSTimeDly(1); });
//         ASSERT_EQ(Run(), host::kStopped);
//         ...
//     }
//
// A body passed to Spawn that returns deletes its task. Interrupt() runs a
// lambda as an interrupt handler (see host_port.h for when it is taken).

#ifndef TORVANEX_TESTS_KERNEL_FIXTURE_H
#define TORVANEX_TESTS_KERNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <utility>

#include "host_port.h"
#include "os_internal.h"  // the kernel's internal functions, which some tests call
#include "torvanex.h"

namespace host = torvanex::host;

class KernelTest : public ::testing::Test {
protected:
    static constexpr INT32U kStackWords = 64u;
    using Stack = std::array<OS_STK, kStackWords>;

    void SetUp() override
    {
        host::Reset();
        OSInit();
    }

    // A stack of kStackWords words, zeroed, owned by the fixture.
    Stack &NewStack()
    {
        stacks_.emplace_back();
        stacks_.back().fill(0u);
        return stacks_.back();
    }

    static OS_STK *Top(Stack &stk) { return &stk[kStackWords - 1u]; }

    // Creates a task at prio running body; the task deletes itself when body
    // returns. Returns the status of OSTaskCreate.
    INT8U Spawn(INT8U prio, std::function<void()> body)
    {
        bodies_.push_back(std::move(body));
        return OSTaskCreate(&KernelTest::BodyEntry, &bodies_.back(), Top(NewStack()), prio);
    }

    // The same with OSTaskCreateExt; the whole stack is described to the
    // kernel (bottom, size) so that stack checking works.
    INT8U SpawnExt(INT8U prio, std::function<void()> body, INT16U opt, INT16U id = 0u,
                   void *pext = nullptr)
    {
        bodies_.push_back(std::move(body));
        Stack &stk = NewStack();
        return OSTaskCreateExt(&KernelTest::BodyEntry, &bodies_.back(), Top(stk), prio, id,
                               &stk[0], kStackWords, pext, opt);
    }

    static host::RunResult Run(INT32U tick_limit = host::kDefaultTickLimit)
    {
        return host::Run(tick_limit);
    }

    static host::RunResult Resume(INT32U tick_limit = host::kDefaultTickLimit)
    {
        return host::Resume(tick_limit);
    }

    static void Stop() { host::Stop(); }

    // Raises an interrupt whose handler runs fn.
    void Interrupt(std::function<void()> fn)
    {
        handlers_.push_back(std::move(fn));
        host::RaiseInterrupt(&KernelTest::HandlerEntry, &handlers_.back());
    }

    // The control block at prio (null, the placeholder or a task).
    static OS_TCB *Tcb(INT8U prio) { return OSTCBPrioTbl[prio]; }

    // A string as the kernel's naming operations take it.
    static INT8U *Str(const char *s)
    {
        return const_cast<INT8U *>(reinterpret_cast<const INT8U *>(s));
    }

    // Whether prio is in the ready table.
    static bool IsReady(INT8U prio)
    {
        return (OSRdyTbl[prio >> 3u] & (1u << (prio & 7u))) != 0u;
    }

private:
    static void BodyEntry(void *p_arg)
    {
        (*static_cast<std::function<void()> *>(p_arg))();
        OSTaskDel(OS_PRIO_SELF);
    }

    static void HandlerEntry(void *arg) { (*static_cast<std::function<void()> *>(arg))(); }

    // deque: elements keep their addresses as more are added.
    std::deque<Stack>                 stacks_;
    std::deque<std::function<void()>> bodies_;
    std::deque<std::function<void()>> handlers_;
};

#endif  // TORVANEX_TESTS_KERNEL_FIXTURE_H
