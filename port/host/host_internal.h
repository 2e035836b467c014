// Host port, inside: the simulated processor's state and the functions the
// port's three parts share (fibers in fiber.cpp, the port routines and the
// exception entry in os_cpu_host.cpp, the test driver in host_port.cpp).
// Not for tests; they use host_port.h.

#ifndef TORVANEX_HOST_INTERNAL_H
#define TORVANEX_HOST_INTERNAL_H

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "host_port.h"

#if defined(__SANITIZE_ADDRESS__)
#define TORVANEX_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANEX_HOST_ASAN 1
#endif
#endif

namespace torvanex::host::internal {

// Simulated CPSR values, from the port's own numbers.
constexpr OS_CPU_SR kCpsrSys       = OS_CPU_ARM_MODE_SYS;  // System mode: tasks
constexpr OS_CPU_SR kCpsrIrq       = OS_CPU_ARM_MODE_IRQ;  // IRQ mode: handlers
constexpr OS_CPU_SR kCpsrModeMask  = OS_CPU_ARM_CPSR_MODE_MSK;
constexpr OS_CPU_SR kCpsrCtrlMask  = OS_CPU_ARM_CPSR_CTRL_MSK;
constexpr OS_CPU_SR kCpsrTBit      = OS_CPU_ARM_CPSR_T_BIT;
constexpr OS_CPU_SR kCpsrSysMasked = kCpsrSys | kCpsrIBit | kCpsrFBit;  // 0xDF

constexpr INT32U kFrameWords = OS_CPU_ARM_FRAME_WORDS;

#if defined(TORVANEX_HOST_ASAN)
constexpr std::size_t kFiberStackBytes = 2u * 1024u * 1024u;
#else
constexpr std::size_t kFiberStackBytes = 512u * 1024u;
#endif

// One task's code, running on a host stack of its own.
struct Fiber {
    ucontext_t                       ctx{};
    std::unique_ptr<unsigned char[]> stack;
    bool                             in_use    = false;
    bool                             suspended = false;  // switched out, frame saved at `frame`
    OS_STK                          *frame     = nullptr;  // where the task's frame lives
    OS_STK                           saved[kFrameWords]{};  // that frame as this port wrote it
    void (*entry)(void *)                      = nullptr;
    void                            *arg       = nullptr;
    void                            *asan_fake_stack = nullptr;
};

// The full entry address and argument of a frame OSTaskStkInit built: a frame
// word keeps only their lower 32 bits.
struct FrameOrigin {
    OS_STK   *frame;
    uintptr_t task;
    uintptr_t arg;
};

struct PendingInterrupt {
    Handler handler;
    void   *arg;
};

struct State {
    OS_CPU_SR cpsr = kCpsrSvc;

    std::deque<Fiber> fibers;       // stable addresses
    Fiber            *current = nullptr;  // null: the main context (the test)
    ucontext_t        main_ctx{};
    OS_CPU_SR         main_cpsr = kCpsrSvc;
    void             *main_fake_stack = nullptr;
    const void       *main_stack_bottom = nullptr;
    std::size_t       main_stack_size = 0u;
    bool              switching_from_main = false;

    bool      running    = false;  // inside Run/Resume
    bool      halted     = false;  // a run stopped and may be resumed
    Fiber    *stopped_in = nullptr;
    OS_CPU_SR stopped_cpsr = 0u;
    RunResult result     = kNotStarted;
    INT32U    tick_limit = kDefaultTickLimit;
    INT32U    run_ticks  = 0u;

    std::deque<PendingInterrupt> pending;

    INT32U idle_loops_per_tick = kDefaultIdleLoopsPerTick;
    INT32U idle_loops          = 0u;
    bool   auto_tick           = true;

    INT32U ticks_raised     = 0u;
    INT32U interrupts_taken = 0u;
    INT32U nested_taken     = 0u;

    std::vector<FrameOrigin> origins;  // keyed by the frame, that is by the task's stack
};

extern State g;

// Prints what went wrong and aborts the test program.
[[noreturn]] void Fatal(const char *what);

inline bool InterruptsEnabled()
{
    return (g.cpsr & kCpsrIBit) == 0u;
}

// ---------------------------------------------------------- fiber.cpp

// Switches from the running context to `to` (null: the main context) and
// returns when something switches back to `from`.
void SwitchContext(Fiber *from, Fiber *to);

// A fiber that is not in use, ready to start at FiberMain.
Fiber &AllocateFiber();

// Marks every fiber free (their tasks belong to an earlier run).
void ReleaseAllFibers();

// --------------------------------------------------- os_cpu_host.cpp

// The fiber that continues the task whose frame is at `frame`: the one that
// saved this very frame, or a new one for a frame that OSTaskStkInit built.
Fiber &FiberForFrame(OS_STK *frame);

// What the board's exception entry does for one IRQ.
void TakeInterrupt(const PendingInterrupt &irq);

// Forgets the recorded entry addresses and arguments.
void ForgetFrameOrigins();

// ----------------------------------------------------- host_port.cpp

// The simulated processor runs from here until the next stop.
void BeginRun(INT32U tick_limit);

// Ends the run with `result` and switches to the main context; returns when
// the run is resumed. Does nothing outside a task of a run.
void StopRun(RunResult result);

// Takes the pending interrupts while the mask is clear.
void TakePending();

// Called whenever the mask is cleared: pending interrupts, and the idle
// task's automatic tick.
void OnInterruptsEnabled();

}  // namespace torvanex::host::internal

#endif  // TORVANEX_HOST_INTERNAL_H
