// Host port of the Torvanex kernel. See host_port.h for the model.

#include "host_port.h"

#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TORVANEX_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANEX_HOST_ASAN 1
#endif
#endif

#if defined(TORVANEX_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// The shared frame builder, reached through the link's --wrap.
extern "C" OS_STK *__real_OSTaskStkInit(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos,
                                        INT16U opt);
extern "C" OS_STK *__wrap_OSTaskStkInit(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos,
                                        INT16U opt);

namespace torvanex::host {
namespace {

constexpr OS_CPU_SR kCpsrSys      = 0x1Fu;  // System mode: tasks
constexpr OS_CPU_SR kCpsrIrq      = 0x12u;  // IRQ mode: handlers
constexpr OS_CPU_SR kCpsrModeMask = 0x1Fu;
constexpr OS_CPU_SR kCpsrCtrlMask = 0xFFu;
constexpr OS_CPU_SR kCpsrTBit     = 0x20u;
constexpr OS_CPU_SR kCpsrSysMasked = kCpsrSys | kCpsrIBit | kCpsrFBit;  // 0xDF

constexpr INT32U kFrameWords = OS_CPU_ARM_FRAME_WORDS;

#if defined(TORVANEX_HOST_ASAN)
constexpr std::size_t kFiberStackBytes = 2u * 1024u * 1024u;
#else
constexpr std::size_t kFiberStackBytes = 512u * 1024u;
#endif

// Filler of the frame words that have no meaning on the host; the PC word
// carries the fiber's serial number so that each saved frame is unique.
constexpr OS_STK kSavedFrameFill = 0x484F5354u;  // "HOST"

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

