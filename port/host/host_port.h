// Host port of the Torvanex kernel: the real kernel as a Linux process.
//
// The host port supplies what the instruction-level port supplies on the
// board: OS_CPU_SR_Save, OS_CPU_SR_Restore, OSStartHighRdy, OSCtxSw and
// OSIntCtxSw. Everything else (the kernel, OSTaskStkInit, the hooks) is the
// same code that runs on the board. It is the kernel's port in the host
// build, in three parts: fiber.cpp (a host stack per task, and the
// sanitizer's view of the switches), os_cpu_host.cpp (the port routines and
// the exception entry) and host_port.cpp (the test driver declared here).
//
// How it works
// ------------
// - Tasks are fibers. Each task's code runs on a host stack of its own, taken
//   from a pool the host port owns; the task's OS_STK array only holds its
//   16-word frame. OSTaskStkInit builds that frame as on the board, and a
//   task starts at the frame's PC word with the frame's R0 word as argument.
//   When a task is switched out the port writes a 16-word frame at the same
//   place and points OSTCBStkPtr at it, as the board's port does; a task is
//   switched in by restoring the frame OSTCBStkPtr points at. On a 64-bit
//   host an address does not fit a frame word: the port keeps the upper half
//   of the entry address and argument of every frame OSTaskStkInit builds,
//   in a table of its own keyed by the frame's place on the task's stack
//   (OSTaskStkInit reports each frame through OS_CPU_TASK_FRAME_BUILT, which
//   is nothing on the board), and the frame words supply the lower half. A host compiler may place a function at an odd address;
//   the frame then names Thumb state, as the frame builder encodes bit 0,
//   and the port rebuilds the address from the PC word and the T bit.
// - The interrupt mask is a simulated CPSR. OS_CPU_SR_Save returns it and
//   sets I and F; OS_CPU_SR_Restore writes its control byte back. Sections
//   nest exactly as on the board.
// - Interrupts. RaiseInterrupt runs a handler the way the board's exception
//   entry does. A task was interrupted (System mode): its frame is saved,
//   OSIntNesting is raised while OSRunning, the handler runs in IRQ mode with
//   I set, then OSIntExit, which may switch to another task; the interrupted
//   task continues later, from the point where the interrupt was taken.
//   Anything else was interrupted (main before OSStart, a handler): the
//   nested path, OSIntNesting up and down around the handler, no switch.
//   An interrupt raised while I is set stays pending and is taken as soon as
//   the mask is cleared, in the order raised. Only IRQ is modelled.
// - Virtual time. Nothing happens by itself except in the idle task: with
//   auto-tick on (the default), every IdleLoopsPerTick passes of the idle
//   loop raise one tick (an interrupt whose handler is OSTimeTick). So while
//   only the idle task is ready, time advances, and delays, time-outs, the
//   statistics task and the software timers run; the idle count per tick is
//   exact, so OSStatInit and OSCPUUsage give exact figures. A test raises
//   further ticks with Tick(). With auto-tick off, the run stops with
//   kIdle as soon as the idle task runs (every task is blocked).
// - Every run has a limit in virtual ticks. When a run would raise one tick
//   more than its limit, it stops with kTickLimit instead of hanging.
//
// Writing a test
// --------------
//     torvanex::host::Reset();           // zero every kernel variable, as the start-up does
//     OSInit();
//     OSTaskCreate(task, arg, &stk[N - 1], prio);   // stk: OS_STK stk[N], N >= 16
//     auto result = torvanex::host::Run(1000);      // OSStart; back here when stopped
//     EXPECT_EQ(result, torvanex::host::kStopped);
//
// and in a task, when the scenario is done:
//     torvanex::host::Stop();            // Run returns kStopped; this task never continues
//                                        // unless the test calls Resume()
//
// Run starts multitasking with OSStart (which returns on the host, when the
// run stops). After a stop the kernel is halted in the state it had: the test
// may read kernel variables and call services that do not switch tasks, and
// may raise interrupts, which stay pending. Resume() continues the halted
// run where it stopped (pending interrupts are then taken). A switch request
// made outside a task (main before OSStart, or while halted) is a misuse of
// the harness and aborts the test program with a message.
//
// A task function must never return (as on the board); if one does, the
// run stops with kTaskReturned.
//
// Every test starts clean: Reset() zeroes every variable declared in
// torvanex.h (as the run-time start-up zeroes RAM), clears pending
// interrupts, restores the defaults below, and puts the simulated CPU in
// Supervisor mode with interrupts enabled, as main finds it. The fibers of
// an earlier run are discarded when the next OSStart begins. State private
// to a kernel module must be set by that module's initialiser in OSInit.
//
// tests/kernel/kernel_fixture.h wraps this in a GoogleTest fixture.

