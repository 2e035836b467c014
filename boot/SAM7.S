@ Reset vector table, reset handler, processor-mode stacks and the stack and
@ heap description for the run-time start-up, AT91SAM7S64.
@
@ The chip boots from its internal flash, which it also shows at address 0,
@ and the firmware never remaps: the table below is the exception vector
@ table for the whole run. Each vector loads the PC from the word 0x20 bytes
@ beyond it, so a vector taken through address 0 continues at the linked
@ address of its handler in the 0x001xxxxx range.

        .syntax unified
        .arm

@ ------------------------------------------------------------ stack sizes
@ The stack block, from Stack_Top downwards: IRQ, then System, then
@ Supervisor down to Stack_Mem. The Undefined, Abort and FIQ stacks are empty
@ (their SPs sit at Stack_Top): through this table those exceptions end in a
@ branch to self and never push anything.
@
@ The IRQ stack takes the 56-byte save area of the exception entry plus the
@ deepest handler chain of the tick (every 100th tick, when the tick hook
@ readies the timer task); IRQ_Stack_Size leaves a margin over the high-water
@ mark measured on the simulated board (see docs/performance.md). Its room
@ comes out of the Supervisor stack, which serves only the run-time start-up
@ and main, and is idle once the first task runs.
@
@ Images that test the port itself build this file with BOOT_VECTORS_TO_PORT
@ and stacks for the other exception modes (BOOT_*_STACK_SIZE), so that every
@ exception reaches the port's entries.
#ifndef BOOT_UND_STACK_SIZE
#define BOOT_UND_STACK_SIZE 0
#endif
#ifndef BOOT_ABT_STACK_SIZE
#define BOOT_ABT_STACK_SIZE 0
#endif
#ifndef BOOT_FIQ_STACK_SIZE
#define BOOT_FIQ_STACK_SIZE 0
#endif
#ifndef BOOT_IRQ_STACK_SIZE
#define BOOT_IRQ_STACK_SIZE 256
#endif
#ifndef BOOT_SVC_STACK_SIZE
#define BOOT_SVC_STACK_SIZE 896
#endif
        .equ    UND_Stack_Size, BOOT_UND_STACK_SIZE
        .equ    ABT_Stack_Size, BOOT_ABT_STACK_SIZE
        .equ    FIQ_Stack_Size, BOOT_FIQ_STACK_SIZE
        .equ    IRQ_Stack_Size, BOOT_IRQ_STACK_SIZE
        .equ    SYS_Stack_Size, 8
        .equ    SVC_Stack_Size, BOOT_SVC_STACK_SIZE
        .equ    Stack_Size, UND_Stack_Size + ABT_Stack_Size + FIQ_Stack_Size + IRQ_Stack_Size + SYS_Stack_Size + SVC_Stack_Size
        .equ    Heap_Size, 0

        .global IRQ_Stack_Size
        .global SVC_Stack_Size

@ CPSR control values (mode field, I and F) come from the port header.
#include "os_cpu.h"

@ ------------------------------------------------------ system registers
        .equ    RSTC_MR,   0xFFFFFD08   @ reset controller mode
        .equ    MC_FMR,    0xFFFFFF60   @ flash mode
        .equ    WDT_MR,    0xFFFFFD44   @ watchdog mode (write once)
        .equ    CKGR_MOR,  0xFFFFFC20   @ main oscillator
        .equ    CKGR_PLLR, 0xFFFFFC2C   @ PLL
        .equ    PMC_MCKR,  0xFFFFFC30   @ master clock
        .equ    PMC_SR,    0xFFFFFC68   @ clock status

        .equ    PMC_MOSCS,  0x01        @ PMC_SR: main oscillator stable
        .equ    PMC_LOCK,   0x04        @ PMC_SR: PLL locked
        .equ    PMC_MCKRDY, 0x08        @ PMC_SR: master clock ready

@ KEY 0xA5, URSTEN (NRST low resets the chip), ERSTL 4 (32 slow clocks).
        .equ    RSTC_MR_Val,   0xA5000401
@ FWS 1 (2 cycles per read), FMCN 50.
        .equ    MC_FMR_Val,    0x00320100
