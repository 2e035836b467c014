@ Deep calls for the profile: main calls down, which calls itself until
@ it is 100 deep, then via_tail, which ends in a tail call to tail_leaf
@ (a branch to its first instruction, LR left as main set it).
        .include "board.inc"

        .global main
        .type   main, %function
main:
        mov     r0, #100
        bl      down
        bl      via_tail
        exit_status 0
        .size   main, . - main

        .type   down, %function
down:
        push    {r4, lr}
        subs    r0, r0, #1
        blne    down
        pop     {r4, pc}
        .size   down, . - down

        .type   tail_leaf, %function
tail_leaf:
        add     r1, r1, #1
        bx      lr
        .size   tail_leaf, . - tail_leaf

        .type   via_tail, %function
via_tail:
        mov     r1, #3
        b       tail_leaf
        .size   via_tail, . - via_tail
