@ Drives PA0 low and high in a loop of 7 cycles: two stores of 2 cycles and
@ a branch of 3, with flash at 0 wait states. The pin is low for 2 cycles
@ and high for 5.
        .include "board.inc"

        .global main
main:
        ldr     r0, =PMC_PCER
        mov     r1, #1 << 2                 @ PIOA clock
        str     r1, [r0]
        ldr     r0, =PIOA_BASE
        mov     r1, #1
        str     r1, [r0, #PIO_PER]
        str     r1, [r0, #PIO_OER]
        .global toggle_loop
toggle_loop:
        str     r1, [r0, #PIO_CODR]
        str     r1, [r0, #PIO_SODR]
        b       toggle_loop
