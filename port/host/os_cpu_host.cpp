// Host port, the port routines: what the instruction-level half of the
// ARM7TDMI port does on the board (critical sections, the three switches,
// the exception entry of an IRQ), on the simulated CPSR and the task frames,
// and the record of the full entry address and argument of every frame
// OSTaskStkInit builds.

#include <cstring>

#include "host_internal.h"

namespace torvanex::host::internal {
namespace {

// Filler of the frame words that have no meaning on the host; the PC word
// carries the fiber's serial number so that each saved frame is unique.
constexpr OS_STK kSavedFrameFill = 0x484F5354u;  // "HOST"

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

}  // namespace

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

void ForgetFrameOrigins()
{
    g.origins.clear();
}

}  // namespace torvanex::host::internal

// =========================================================== port routines

using namespace torvanex::host;
using namespace torvanex::host::internal;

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

// Called by OSTaskStkInit (port/os_cpu_c.cpp) for every frame it builds.
extern "C" void OS_CPU_HostFrameBuilt(OS_STK *frame, void (*task)(void *p_arg), void *p_arg)
{
    const FrameOrigin origin{frame, reinterpret_cast<uintptr_t>(task),
                             reinterpret_cast<uintptr_t>(p_arg)};
    for (FrameOrigin &known : g.origins) {
        if (known.frame == frame) {
            known = origin;
            return;
        }
    }
    g.origins.push_back(origin);
}
