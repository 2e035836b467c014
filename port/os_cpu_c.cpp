// CPU port, portable half: the initial stack frame of a task and the kernel
// hooks. Shared by the board's port and the host port (port/host/), which
// compiles this file into itself.

#include <stdint.h>

#include "os_cpu_hook.h"
#include "torvanex.h"

// Clock ticks since the timer task was last signalled. Kept in initialised
// data (the compiler would put a zero-initialised variable in .bss), so the
// start-up's copy of the data image gives it its first value.
__attribute__((section(".data"))) INT16U OSTmrCtr = 0u;

// Builds the frame a task starts from, downward from ptos:
//
//   ptos      -> PC    task address, bit 0 cleared
//   ptos - 1  -> LR    0x14141414 (no return address: a task never returns)
//   ptos - 2  -> R12   0x12121212
//      ...             R11 .. R1 repeat the register number in each byte
//   ptos - 14 -> R0    p_arg
//   ptos - 15 -> CPSR  System mode, IRQ and FIQ enabled; Thumb if bit 0 of
//                      the task address is set
//
// Returns ptos - 15, the frame's lowest word. opt is not consulted.
OS_STK *OSTaskStkInit(void (*task)(void *p_arg), void *p_arg, OS_STK *ptos, INT16U opt)
{
    (void)opt;
    const OS_STK task_addr = static_cast<OS_STK>(reinterpret_cast<uintptr_t>(task));
    OS_STK      *pstk      = ptos;

    *pstk = task_addr & ~static_cast<OS_STK>(1u);  // PC
    *--pstk = 0x14141414u;                            // LR
    *--pstk = 0x12121212u;                            // R12
    *--pstk = 0x11111111u;                            // R11
    *--pstk = 0x10101010u;                            // R10
    *--pstk = 0x09090909u;                            // R9
    *--pstk = 0x08080808u;                            // R8
    *--pstk = 0x07070707u;                            // R7
    *--pstk = 0x06060606u;                            // R6
    *--pstk = 0x05050505u;                            // R5
    *--pstk = 0x04040404u;                            // R4
    *--pstk = 0x03030303u;                            // R3
    *--pstk = 0x02020202u;                            // R2
    *--pstk = 0x01010101u;                            // R1
    *--pstk = static_cast<OS_STK>(reinterpret_cast<uintptr_t>(p_arg));  // R0
    *--pstk = ((task_addr & 1u) != 0u) ? ARM_SYS_MODE_THUMB : ARM_SYS_MODE_ARM;  // CPSR
    OS_CPU_TASK_FRAME_BUILT(pstk, task, p_arg);
    return pstk;
}

void OSInitHookBegin(void)
{
    OSTmrCtr = 0u;
}

void OSInitHookEnd(void)
{
}

void OSTCBInitHook(OS_TCB *ptcb)
{
    (void)ptcb;
}

void OSTaskCreateHook(OS_TCB *ptcb)
{
    (void)ptcb;
}

void OSTaskDelHook(OS_TCB *ptcb)
{
    (void)ptcb;
}

void OSTaskIdleHook(void)
{
}

void OSTaskStatHook(void)
{
}

OS_HOT void OSTaskSwHook(void)
{
}

// Signals the timer task on every OS_TMR_TICK_DIVIDER-th tick (os_cpu_hook.h).
OS_HOT void OSTimeTickHook(void)
{
    OS_CPU_TimeTickHookInline();
}

#if !defined(OS_CPU_HOST) && OS_CFG_LOW_POWER_IDLE_EN
namespace {

// The chip's registers the idle sleep uses.
volatile INT32U &OS_CPU_Reg(INT32U addr)
{
    return *reinterpret_cast<volatile INT32U *>(addr);
}
constexpr INT32U PMC_SCDR = 0xFFFFFC04u;       // system clock disable
constexpr INT32U PMC_SCDR_PCK = 1u << 0;       // the processor clock
constexpr INT32U PIT_MR = 0xFFFFFD30u;         // PIV in bits 0-19
constexpr INT32U PIT_PIIR = 0xFFFFFD3Cu;       // CPIV in bits 0-19, PICNT in 20-31
constexpr INT32U PIT_PIV_MSK = 0x000FFFFFu;

// Now, in PIT counts since the kernel started: the ticks counted, the
// periods that ended since the last acknowledge (the tick not yet served),
// and the count in the current period. Wraps at 2^32, as a difference may.
// Interrupts masked.
INT32U OS_CPU_PitNow(void)
{
    const INT32U piir = OS_CPU_Reg(PIT_PIIR);
    const INT32U period = (OS_CPU_Reg(PIT_MR) & PIT_PIV_MSK) + 1u;
    return (OSTime + (piir >> 20)) * period + (piir & PIT_PIV_MSK);
}

}  // namespace

// The clock is stopped with interrupts masked, so that no interrupt can come
// between the decision to sleep and the stop: the AIC's request restarts
// the clock whatever the mask (a pending one at once), the time asleep is
// read on waking, and the interrupt is served when the section ends.
OS_HOT INT32U OS_CPU_IdleSleep(void)
{
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    const INT32U before = OS_CPU_PitNow();
    OS_CPU_Reg(PMC_SCDR) = PMC_SCDR_PCK;   // asleep until an interrupt is requested
    const INT32U asleep = OS_CPU_PitNow() - before;
    OS_EXIT_CRITICAL();
    return asleep;
}
#endif
