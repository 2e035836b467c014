@ A known call tree for the profile and the coverage: main calls outer
@ twice and thumb_leaf once, outer calls leaf twice; never_called and the
@ branch to too_many never run. The conditional instructions have known
@ outcomes: leaf's movne passes twice and fails twice, its bge and
@ thumb_leaf's bne fail every time.
        .include "board.inc"

        .global main
        .type   main, %function
main:
        mov     r0, #0
        bl      outer
        bl      outer
        ldr     r1, =thumb_leaf + 1
        mov     lr, pc
        bx      r1
        exit_status 0
        .size   main, . - main

        .type   outer, %function
outer:
        push    {r4, lr}
        bl      leaf
        bl      leaf
        pop     {r4, pc}
        .size   outer, . - outer

        .type   leaf, %function
leaf:
        add     r0, r0, #1
        tst     r0, #1
        movne   r2, r0
        cmp     r0, #100
        bge     too_many
        bx      lr
too_many:
        b       too_many
        .size   leaf, . - leaf

        .type   never_called, %function
never_called:
        mov     r0, #1
        bx      lr
        .size   never_called, . - never_called

        .thumb
        .type   thumb_leaf, %function
        .thumb_func
thumb_leaf:
        adds    r0, #1
        cmp     r0, #5
        bne     1f
        adds    r0, #0
1:      bx      lr
        .size   thumb_leaf, . - thumb_leaf
