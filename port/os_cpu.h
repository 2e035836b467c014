// CPU port of the Torvanex kernel for the ARM7TDMI core (AT91SAM7S64).
//
// The port's basic types, its critical-section macros, the processor status
// values a task frame starts with, the exception identifiers and vector slot
// addresses, and the prototypes of the routines the instruction-level half of
// the port provides.
//
// The numeric constants are plain macros, and everything else sits behind
// __ASSEMBLER__, so that the instruction-level files (os_cpu_a.S, and the
// start-up in boot/) include this header for the same values; the host port
// takes its simulated CPSR values from here as well. OS_CPU_U marks a
// constant unsigned in C and C++ and leaves it bare for the assembler, which
// knows no suffixes.

#ifndef TORVANEX_OS_CPU_H
#define TORVANEX_OS_CPU_H

#ifdef __ASSEMBLER__
#define OS_CPU_U(x) x
#else
#define OS_CPU_U(x) x##u
#endif

// ----------------------------------------------------------------- constants

// A critical section keeps the previous status word in a local variable
// (cpu_sr) of the function that enters it.
#define OS_CRITICAL_METHOD 3

// Stacks grow from high addresses to low ones.
#define OS_STK_GROWTH 1

// CPSR bits.
#define OS_CPU_ARM_CPSR_I_BIT    OS_CPU_U(0x00000080)  // IRQ masked
#define OS_CPU_ARM_CPSR_F_BIT    OS_CPU_U(0x00000040)  // FIQ masked
#define OS_CPU_ARM_CPSR_T_BIT    OS_CPU_U(0x00000020)  // Thumb state
#define OS_CPU_ARM_CPSR_INT_DIS  OS_CPU_U(0x000000C0)  // I and F together
#define OS_CPU_ARM_CPSR_MODE_MSK OS_CPU_U(0x0000001F)  // mode field M[4:0]
#define OS_CPU_ARM_CPSR_CTRL_MSK OS_CPU_U(0x000000FF)  // control byte: I, F, T, mode

// Processor modes (CPSR M[4:0]).
#define OS_CPU_ARM_MODE_USR OS_CPU_U(0x10)
#define OS_CPU_ARM_MODE_FIQ OS_CPU_U(0x11)
#define OS_CPU_ARM_MODE_IRQ OS_CPU_U(0x12)
#define OS_CPU_ARM_MODE_SVC OS_CPU_U(0x13)
#define OS_CPU_ARM_MODE_ABT OS_CPU_U(0x17)
#define OS_CPU_ARM_MODE_UND OS_CPU_U(0x1B)
#define OS_CPU_ARM_MODE_SYS OS_CPU_U(0x1F)

// Instruction set of a task, and the CPSR a task starts with: System mode,
// IRQ and FIQ enabled.
#define ARM_MODE_ARM       OS_CPU_U(0x00000000)
#define ARM_MODE_THUMB     OS_CPU_U(0x00000020)
#define ARM_SYS_MODE_ARM   (OS_CPU_ARM_MODE_SYS + ARM_MODE_ARM)
#define ARM_SYS_MODE_THUMB (OS_CPU_ARM_MODE_SYS + ARM_MODE_THUMB)

// Words in the saved context of a task: CPSR, R0-R12, LR, PC, from the lowest
// address up. OSTCBStkPtr points at the CPSR word.
#define OS_CPU_ARM_FRAME_WORDS OS_CPU_U(16)
#define OS_CPU_ARM_FRAME_CPSR  OS_CPU_U(0)
#define OS_CPU_ARM_FRAME_R0    OS_CPU_U(1)
#define OS_CPU_ARM_FRAME_LR    OS_CPU_U(14)
#define OS_CPU_ARM_FRAME_PC    OS_CPU_U(15)

// Bytes per frame word, and the save area an exception entry pushes on its
// own mode's stack: R0-R12 and the corrected LR.
#define OS_CPU_ARM_WORD_BYTES         OS_CPU_U(4)
#define OS_CPU_ARM_EXCEPT_SAVE_WORDS  OS_CPU_U(14)

// Exception identifiers, passed to OS_CPU_ExceptHndlr.
#define OS_CPU_ARM_EXCEPT_RESET          OS_CPU_U(0)
#define OS_CPU_ARM_EXCEPT_UNDEF_INSTR    OS_CPU_U(1)
#define OS_CPU_ARM_EXCEPT_SWI            OS_CPU_U(2)
#define OS_CPU_ARM_EXCEPT_PREFETCH_ABORT OS_CPU_U(3)
#define OS_CPU_ARM_EXCEPT_DATA_ABORT     OS_CPU_U(4)
#define OS_CPU_ARM_EXCEPT_ADDR_ABORT     OS_CPU_U(5)
#define OS_CPU_ARM_EXCEPT_IRQ            OS_CPU_U(6)
#define OS_CPU_ARM_EXCEPT_FIQ            OS_CPU_U(7)
#define OS_CPU_ARM_EXCEPT_MAX            OS_CPU_U(8)

