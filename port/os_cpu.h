// CPU port of the Torvanex kernel for the ARM7TDMI core (AT91SAM7S64).
//
// The port's basic types, its critical-section macros, the processor status
// values a task frame starts with, the exception identifiers and vector slot
// addresses, and the prototypes of the routines the instruction-level half of
// the port provides.
//
// The numeric constants are plain macros, and everything else sits behind
// __ASSEMBLER__, so that the instruction-level files can include this header
// for the same values.

#ifndef TORVANEX_OS_CPU_H
#define TORVANEX_OS_CPU_H

// ----------------------------------------------------------------- constants

// A critical section keeps the previous status word in a local variable
// (cpu_sr) of the function that enters it.
#define OS_CRITICAL_METHOD 3

// Stacks grow from high addresses to low ones.
#define OS_STK_GROWTH 1

// CPSR bits.
#define OS_CPU_ARM_CPSR_I_BIT    0x00000080u  // IRQ masked
#define OS_CPU_ARM_CPSR_F_BIT    0x00000040u  // FIQ masked
#define OS_CPU_ARM_CPSR_T_BIT    0x00000020u  // Thumb state
#define OS_CPU_ARM_CPSR_INT_DIS  0x000000C0u  // I and F together
#define OS_CPU_ARM_CPSR_MODE_MSK 0x0000001Fu  // mode field M[4:0]
#define OS_CPU_ARM_CPSR_CTRL_MSK 0x000000FFu  // control byte: I, F, T, mode

// Processor modes (CPSR M[4:0]).
#define OS_CPU_ARM_MODE_USR 0x10u
#define OS_CPU_ARM_MODE_FIQ 0x11u
#define OS_CPU_ARM_MODE_IRQ 0x12u
#define OS_CPU_ARM_MODE_SVC 0x13u
#define OS_CPU_ARM_MODE_ABT 0x17u
#define OS_CPU_ARM_MODE_UND 0x1Bu
#define OS_CPU_ARM_MODE_SYS 0x1Fu

// Instruction set of a task, and the CPSR a task starts with: System mode,
// IRQ and FIQ enabled.
#define ARM_MODE_ARM       0x00000000u
#define ARM_MODE_THUMB     0x00000020u
#define ARM_SYS_MODE_ARM   (0x0000001Fu + ARM_MODE_ARM)
#define ARM_SYS_MODE_THUMB (0x0000001Fu + ARM_MODE_THUMB)

// Words in the saved context of a task: CPSR, R0-R12, LR, PC, from the lowest
// address up. OSTCBStkPtr points at the CPSR word.
#define OS_CPU_ARM_FRAME_WORDS 16u
#define OS_CPU_ARM_FRAME_CPSR  0u
#define OS_CPU_ARM_FRAME_R0    1u
#define OS_CPU_ARM_FRAME_LR    14u
#define OS_CPU_ARM_FRAME_PC    15u

// Exception identifiers, passed to OS_CPU_ExceptHndlr.
#define OS_CPU_ARM_EXCEPT_RESET          0u
#define OS_CPU_ARM_EXCEPT_UNDEF_INSTR    1u
#define OS_CPU_ARM_EXCEPT_SWI            2u
#define OS_CPU_ARM_EXCEPT_PREFETCH_ABORT 3u
#define OS_CPU_ARM_EXCEPT_DATA_ABORT     4u
#define OS_CPU_ARM_EXCEPT_ADDR_ABORT     5u
#define OS_CPU_ARM_EXCEPT_IRQ            6u
#define OS_CPU_ARM_EXCEPT_FIQ            7u
#define OS_CPU_ARM_EXCEPT_MAX            8u

// Exception vector slots: exception n has its instruction at n * 4 and the
// handler address that instruction loads at n * 4 + 0x20.
#define OS_CPU_ARM_EXCEPT_RESET_VECT_ADDR             0x00u
#define OS_CPU_ARM_EXCEPT_UNDEF_INSTR_VECT_ADDR       0x04u
#define OS_CPU_ARM_EXCEPT_SWI_VECT_ADDR               0x08u
#define OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_VECT_ADDR    0x0Cu
#define OS_CPU_ARM_EXCEPT_DATA_ABORT_VECT_ADDR        0x10u
#define OS_CPU_ARM_EXCEPT_ADDR_ABORT_VECT_ADDR        0x14u
#define OS_CPU_ARM_EXCEPT_IRQ_VECT_ADDR               0x18u
#define OS_CPU_ARM_EXCEPT_FIQ_VECT_ADDR               0x1Cu

#define OS_CPU_ARM_EXCEPT_RESET_HANDLER_ADDR          0x20u
#define OS_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER_ADDR    0x24u
#define OS_CPU_ARM_EXCEPT_SWI_HANDLER_ADDR            0x28u
#define OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER_ADDR 0x2Cu
#define OS_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER_ADDR     0x30u
#define OS_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER_ADDR     0x34u
#define OS_CPU_ARM_EXCEPT_IRQ_HANDLER_ADDR            0x38u
#define OS_CPU_ARM_EXCEPT_FIQ_HANDLER_ADDR            0x3Cu

// LDR PC, [PC, #0x18]: loads PC from the word 0x20 bytes beyond the
// instruction, that is from the slot's handler address.
#define OS_CPU_ARM_INSTR_JUMP_TO_HANDLER 0xE59FF018u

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
#define OS_ENTER_CRITICAL() \
    do {                    \
        cpu_sr = OS_CPU_SR_Save(); \
    } while (0)
#define OS_EXIT_CRITICAL() \
    do {                   \
        OS_CPU_SR_Restore(cpu_sr); \
    } while (0)

// Task-level context switch.
#define OS_TASK_SW() OSCtxSw()

#ifdef __cplusplus
extern "C" {
#endif

// Masks IRQ and FIQ and returns the CPSR as it was before.
OS_CPU_SR OS_CPU_SR_Save(void);
// Writes the control byte (I, F, T, mode) of cpu_sr back into the CPSR.
void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr);

// Starts the highest-priority ready task; never returns.
void OSStartHighRdy(void);
// Task-level switch from OSTCBCur to OSTCBHighRdy.
void OSCtxSw(void);
// Interrupt-level switch; the exception entry has already saved the
// interrupted task's frame. Never returns to its caller.
void OSIntCtxSw(void);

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

#ifdef __cplusplus
}
#endif

#endif  // __ASSEMBLER__

#endif  // TORVANEX_OS_CPU_H
