// The portable half of the CPU port: the initial task frame and the hooks.

#include <cstdint>

#include "kernel_fixture.h"

namespace {

using PortTest = KernelTest;

using TaskFn = void (*)(void *);

// Checks the CPU port from two sides: the stack frame built for a task that has not run yet, and
// the tick hook that drives the timer task. The frame is compared word by word, using task
// addresses that are stored but never called. The hook tests follow one chain: ticks raise
// OSTmrCtr, the hundredth one signals OSTmrSemSignal, and the timer task answers by advancing
// OSTmrTime.
TaskFn FakeTask(uintptr_t addr)
{
    return reinterpret_cast<TaskFn>(addr);
}

TEST_F(PortTest, InitialFrameHoldsTheEntryTheArgumentAndTheFillers)
{
    struct Case {
        uintptr_t task;
        INT16U    opt;
        OS_STK    cpsr, pc;
    };
    const Case cases[] = {
        {0x00102000u, 0u, 0x1Fu, 0x00102000u},
        {0x00102001u, 0u, 0x3Fu, 0x00102000u},  // Thumb entry
        {0x00102000u, 0xFFFFu, 0x1Fu, 0x00102000u},
        {0x00103FFFu, OS_TASK_OPT_STK_CHK, 0x3Fu, 0x00103FFEu},
    };
    for (const Case &c : cases) {
        OS_STK buf[20];
        for (OS_STK &word : buf) {
            word = 0xCCCCCCCCu;
        }
        // Sixteen words ending at buf[17] start at buf[2], since 17 - 15 = 2, which leaves two
        // filled words on each side to reveal a stray write.
        OS_STK *frame =
            OSTaskStkInit(FakeTask(c.task), reinterpret_cast<void *>(0x00201234u), &buf[17], c.opt);
        ASSERT_EQ(frame, &buf[2]) << std::hex << c.task;
        const OS_STK expected[16] = {c.cpsr,      0x00201234u, 0x01010101u, 0x02020202u,
                                     0x03030303u, 0x04040404u, 0x05050505u, 0x06060606u,
                                     0x07070707u, 0x08080808u, 0x09090909u, 0x10101010u,
                                     0x11111111u, 0x12121212u, 0x14141414u, c.pc};
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(frame[i], expected[i]) << "word " << i << " of task " << std::hex << c.task;
        }
        for (int i : {0, 1, 18, 19}) {
            EXPECT_EQ(buf[i], 0xCCCCCCCCu) << "word " << i << " outside the frame";
        }
    }
    EXPECT_EQ(ARM_SYS_MODE_ARM, 0x1Fu);
    EXPECT_EQ(ARM_SYS_MODE_THUMB, 0x3Fu);
}

TEST_F(PortTest, TickHookSignalsTheTimerTaskEveryHundredTicks)
{
    EXPECT_EQ(OSTmrCtr, 0u);
    for (int tick = 1; tick <= 99; tick++) {
        OSTimeTickHook();
    }
    EXPECT_EQ(OSTmrSemSignal->OSEventCnt, 0u);
    EXPECT_EQ(OSTmrCtr, 99u);
    OSTimeTickHook();
    EXPECT_EQ(OSTmrSemSignal->OSEventCnt, 1u);
    EXPECT_EQ(OSTmrCtr, 0u);
    for (int tick = 101; tick <= 200; tick++) {
        OSTimeTickHook();
    }
    EXPECT_EQ(OSTmrSemSignal->OSEventCnt, 2u);

    // A non-zero count is planted first, otherwise the reset in OSInit could not be seen.
    OSTmrCtr = 57u;
    OSInit();  // the first hook resets the count
    EXPECT_EQ(OSTmrCtr, 0u);
}

TEST_F(PortTest, TimerTaskAdvancesOncePerHundredKernelTicks)
{
    Spawn(3, [&] {
        OSTimeDly(199);
        EXPECT_EQ(OSTmrTime, 1u);
        // Tick 200 raises the second signal, but this task at priority 3 runs first, so OSTmrTime
        // moves once it blocks again.
        OSTimeDly(1);
        EXPECT_EQ(OSTmrTime, 1u);  // signalled at this tick, runs after this task
        OSTimeDly(1);
        EXPECT_EQ(OSTmrTime, 2u);
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
}

}  // namespace