// Exception vector slots: exception n has its instruction at n * 4 and the
// handler address that instruction loads at n * 4 + 0x20.
#define OS_CPU_ARM_EXCEPT_RESET_VECT_ADDR             OS_CPU_U(0x00)
#define OS_CPU_ARM_EXCEPT_UNDEF_INSTR_VECT_ADDR       OS_CPU_U(0x04)
#define OS_CPU_ARM_EXCEPT_SWI_VECT_ADDR               OS_CPU_U(0x08)
#define OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_VECT_ADDR    OS_CPU_U(0x0C)
#define OS_CPU_ARM_EXCEPT_DATA_ABORT_VECT_ADDR        OS_CPU_U(0x10)
#define OS_CPU_ARM_EXCEPT_ADDR_ABORT_VECT_ADDR        OS_CPU_U(0x14)
#define OS_CPU_ARM_EXCEPT_IRQ_VECT_ADDR               OS_CPU_U(0x18)
#define OS_CPU_ARM_EXCEPT_FIQ_VECT_ADDR               OS_CPU_U(0x1C)

#define OS_CPU_ARM_EXCEPT_RESET_HANDLER_ADDR          OS_CPU_U(0x20)
#define OS_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER_ADDR    OS_CPU_U(0x24)
#define OS_CPU_ARM_EXCEPT_SWI_HANDLER_ADDR            OS_CPU_U(0x28)
#define OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER_ADDR OS_CPU_U(0x2C)
#define OS_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER_ADDR     OS_CPU_U(0x30)
#define OS_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER_ADDR     OS_CPU_U(0x34)
#define OS_CPU_ARM_EXCEPT_IRQ_HANDLER_ADDR            OS_CPU_U(0x38)
#define OS_CPU_ARM_EXCEPT_FIQ_HANDLER_ADDR            OS_CPU_U(0x3C)

// LDR PC, [PC, #0x18]: loads PC from the word 0x20 bytes beyond the
// instruction, that is from the slot's handler address.
#define OS_CPU_ARM_INSTR_JUMP_TO_HANDLER OS_CPU_U(0xE59FF018)

#ifndef __ASSEMBLER__

// --------------------------------------------------------------------- types

typedef unsigned char  BOOLEAN;
typedef unsigned char  INT8U;
typedef signed char    INT8S;
typedef unsigned short INT16U;
typedef signed short   INT16S;
typedef unsigned int   INT32U;
typedef signed int     INT32S;
typedef float          FP32;
typedef double         FP64;

typedef unsigned int OS_STK;     // one stack word
typedef unsigned int OS_CPU_SR;  // a complete copy of the CPSR

static_assert(sizeof(INT8U) == 1 && sizeof(INT16U) == 2 && sizeof(INT32U) == 4,
              "the kernel's integer types have fixed widths");
static_assert(sizeof(OS_STK) == 4 && sizeof(OS_CPU_SR) == 4,
              "stack words and status words are 32 bits");

// ------------------------------------------------------- critical sections

// Every function that uses them declares `OS_CPU_SR cpu_sr = 0;`. Sections
// nest: an inner save returns a value with I and F already set, so only the
// outermost exit unmasks.
//
// In ARM code they are inline: the MRS/MSR of OS_CPU_SR_Save and
// OS_CPU_SR_Restore in the caller (OS_CPU_SR_SaveInline,
// OS_CPU_SR_RestoreInline below), with the same read-back of the mask and
// the same value saved. Thumb code on this core has no MRS or MSR, and calls
// the two routines; so does the host port, which simulates the mask.
#if defined(OS_CPU_HOST) || defined(__thumb__)
#define OS_ENTER_CRITICAL() \
    do {                    \
        cpu_sr = OS_CPU_SR_Save(); \
    } while (0)
#define OS_EXIT_CRITICAL() \
    do {                   \
        OS_CPU_SR_Restore(cpu_sr); \
    } while (0)
#else
#define OS_ENTER_CRITICAL() \
    do {                    \
        cpu_sr = OS_CPU_SR_SaveInline(); \
    } while (0)
