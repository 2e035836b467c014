@ Ways for a firmware to die, chosen by FAULT:
@   1 data abort: a load from the undefined area
@   2 undefined instruction
@   3 SWI into a handler that branches to itself
@   4 a branch to itself with IRQ and FIQ masked
@   5 a branch to itself with interrupts enabled but no source enabled
@   6 an IRQ handler (the PIT's) that branches to itself
@   7 the PIT interrupt enabled with no vector (AIC_SVR1 = 0)
@   8 the processor clock stopped (PMC_SCDR) with the watchdog off and no
@     interrupt source enabled
@   9 as 8, but with the watchdog still armed to reset the chip
@  10 a stack pointer that wrapped below address 0: a push lands in the
@     memory controller (MC_RCR toggles the remap), then a masked wait
@  11 a jump into erased flash, where nothing was loaded
@  12 a jump into SRAM that nothing wrote (zeroed at power-on)
        .include "board.inc"

        .global main
main:
        ldr     r7, =0x7777
        .if FAULT == 1
        ldr     r0, =0x10000004
        .global faulting_load
faulting_load:
        ldr     r1, [r0]
        .size   faulting_load, 4
        .elseif FAULT == 2
        .word   0xE7F000F0                  @ permanently undefined
        .elseif FAULT == 3
        svc     0x10
        .elseif FAULT == 4
        msr     cpsr_c, #0xD3               @ Supervisor, I and F set
        b       .
        .elseif FAULT == 5
        msr     cpsr_c, #0x13               @ Supervisor, I and F clear
        b       .
        .elseif FAULT == 6 || FAULT == 7
        msr     cpsr_c, #0xD2               @ IRQ mode: its stack
        ldr     sp, =stack_top - 256
        msr     cpsr_c, #0xD3
        ldr     r0, =0xFFFFF000             @ AIC
        .if FAULT == 6
        ldr     r1, =irq_spin
        .else
        mov     r1, #0
        .endif
        str     r1, [r0, #0x084]            @ AIC_SVR1
        mov     r1, #1 << 1
        str     r1, [r0, #0x120]            @ AIC_IECR: source 1
        ldr     r0, =0xFFFFFD30             @ PIT_MR: PIV = 19, PITEN, PITIEN
        ldr     r1, =(19 | 1 << 24 | 1 << 25)
        str     r1, [r0]
        msr     cpsr_c, #0x13               @ IRQ enabled
        b       .
        .elseif FAULT == 8 || FAULT == 9
        .if FAULT == 8
        ldr     r0, =0xFFFFFD44             @ WDT_MR: WDDIS
        mov     r1, #1 << 15
        str     r1, [r0]
        .endif
        ldr     r0, =0xFFFFFC04             @ PMC_SCDR: PCK
        mov     r1, #1
        str     r1, [r0]
        .global after_sleep
after_sleep:
        b       .
        .elseif FAULT == 10
        ldr     sp, =0xFFFFFF10
        mov     r0, #1                      @ MC_RCR: RCB toggles the remap
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        .global wild_push
wild_push:
        push    {r0-r3}                     @ 0xFFFFFF00-0xFFFFFF0C
        msr     cpsr_c, #0xD3
        b       .
        .elseif FAULT == 11
        ldr     r0, =0x00108000
        bx      r0
        .elseif FAULT == 12
        ldr     r0, =0x00203000
        bx      r0
        .endif
        b       .

        .global irq_spin
irq_spin:
        b       irq_spin
