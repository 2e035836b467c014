// Host port, the test driver: runs of the kernel, interrupts and ticks
// raised by a test, virtual time. See host_port.h for the model.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_internal.h"

namespace torvanex::host {
namespace internal {

// One State shared with the port routines and the fiber code: the simulated CPSR, the current
// fiber (null while main runs), the pending queue and the run's counters.
State g;

[[noreturn]] void Fatal(const char *what)
{
    std::fprintf(stderr, "torvanex host port: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Called by OSStartHighRdy and by Resume just before the switch to a fiber, so each run counts its
// ticks from zero.
void BeginRun(INT32U tick_limit)
{
    g.running    = true;
    g.halted     = false;
    g.stopped_in = nullptr;
    g.tick_limit = tick_limit;
    g.run_ticks  = 0u;
}

// Leaves the current fiber for main and returns only when Resume switches back to that fiber.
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
    // Saved before main's CPSR is put back: Resume needs the fiber and its CPSR to continue at
    // this point.
    g.stopped_cpsr = g.cpsr;
    g.cpsr         = g.main_cpsr;
    SwitchContext(self, nullptr);
    // Resumed: interrupts raised while the run was halted are taken now.
    TakePending();
}

void TakePending()
{
    while (InterruptsEnabled() && !g.pending.empty()) {
        // Copied and popped before it is taken, because the handler may queue more and the
        // interrupt exit may switch to a task that drains the same queue.
        const PendingInterrupt irq = g.pending.front();
        g.pending.pop_front();
        TakeInterrupt(irq);
    }
}

namespace {

// Only advances kernel time; TakeInterrupt does the nesting count and calls OSIntExit around it.
void TickHandler(void *arg)
{
    (void)arg;
    OSTimeTick();
}

bool IdleTaskRunning()
{
    // The mode test excludes a handler that interrupted the idle task: OSTCBCur still names the
    // idle task then, but the CPSR is in IRQ mode.
    return g.running && (g.current != nullptr) && (OSRunning == OS_TRUE) && (OSTCBCur != nullptr) &&
           (OSTCBCur->OSTCBPrio == OS_TASK_IDLE_PRIO) && ((g.cpsr & kCpsrModeMask) == kCpsrSys);
}

}  // namespace

void OnInterruptsEnabled()
{
    TakePending();
    // The idle task clears the mask once per pass of its loop.
    if (InterruptsEnabled() && IdleTaskRunning()) {
        if (g.auto_tick) {
            // With 10 loops per tick, passes 1 to 9 only count and pass 10 ticks. The count is
            // cleared first because Tick may switch tasks or stop the run. The >= also covers a
            // limit lowered in mid-count.
            if (++g.idle_loops >= g.idle_loops_per_tick) {
                g.idle_loops = 0u;
                Tick();
            }
        } else {
            StopRun(kIdle);
        }
    }
}

}  // namespace internal

using namespace internal;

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
    // A task runs on a fiber that ReleaseAllFibers would discard.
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
    // OSTaskStkInit fills this table as tasks are created, so Reset must come before OSInit and
    // not after it.
    ForgetFrameOrigins();
}

void SetIdleLoopsPerTick(INT32U loops)
{
    // Zero would tick on every pass just as 1 does; storing 1 keeps IdleLoopsPerTick truthful.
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
    // OSRunning stays true after a stop, so a second Run needs Reset and OSInit first; Resume
    // continues the old run.
    if (OSRunning != OS_FALSE) {
        return kNotStarted;
    }
    // OSStartHighRdy reads the limit from here when it calls BeginRun.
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
    // Copied first, because BeginRun clears stopped_in.
    Fiber *to = g.stopped_in;
    const OS_CPU_SR cpsr = g.stopped_cpsr;
    // StopRun gives this value back to main at the next stop, so it is saved before the task's
    // CPSR replaces it.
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
    // Queued even when it can be taken at once, so that interrupts raised earlier go first.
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
        // With a limit of 3, ticks 1 to 3 pass and the fourth stops the run uncounted. After
        // Resume it continues below as the first tick of the new limit.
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
        // With interrupts enabled each tick is taken before the next is raised, and a task it
        // readies may run in between; with them masked, the ticks queue up.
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