    std::vector<FrameOrigin> origins;
};

State g;

[[noreturn]] void Fatal(const char *what)
{
    std::fprintf(stderr, "torvanex host port: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

bool InterruptsEnabled()
{
    return (g.cpsr & kCpsrIBit) == 0u;
}

// ----------------------------------------------------------------- fibers

void FiberMain();

void AsanStartSwitch(void **fake_stack_save, const void *bottom, std::size_t size)
{
#if defined(TORVANEX_HOST_ASAN)
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
    (void)fake_stack_save;
    (void)bottom;
    (void)size;
#endif
}

void AsanFinishSwitch(void *fake_stack_save)
{
#if defined(TORVANEX_HOST_ASAN)
    const void *from_bottom = nullptr;
    std::size_t from_size   = 0u;
    __sanitizer_finish_switch_fiber(fake_stack_save, &from_bottom, &from_size);
    if (g.switching_from_main) {
        g.main_stack_bottom = from_bottom;
        g.main_stack_size   = from_size;
    }
#else
    (void)fake_stack_save;
#endif
}

// Switches from the running context to `to` (null: the main context) and
// returns when something switches back to `from`.
void SwitchContext(Fiber *from, Fiber *to)
{
    ucontext_t *from_ctx  = (from != nullptr) ? &from->ctx : &g.main_ctx;
    ucontext_t *to_ctx    = (to != nullptr) ? &to->ctx : &g.main_ctx;
    void      **fake_save = (from != nullptr) ? &from->asan_fake_stack : &g.main_fake_stack;

    g.current             = to;
    g.switching_from_main = (from == nullptr);
    if (to != nullptr) {
        AsanStartSwitch(fake_save, to->stack.get(), kFiberStackBytes);
    } else {
        AsanStartSwitch(fake_save, g.main_stack_bottom, g.main_stack_size);
    }
    if (swapcontext(from_ctx, to_ctx) != 0) {
        Fatal("swapcontext failed");
    }
    AsanFinishSwitch(*fake_save);
}

// getcontext only fills ctx here for makecontext; it never returns a second
// time, because nothing switches to the context it saved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
void PrepareContext(ucontext_t *ctx, unsigned char *stack)
{
    if (getcontext(ctx) != 0) {
        Fatal("getcontext failed");
    }
    ctx->uc_stack.ss_sp   = stack;
    ctx->uc_stack.ss_size = kFiberStackBytes;
    ctx->uc_link          = nullptr;
    makecontext(ctx, &FiberMain, 0);
}
#pragma GCC diagnostic pop

Fiber &AllocateFiber()
{
    Fiber *f = nullptr;
    for (Fiber &candidate : g.fibers) {
        if (!candidate.in_use) {
            f = &candidate;
            break;
        }
    }
    if (f == nullptr) {
        g.fibers.emplace_back();
        f        = &g.fibers.back();
        f->stack = std::make_unique<unsigned char[]>(kFiberStackBytes);
    }
#if defined(TORVANEX_HOST_ASAN)
    // The stack may hold the poisoned frames of an abandoned task.
    ASAN_UNPOISON_MEMORY_REGION(f->stack.get(), kFiberStackBytes);
#endif
    f->in_use          = true;
    f->suspended       = false;
    f->asan_fake_stack = nullptr;
    PrepareContext(&f->ctx, f->stack.get());
    return *f;
}

void ReleaseAllFibers()
{
    for (Fiber &f : g.fibers) {
        f.in_use    = false;
        f.suspended = false;
        f.frame     = nullptr;
    }
}

// Writes the frame of a task being switched out or interrupted at its
// frame's place and keeps a copy, by which the port recognises it later.
void SaveFrame(Fiber &f, OS_CPU_SR cpsr)
{
    static INT32U serial = 0u;

    f.saved[OS_CPU_ARM_FRAME_CPSR] = cpsr;
    for (INT32U i = OS_CPU_ARM_FRAME_R0; i < OS_CPU_ARM_FRAME_PC; i++) {
        f.saved[i] = kSavedFrameFill;
    }
    f.saved[OS_CPU_ARM_FRAME_PC] = ++serial;
    std::memcpy(f.frame, f.saved, sizeof(f.saved));
    f.suspended = true;
}

uintptr_t Widen(OS_STK word, uintptr_t recorded)
{
    return (static_cast<OS_STK>(recorded) == word) ? recorded : static_cast<uintptr_t>(word);
}

// The fiber that continues the task whose frame is at `frame`: the one that
// saved this very frame, or a new one for a frame that OSTaskStkInit built.
Fiber &FiberForFrame(OS_STK *frame)
{
    for (Fiber &f : g.fibers) {
        if (f.in_use && f.suspended && (f.frame == frame) &&
            (std::memcmp(f.saved, frame, sizeof(f.saved)) == 0)) {
            return f;
        }
    }
    // A new task at this place: whatever ran there before was deleted.
    for (Fiber &f : g.fibers) {
        if (f.in_use && (f.frame == frame) && (&f != g.current)) {
            f.in_use = false;
        }
    }
    const OS_STK cpsr_word = frame[OS_CPU_ARM_FRAME_CPSR];
    const OS_STK entry_word =
        frame[OS_CPU_ARM_FRAME_PC] | (((cpsr_word & kCpsrTBit) != 0u) ? 1u : 0u);
    const OS_STK arg_word = frame[OS_CPU_ARM_FRAME_R0];
    uintptr_t    entry    = entry_word;
    uintptr_t    arg      = arg_word;
    for (const FrameOrigin &origin : g.origins) {
        if (origin.frame == frame) {
            entry = Widen(entry_word, origin.task);
            arg   = Widen(arg_word, origin.arg);
        }
    }
    if (entry == 0u) {
        Fatal("a task frame without an entry address was switched in");
    }
    Fiber &f = AllocateFiber();
    f.frame  = frame;
    f.entry  = reinterpret_cast<void (*)(void *)>(entry);
    f.arg    = reinterpret_cast<void *>(arg);
    return f;
}

// Restores the task whose frame is at `frame`, from the fiber `self`:
// its frame's CPSR becomes the CPSR, then its fiber runs. Returns when self
// is switched back in.
void RestoreTask(Fiber *self, OS_STK *frame)
{
    Fiber &to = FiberForFrame(frame);
    g.cpsr    = frame[OS_CPU_ARM_FRAME_CPSR];
    to.suspended = false;
    if (&to == self) {
        return;  // the running task switched to itself (its priority changed)
    }
    SwitchContext(self, &to);
}

// ------------------------------------------------------ runs and interrupts

void TakePending();

// The simulated processor runs from here until the next stop.
void BeginRun(INT32U tick_limit)
{
    g.running    = true;
    g.halted     = false;
    g.stopped_in = nullptr;
    g.tick_limit = tick_limit;
    g.run_ticks  = 0u;
}

void StopRun(RunResult result)
{
    if (!g.running || (g.current == nullptr)) {
        return;
    }
    Fiber *self    = g.current;
    g.result       = result;
    g.running      = false;
    g.halted       = true;
    g.stopped_in   = self;
    g.stopped_cpsr = g.cpsr;
    g.cpsr         = g.main_cpsr;
    SwitchContext(self, nullptr);
    // Resumed: interrupts raised while the run was halted are taken now.
    TakePending();
}

// What the board's exception entry does for one IRQ.
void TakeInterrupt(const PendingInterrupt &irq)
{
    g.interrupts_taken++;
    const OS_CPU_SR interrupted = g.cpsr;
    const OS_CPU_SR handler_cpsr = kCpsrIrq | kCpsrIBit | (interrupted & kCpsrFBit);
    Fiber *self = g.current;

    if (((interrupted & kCpsrModeMask) == kCpsrSys) && (self != nullptr)) {
        // A task was interrupted: its frame goes on its stack first.
        SaveFrame(*self, interrupted);
        if (OSRunning == OS_TRUE) {
            OSIntNesting++;
            OSTCBCur->OSTCBStkPtr = self->frame;
        }
        g.cpsr = handler_cpsr;
        irq.handler(irq.arg);
        g.cpsr = kCpsrSysMasked;
        OSIntExit();  // may switch; this task then continues here when resumed
        self->suspended = false;
        g.cpsr          = self->frame[OS_CPU_ARM_FRAME_CPSR];
    } else {
        // Interrupted outside a task: count the nesting, never switch.
        g.nested_taken++;
        g.cpsr = kCpsrSysMasked;
        OSIntNesting++;
        g.cpsr = handler_cpsr;
        irq.handler(irq.arg);
        g.cpsr = kCpsrSysMasked;
        OSIntNesting--;
        g.cpsr = interrupted;
    }
}

void TakePending()
{
    while (InterruptsEnabled() && !g.pending.empty()) {
        const PendingInterrupt irq = g.pending.front();
        g.pending.pop_front();
        TakeInterrupt(irq);
    }
}

void TickHandler(void *arg)
{
    (void)arg;
    OSTimeTick();
}

bool IdleTaskRunning()
{
    return g.running && (g.current != nullptr) && (OSRunning == OS_TRUE) && (OSTCBCur != nullptr) &&
           (OSTCBCur->OSTCBPrio == OS_TASK_IDLE_PRIO) && ((g.cpsr & kCpsrModeMask) == kCpsrSys);
}

// Called whenever the mask is cleared.
void OnInterruptsEnabled()
{
    TakePending();
    // The idle task clears the mask once per pass of its loop.
    if (InterruptsEnabled() && IdleTaskRunning()) {
        if (g.auto_tick) {
            if (++g.idle_loops >= g.idle_loops_per_tick) {
                g.idle_loops = 0u;
                Tick();
            }
        } else {
            StopRun(kIdle);
        }
    }
}

void FiberMain()
{
    AsanFinishSwitch(nullptr);
    Fiber *self = g.current;
    // The frame's CPSR enables interrupts: pending ones are taken before the
    // task's first instruction.
    TakePending();
    self->entry(self->arg);
    for (;;) {
        if (!g.running) {
            Fatal("a task function returned outside a run");
        }
        StopRun(kTaskReturned);
    }
}

}  // namespace

// ===================================================================== API

const char *RunResultName(RunResult result)
{
    switch (result) {
    case kStopped:
        return "stopped";
    case kIdle:
        return "idle";
    case kTickLimit:
        return "tick limit";
    case kTaskReturned:
        return "task returned";
    case kNotStarted:
        return "not started";
    }
    return "?";
}

void Reset()
{
    if (g.current != nullptr) {
        Fatal("Reset called from a task");
    }
    // What the run-time start-up does: every kernel variable is zero.
    OSRunning       = 0u;
    OSIntNesting    = 0u;
    OSLockNesting   = 0u;
    OSPrioCur       = 0u;
    OSPrioHighRdy   = 0u;
    OSTCBCur        = nullptr;
    OSTCBHighRdy    = nullptr;
    OSRdyGrp        = 0u;
    OSTCBFreeList   = nullptr;
    OSTCBList       = nullptr;
    OSTaskCtr       = 0u;
    OSCtxSwCtr      = 0u;
    OSTime          = 0u;
    OSTickStepState = 0u;
    OSIdleCtr       = 0u;
    OSIdleCtrRun    = 0u;
    OSIdleCtrMax    = 0u;
    OSStatRdy       = 0u;
    OSCPUUsage      = 0;
    OSEventFreeList = nullptr;
    OSQFreeList     = nullptr;
    OSFlagFreeList  = nullptr;
    OSMemFreeList   = nullptr;
    OSTmrFreeList   = nullptr;
    OSTmrFree       = 0u;
    OSTmrUsed       = 0u;
    OSTmrTime       = 0u;
    OSTmrSem        = nullptr;
    OSTmrSemSignal  = nullptr;
    OSTmrCtr        = 0u;
    std::memset(OSRdyTbl, 0, sizeof(OSRdyTbl));
    std::memset(static_cast<void *>(OSTCBTbl), 0, sizeof(OSTCBTbl));
    std::memset(OSTCBPrioTbl, 0, sizeof(OSTCBPrioTbl));
    std::memset(OSTaskIdleStk, 0, sizeof(OSTaskIdleStk));
    std::memset(OSTaskStatStk, 0, sizeof(OSTaskStatStk));
    std::memset(static_cast<void *>(OSEventTbl), 0, sizeof(OSEventTbl));
    std::memset(static_cast<void *>(OSQTbl), 0, sizeof(OSQTbl));
    std::memset(static_cast<void *>(OSFlagTbl), 0, sizeof(OSFlagTbl));
    std::memset(static_cast<void *>(OSMemTbl), 0, sizeof(OSMemTbl));
    std::memset(static_cast<void *>(OSTmrTbl), 0, sizeof(OSTmrTbl));
    std::memset(static_cast<void *>(OSTmrWheelTbl), 0, sizeof(OSTmrWheelTbl));
    std::memset(OSTmrTaskStk, 0, sizeof(OSTmrTaskStk));

    ReleaseAllFibers();
    g.cpsr                = kCpsrSvc;
    g.main_cpsr           = kCpsrSvc;
    g.running             = false;
    g.halted              = false;
    g.stopped_in          = nullptr;
    g.result              = kNotStarted;
    g.tick_limit          = kDefaultTickLimit;
    g.run_ticks           = 0u;
    g.pending.clear();
    g.idle_loops_per_tick = kDefaultIdleLoopsPerTick;
    g.idle_loops          = 0u;
    g.auto_tick           = true;
    g.ticks_raised        = 0u;
    g.interrupts_taken    = 0u;
    g.nested_taken        = 0u;
    g.origins.clear();
}

void SetIdleLoopsPerTick(INT32U loops)
{
    g.idle_loops_per_tick = (loops == 0u) ? 1u : loops;
}

INT32U IdleLoopsPerTick()
{
    return g.idle_loops_per_tick;
}

void SetAutoTick(bool on)
{
    g.auto_tick = on;
}

RunResult Run(INT32U tick_limit)
{
    if (g.current != nullptr) {
        Fatal("Run called from a task");
    }
    if (OSRunning != OS_FALSE) {
        return kNotStarted;
    }
    g.tick_limit = tick_limit;
    g.result     = kNotStarted;
    OSStart();  // returns here, through OSStartHighRdy, when the run stops
    return g.result;
}

RunResult Resume(INT32U tick_limit)
{
    if (g.current != nullptr) {
        Fatal("Resume called from a task");
    }
    if (!g.halted || (g.stopped_in == nullptr)) {
        return kNotStarted;
    }
    Fiber *to = g.stopped_in;
    const OS_CPU_SR cpsr = g.stopped_cpsr;
    g.main_cpsr = g.cpsr;
    g.cpsr      = cpsr;
    BeginRun(tick_limit);
    SwitchContext(nullptr, to);
    g.cpsr = g.main_cpsr;
    return g.result;
}

void Stop()
{
    StopRun(kStopped);
}

bool Running()
{
    return g.running;
}

void RaiseInterrupt(Handler handler, void *arg)
{
    g.pending.push_back(PendingInterrupt{handler, arg});
    // While a run is halted the simulated processor does not run: the
    // interrupt waits for Resume.
    const bool halted_outside = (g.current == nullptr) && g.halted;
    if (!halted_outside && InterruptsEnabled()) {
        TakePending();
    }
}

void Tick()
{
    if (g.running && (g.current != nullptr)) {
        if (g.run_ticks >= g.tick_limit) {
            StopRun(kTickLimit);  // the tick is raised if the test resumes
        }
        g.run_ticks++;
    }
    g.ticks_raised++;
    RaiseInterrupt(&TickHandler, nullptr);
}

void Ticks(INT32U n)
{
    for (INT32U i = 0u; i < n; i++) {
        Tick();
    }
}

OS_CPU_SR Cpsr()
{
    return g.cpsr;
}

INT32U PendingInterrupts()
{
    return static_cast<INT32U>(g.pending.size());
}

INT32U TicksRaised()
{
    return g.ticks_raised;
}

INT32U InterruptsTaken()
{
    return g.interrupts_taken;
}

INT32U NestedInterruptsTaken()
{
    return g.nested_taken;
}

}  // namespace torvanex::host

// =========================================================== port routines

using namespace torvanex::host;

extern "C" OS_CPU_SR OS_CPU_SR_Save(void)
{
    const OS_CPU_SR cpsr = g.cpsr;
    g.cpsr               = cpsr | kCpsrIBit | kCpsrFBit;
    return cpsr;
}

extern "C" void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr)
{
    g.cpsr = (g.cpsr & ~kCpsrCtrlMask) | (cpu_sr & kCpsrCtrlMask);
    if (InterruptsEnabled()) {
        OnInterruptsEnabled();
    }
}