#define OS_EXIT_CRITICAL() \
    do {                   \
        OS_CPU_SR_RestoreInline(cpu_sr); \
    } while (0)
#define OS_CPU_SR_INLINE 1
#endif

// Task-level context switch.
#define OS_TASK_SW() OSCtxSw()

// On the board OSTimeTick does the tick hook's work in place (os_cpu_hook.h)
// instead of calling OSTimeTickHook, which does the same for other callers.
#if !defined(OS_CPU_HOST)
#define OS_CPU_TIME_TICK_HOOK_INLINE 1
#endif

// OSTaskStkInit reports every frame it has built. On the board this is
// nothing. The host port (built with OS_CPU_HOST) keeps the upper halves of
// the entry address and argument, which a 32-bit frame word cannot hold, in a
// table of its own keyed by the frame.
#if defined(OS_CPU_HOST)
#define OS_CPU_TASK_FRAME_BUILT(frame, task, p_arg) OS_CPU_HostFrameBuilt((frame), (task), (p_arg))
#else
#define OS_CPU_TASK_FRAME_BUILT(frame, task, p_arg) ((void)0)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Masks IRQ and FIQ and returns the CPSR as it was before.
OS_CPU_SR OS_CPU_SR_Save(void);
// Writes the control byte (I, F, T, mode) of cpu_sr back into the CPSR.
void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr);

#if defined(OS_CPU_SR_INLINE)
// OS_CPU_SR_Save and OS_CPU_SR_Restore in the caller. "memory" keeps the
// compiler from moving loads and stores of shared data out of the section.
static inline __attribute__((always_inline)) OS_CPU_SR OS_CPU_SR_SaveInline(void)
{
    OS_CPU_SR cpu_sr;
    OS_CPU_SR check;
    __asm__ volatile(
        "mrs     %0, cpsr\n"
        "1:\n\t"
        "orr     %1, %0, #0xC0\n\t"  // mask IRQ and FIQ, same mode and state
        "msr     cpsr_c, %1\n\t"
        "mrs     %1, cpsr\n\t"
        "and     %1, %1, #0xC0\n\t"
        "cmp     %1, #0xC0\n\t"
        "bne     1b"                   // not both set: write again
        : "=&r"(cpu_sr), "=&r"(check)
        :
        : "memory", "cc");
    return cpu_sr;
}

static inline __attribute__((always_inline)) void OS_CPU_SR_RestoreInline(OS_CPU_SR cpu_sr)
{
    __asm__ volatile("msr     cpsr_c, %0" : : "r"(cpu_sr) : "memory");
}
#endif

// Starts the highest-priority ready task; never returns.
void OSStartHighRdy(void);
// Task-level switch from OSTCBCur to OSTCBHighRdy.
void OSCtxSw(void);
// Interrupt-level switch; the exception entry has already saved the
// interrupted task's frame. Never returns to its caller on the board (the
// compiler is told so, and keeps nothing for after the call); the host port
// comes back through it when the interrupted task is switched in again.
#if defined(OS_CPU_HOST)
void OSIntCtxSw(void);
#else
__attribute__((noreturn)) void OSIntCtxSw(void);
#endif

#if !defined(OS_CPU_HOST)
// Low-power idle (OS_CFG_LOW_POWER_IDLE_EN): stops the processor clock until
// the next interrupt, lets that interrupt be served, and returns the time
// asleep in PIT counts (MCK/16). Called by the idle task only.
INT32U OS_CPU_IdleSleep(void);
#endif

// The eight exception entries the vector table leads to.
void OS_CPU_ARM_EXCEPT_RESET_HANDLER(void);
void OS_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER(void);
void OS_CPU_ARM_EXCEPT_SWI_HANDLER(void);
void OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER(void);
void OS_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER(void);
void OS_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER(void);
void OS_CPU_ARM_EXCEPT_IRQ_HANDLER(void);
void OS_CPU_ARM_EXCEPT_FIQ_HANDLER(void);

// The board's dispatcher, called by every exception entry with its
// identifier, in the exception's own mode.
void OS_CPU_ExceptHndlr(INT32U except_id);

// Clock ticks since the timer task was last signalled.
extern INT16U OSTmrCtr;

#if defined(OS_CPU_HOST)
// Host port: records the full entry address and argument of a frame.
void OS_CPU_HostFrameBuilt(OS_STK *frame, void (*task)(void *p_arg), void *p_arg);
#endif

#ifdef __cplusplus
}
#endif

#endif  // __ASSEMBLER__

#endif  // TORVANEX_OS_CPU_H
