@ A program to debug: main calls an ARM function and a Thumb function in
@ turn, for ever, and counts the turns in `turns`. Constants of several sizes
@ for reading by name.
        .include "board.inc"

        .global main
main:
        ldr     r4, =turns
        mov     r5, #0
        mov     r6, #0
loop:
        bl      arm_work
        ldr     r0, =thumb_work
        orr     r0, r0, #1
        mov     lr, pc
        bx      r0
        ldr     r1, [r4]
        add     r1, r1, #1
        str     r1, [r4]
        b       loop

        .global arm_work
        .type   arm_work, %function
arm_work:
        add     r5, r5, #1
        bx      lr
        .size   arm_work, . - arm_work

        .thumb
        .global thumb_work
        .type   thumb_work, %function
        .thumb_func
thumb_work:
        adds    r6, #1
        adds    r6, #1
        bx      lr
        .size   thumb_work, . - thumb_work

        .section .rodata
        .global byte_value, half_value, word_value, six_bytes
        .type   byte_value, %object
byte_value:     .byte   0xAB
        .size   byte_value, 1
        .balign 2
        .type   half_value, %object
half_value:     .hword  0xBEEF
        .size   half_value, 2
        .balign 4
        .type   word_value, %object
word_value:     .word   0xDEADBEEF
        .size   word_value, 4
        .type   six_bytes, %object
six_bytes:      .byte   1, 2, 3, 0xA4, 0xB5, 0xC6
        .size   six_bytes, 6

        .bss
        .balign 4
        .global turns
        .type   turns, %object
turns:  .space  4
        .size   turns, 4
