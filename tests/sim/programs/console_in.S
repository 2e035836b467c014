@ Semihosting console input: opens ":tt" for reading, reads four bytes with
@ SYS_READ and one with SYS_READC, writes them back to stdout, then checks
@ what both calls return at the end of the input.
        .include "board.inc"

        .global main
main:
        semihost SYS_OPEN, open_tt_read
        expect  3, 10
        semihost SYS_READ, read_four
        expect  0, 11                       @ all four read
        semihost SYS_READC, 0
        ldr     r1, =letter
        strb    r0, [r1]
        semihost SYS_WRITE, write_four
        semihost SYS_WRITEC, letter
        semihost SYS_READ, read_four
        expect  4, 12                       @ end of input: nothing read
        semihost SYS_READC, 0
        expect  -1, 13
        exit_status 0

        .section .rodata
tt:             .asciz  ":tt"
        .balign 4
open_tt_read:   .word   tt, 0, 3
read_four:      .word   3, buffer, 4
write_four:     .word   1, buffer, 4

        .bss
buffer:         .space  4
letter:         .space  4