@ WDDIS: watchdog off. Only the first write after reset counts.
        .equ    WDT_MR_Val,    0x00008000
@ MOSCEN, OSCOUNT 6 (48 slow clocks of start-up time).
        .equ    CKGR_MOR_Val,  0x00000601
@ DIV 5, PLLCOUNT 28, OUT 0, MUL 25: 18.432 MHz * 26 / 5 = 95.8464 MHz.
        .equ    CKGR_PLLR_Val, 0x00191C05
@ CSS slow clock, PRES /2: the prescaler first, on the slow clock.
        .equ    PMC_MCKR_Pres, 0x00000004
@ CSS PLL, PRES /2: MCK = 47.9232 MHz.
        .equ    PMC_MCKR_Val,  0x00000007

@ ----------------------------------------------------- stack and heap
        .section STACK, "aw", %nobits
        .balign 8
        .global Stack_Mem
        .global Stack_Top
Stack_Mem:
        .space  Stack_Size
Stack_Top:

        .section HEAP, "aw", %nobits
        .balign 8
        .global Heap_Mem
Heap_Mem:
        .if     Heap_Size
        .space  Heap_Size
        .endif

@ ------------------------------------------------- reset vector table
        .section RESET, "ax"
        .global Vectors
Vectors:
        ldr     pc, [pc, #0x18]         @ 0x00 reset            -> Reset_Addr
        ldr     pc, [pc, #0x18]         @ 0x04 undefined        -> Undef_Addr
        ldr     pc, [pc, #0x18]         @ 0x08 SWI              -> SWI_Addr
        ldr     pc, [pc, #0x18]         @ 0x0C prefetch abort   -> PAbt_Addr
        ldr     pc, [pc, #0x18]         @ 0x10 data abort       -> DAbt_Addr
        mov     r0, r0                  @ 0x14 reserved
        ldr     pc, [pc, #0x18]         @ 0x18 IRQ              -> IRQ_Addr
        ldr     pc, [pc, #0x18]         @ 0x1C FIQ              -> FIQ_Addr

Reset_Addr:     .word   Reset_Handler
Undef_Addr:     .word   Undef_Handler
SWI_Addr:       .word   SWI_Handler
PAbt_Addr:      .word   PAbt_Handler
DAbt_Addr:      .word   DAbt_Handler
                .word   0               @ reserved
IRQ_Addr:       .word   IRQ_Handler     @ the port's interrupt entry itself
FIQ_Addr:       .word   FIQ_Handler

@ The IRQ vector leads straight to the port's interrupt entry (IRQ_Handler,
@ another name of OS_CPU_ARM_EXCEPT_IRQ_HANDLER), with no branch between.
@ Every other exception but reset stops the system here, with IRQ masked by
@ the exception entry (unless built to lead them all to the port).
        .global Undef_Handler
        .global SWI_Handler
        .global PAbt_Handler
        .global DAbt_Handler
        .global FIQ_Handler
#ifndef BOOT_VECTORS_TO_PORT
Undef_Handler:  b       Undef_Handler
SWI_Handler:    b       SWI_Handler
PAbt_Handler:   b       PAbt_Handler
DAbt_Handler:   b       DAbt_Handler
FIQ_Handler:    b       FIQ_Handler
#else
Undef_Handler:  b       OS_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER
SWI_Handler:    b       OS_CPU_ARM_EXCEPT_SWI_HANDLER
PAbt_Handler:   b       OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER
DAbt_Handler:   b       OS_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER
FIQ_Handler:    b       OS_CPU_ARM_EXCEPT_FIQ_HANDLER
#endif

@ ---------------------------------------------------------------------------
@ Reset_Handler
@
@ Entry: Supervisor mode, IRQ and FIQ masked, ARM state (the core's reset).
@ Exit:  never returns; branches to __main in Supervisor mode with IRQ and
@        FIQ enabled at the core and SP at the top of the Supervisor stack.
@
@ The clock waits poll their ready bits without a time-out: a clock that
@ never becomes ready stops the chip here.
@ ---------------------------------------------------------------------------
        .global Reset_Handler
        .type   Reset_Handler, %function
Reset_Handler:
        ldr     r0, =RSTC_MR
        ldr     r1, =RSTC_MR_Val
        str     r1, [r0]

        ldr     r0, =MC_FMR
        ldr     r1, =MC_FMR_Val
        str     r1, [r0]

        ldr     r0, =WDT_MR
        ldr     r1, =WDT_MR_Val
        str     r1, [r0]

        ldr     r2, =PMC_SR             @ r2 = clock status for the waits below

        ldr     r0, =CKGR_MOR
        ldr     r1, =CKGR_MOR_Val
        str     r1, [r0]
1:      ldr     r3, [r2]                @ wait for the main oscillator
        tst     r3, #PMC_MOSCS
        beq     1b

        ldr     r0, =CKGR_PLLR
        ldr     r1, =CKGR_PLLR_Val
        str     r1, [r0]
2:      ldr     r3, [r2]                @ wait for the PLL to lock
        tst     r3, #PMC_LOCK
        beq     2b

        ldr     r0, =PMC_MCKR
        mov     r1, #PMC_MCKR_Pres
        str     r1, [r0]
3:      ldr     r3, [r2]                @ wait for the master clock
        tst     r3, #PMC_MCKRDY
        beq     3b

        mov     r1, #PMC_MCKR_Val
        str     r1, [r0]
4:      ldr     r3, [r2]                @ and again, now on the PLL
        tst     r3, #PMC_MCKRDY
        beq     4b

@ The mode stacks, from Stack_Top downwards; r0 walks down the block (it is
@ not banked, so it carries over each mode switch).
        ldr     r0, =Stack_Top

        msr     cpsr_c, #OS_CPU_ARM_MODE_UND | OS_CPU_ARM_CPSR_INT_DIS   @ Undefined mode, masked
        mov     sp, r0
        sub     r0, r0, #UND_Stack_Size

        msr     cpsr_c, #OS_CPU_ARM_MODE_ABT | OS_CPU_ARM_CPSR_INT_DIS   @ Abort mode, masked
        mov     sp, r0
        sub     r0, r0, #ABT_Stack_Size

        msr     cpsr_c, #OS_CPU_ARM_MODE_FIQ | OS_CPU_ARM_CPSR_INT_DIS   @ FIQ mode, masked
        mov     sp, r0
        sub     r0, r0, #FIQ_Stack_Size

        msr     cpsr_c, #OS_CPU_ARM_MODE_IRQ | OS_CPU_ARM_CPSR_INT_DIS   @ IRQ mode, masked
        mov     sp, r0
        sub     r0, r0, #IRQ_Stack_Size

        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS   @ System mode, masked
        mov     sp, r0
        sub     r0, r0, #SYS_Stack_Size

        msr     cpsr_c, #OS_CPU_ARM_MODE_SVC                   @ Supervisor mode, IRQ and FIQ enabled
        mov     sp, r0
        sub     sl, r0, #SVC_Stack_Size             @ r10 = Stack_Mem, the stack limit

        ldr     r0, =__main
        bx      r0
        .size   Reset_Handler, . - Reset_Handler
        .ltorg

@ ---------------------------------------------------------------------------
@ __user_initial_stackheap
@
@ Called by the run-time start-up, in Supervisor mode. Uses no stack and
@ changes nothing but r0-r3:
@   r0 = heap base    = Heap_Mem
@   r1 = stack base   = Stack_Mem + SVC_Stack_Size (the initial Supervisor SP)
@   r2 = heap limit   = Heap_Mem + Heap_Size (no heap: equal to the base)
@   r3 = stack limit  = Stack_Mem
@ ---------------------------------------------------------------------------
        .text
        .global __user_initial_stackheap
        .type   __user_initial_stackheap, %function
__user_initial_stackheap:
        ldr     r0, =Heap_Mem
        ldr     r1, =Stack_Mem + SVC_Stack_Size
        ldr     r2, =Heap_Mem + Heap_Size
        ldr     r3, =Stack_Mem
        bx      lr
        .size   __user_initial_stackheap, . - __user_initial_stackheap
        .ltorg

        .end