extern "C" void OSStartHighRdy(void)
{
    if (g.current != nullptr) {
        Fatal("OSStartHighRdy called from a task");
    }
    // A new start: the fibers of an earlier run belong to a kernel that
    // OSInit has reset since.
    ReleaseAllFibers();
    g.main_cpsr = g.cpsr;
    g.cpsr      = kCpsrSysMasked;
    OSRunning   = OS_TRUE;
    OSTaskSwHook();
    OS_STK *frame = OSTCBHighRdy->OSTCBStkPtr;
    Fiber  &first = FiberForFrame(frame);
    BeginRun(g.tick_limit);
    g.cpsr = frame[OS_CPU_ARM_FRAME_CPSR];
    SwitchContext(nullptr, &first);
    // The run stopped.
    g.cpsr = g.main_cpsr;
}

extern "C" void OSCtxSw(void)
{
    Fiber *self = g.current;
    if (self == nullptr) {
        Fatal("a task switch was requested outside a task (before OSStart, or while halted)");
    }
    SaveFrame(*self, g.cpsr);
    OSTCBCur->OSTCBStkPtr = self->frame;
    OSTaskSwHook();
    OSPrioCur = OSPrioHighRdy;
    OSTCBCur  = OSTCBHighRdy;
    RestoreTask(self, OSTCBHighRdy->OSTCBStkPtr);
    // Switched back in, inside the critical section of OS_Sched.
    if (InterruptsEnabled()) {
        OnInterruptsEnabled();
    }
}

extern "C" void OSIntCtxSw(void)
{
    Fiber *self = g.current;
    if ((self == nullptr) || !self->suspended) {
        Fatal("OSIntCtxSw called without an interrupted task's frame");
    }
    OSTaskSwHook();
    OSPrioCur = OSPrioHighRdy;
    OSTCBCur  = OSTCBHighRdy;
    RestoreTask(self, OSTCBHighRdy->OSTCBStkPtr);
    // Switched back in: back through OSIntExit to the interrupt entry, which
    // restores this task's frame.
}

extern "C" OS_STK *__wrap_OSTaskStkInit(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos,
                                        INT16U opt)
{
    OS_STK *frame = __real_OSTaskStkInit(task, p_arg, ptos, opt);
    const FrameOrigin origin{frame, reinterpret_cast<uintptr_t>(task),
                             reinterpret_cast<uintptr_t>(p_arg)};
    for (FrameOrigin &known : g.origins) {
        if (known.frame == frame) {
            known = origin;
            return frame;
        }
    }
    g.origins.push_back(origin);
    return frame;
}
