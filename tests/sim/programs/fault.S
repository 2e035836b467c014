@ Ways for a firmware to die, chosen by FAULT:
@   1 data abort: a load from the undefined area
@   2 undefined instruction
@   3 SWI into a handler that branches to itself
@   4 a branch to itself with IRQ and FIQ masked
@   5 a branch to itself with interrupts enabled but no source enabled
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
        .endif
        b       .
