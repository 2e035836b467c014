@ An idle wait: the PIT interrupts every 320 cycles (20 counts of MCK/16 at
@ the reset clock) while main branches to itself with IRQ enabled. The
@ handler counts the ticks in `ticks`.
        .include "board.inc"

        .equ    AIC_BASE, 0xFFFFF000
        .equ    AIC_SMR1, 0x004
        .equ    AIC_SVR1, 0x084
        .equ    AIC_IECR, 0x120
        .equ    AIC_EOICR, 0x130
        .equ    PIT_MR, 0xFFFFFD30
        .equ    PIT_PIVR, 0xFFFFFD38

        .global main
main:
        msr     cpsr_c, #0xD2               @ IRQ mode, masked: its stack
        ldr     sp, =stack_top - 256
        msr     cpsr_c, #0xD3               @ back to Supervisor
        ldr     r0, =AIC_BASE
        ldr     r1, =tick_isr
        str     r1, [r0, #AIC_SVR1]
        mov     r1, #0                      @ level-sensitive, priority 0
        str     r1, [r0, #AIC_SMR1]
        mov     r1, #1 << 1                 @ source 1: system controller
        str     r1, [r0, #AIC_IECR]
        ldr     r0, =PIT_MR
        ldr     r1, =(19 | 1 << 24 | 1 << 25) @ PIV = 19, PITEN, PITIEN
        str     r1, [r0]
        msr     cpsr_c, #0x13               @ Supervisor, IRQ and FIQ enabled
        .global idle
idle:
        b       idle

tick_isr:
        push    {r0, r1}
        ldr     r0, =PIT_PIVR
        ldr     r0, [r0]                    @ acknowledge the PIT
        ldr     r0, =ticks
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =AIC_BASE
        str     r0, [r0, #AIC_EOICR]
        pop     {r0, r1}
        subs    pc, lr, #4

        .bss
        .balign 4
        .global ticks
ticks:  .space  4