#ifndef TORVANEX_HOST_PORT_H
#define TORVANEX_HOST_PORT_H

#include "torvanex.h"

namespace torvanex::host {

enum RunResult {
    kStopped,       // a task or handler called Stop()
    kIdle,          // auto-tick off and the idle task ran: every task is blocked
    kTickLimit,     // the run would have exceeded its limit in virtual ticks
    kTaskReturned,  // a task function returned
    kNotStarted,    // Run: OSRunning was already true; Resume: no run is halted
};

const char *RunResultName(RunResult result);

constexpr INT32U kDefaultTickLimit        = 100000u;
constexpr INT32U kDefaultIdleLoopsPerTick = 10u;

// Simulated CPSR values.
constexpr OS_CPU_SR kCpsrSvc  = OS_CPU_ARM_MODE_SVC;  // Supervisor, interrupts enabled (main)
constexpr OS_CPU_SR kCpsrIBit = OS_CPU_ARM_CPSR_I_BIT;
constexpr OS_CPU_SR kCpsrFBit = OS_CPU_ARM_CPSR_F_BIT;

// ------------------------------------------------------------------- setup

// Zeroes every kernel variable and resets the host port (see above).
void Reset();

// Idle loops per automatic tick (at least 1). May be changed at any time,
// also from a task.
void SetIdleLoopsPerTick(INT32U loops);
INT32U IdleLoopsPerTick();

// Automatic ticks from the idle task; on by default.
void SetAutoTick(bool on);

// ---------------------------------------------------------------- running

// OSStart, then runs until a stop. tick_limit counts the ticks raised during
// this run, automatic and requested.
RunResult Run(INT32U tick_limit = kDefaultTickLimit);

// Continues a halted run with a fresh tick limit.
RunResult Resume(INT32U tick_limit = kDefaultTickLimit);

// Ends the current run (from a task or an interrupt handler): Run or Resume
// returns kStopped. Returns only if the test resumes the run. Outside a run
// it does nothing.
void Stop();

// True between Run/Resume and the stop.
bool Running();

// ------------------------------------------------------------- interrupts

typedef void (*Handler)(void *arg);

// Raises an interrupt whose handler is handler(arg): taken now if the
// simulated CPU has interrupts enabled, else left pending. May be called from
// a task (the task is interrupted at this point), from a handler (pending
// until the mask clears), from main before OSStart (nested path) and while a
// run is halted (pending until Resume).
void RaiseInterrupt(Handler handler, void *arg);

// Raises one clock tick: an interrupt whose handler is OSTimeTick. Counts
// against the run's tick limit.
void Tick();

// Raises n ticks one after another, as a task that computes for n ticks
// would see them.
void Ticks(INT32U n);

// -------------------------------------------------------------- inspection

OS_CPU_SR Cpsr();                 // the simulated CPSR
INT32U    PendingInterrupts();    // interrupts raised and not yet taken
INT32U    TicksRaised();          // ticks raised since Reset
INT32U    InterruptsTaken();      // interrupts taken since Reset (ticks included)
INT32U    NestedInterruptsTaken();// of them, taken on the nested path

}  // namespace torvanex::host

#endif  // TORVANEX_HOST_PORT_H
