@ A program for the Python module's tests: its behaviour follows variables a
@ script writes, and it counts an interrupt only a script raises.
@  - `led_on` (a word, 0 at reset): while it is not 0 the loop drives PA0 low
@    (LED1 lit), else high; `loops` counts the turns of the loop.
@  - AIC source 12 (TC0, which has no model) is positive-edge triggered and
@    enabled; its handler `tc0_isr` counts in `irq_count`.
@ It runs at the reset clock (32768 Hz slow clock, no wait states).
        .include "board.inc"

        .equ    AIC_BASE, 0xFFFFF000
        .equ    AIC_SMR12, 0x030
        .equ    AIC_SVR12, 0x0B0
        .equ    AIC_IECR, 0x120
        .equ    AIC_EOICR, 0x130
        .equ    SRCTYPE_POSITIVE_EDGE, 1 << 5

        .global main
main:
        msr     cpsr_c, #0xD2               @ IRQ mode, masked: its stack
        ldr     sp, =stack_top - 256
        msr     cpsr_c, #0xD3               @ back to Supervisor
        ldr     r0, =PMC_PCER
        mov     r1, #1 << 2                 @ PIOA clock
        str     r1, [r0]
        ldr     r0, =PIOA_BASE
        mov     r1, #1
        str     r1, [r0, #PIO_PER]
        str     r1, [r0, #PIO_OER]
        str     r1, [r0, #PIO_SODR]         @ PA0 high: LED1 off
        ldr     r0, =AIC_BASE
        ldr     r1, =tc0_isr
        str     r1, [r0, #AIC_SVR12]
        mov     r1, #SRCTYPE_POSITIVE_EDGE
        str     r1, [r0, #AIC_SMR12]
        mov     r1, #1 << 12
        str     r1, [r0, #AIC_IECR]
        msr     cpsr_c, #0x13               @ Supervisor, IRQ and FIQ enabled
        ldr     r0, =PIOA_BASE
        ldr     r2, =led_on
        ldr     r3, =loops
        mov     r1, #1
        .global loop
loop:
        ldr     r4, [r2]
        cmp     r4, #0
        strne   r1, [r0, #PIO_CODR]
        streq   r1, [r0, #PIO_SODR]
        ldr     r4, [r3]
        add     r4, r4, #1
        str     r4, [r3]
        b       loop

        .global tc0_isr
        .type   tc0_isr, %function
tc0_isr:
        push    {r0, r1}
        ldr     r0, =irq_count
        ldr     r1, [r0]
        add     r1, r1, #1
        str     r1, [r0]
        ldr     r0, =AIC_BASE
        str     r0, [r0, #AIC_EOICR]
        pop     {r0, r1}
        subs    pc, lr, #4
        .size   tc0_isr, . - tc0_isr

        .bss
        .balign 4
        .global led_on, loops, irq_count, table
        .type   led_on, %object
        .size   led_on, 4
led_on: .space  4
        .type   loops, %object
        .size   loops, 4
loops:  .space  4
        .type   irq_count, %object
        .size   irq_count, 4
irq_count: .space 4
        .type   table, %object
        .size   table, 6
table:  .space  6
