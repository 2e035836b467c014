@ Semihosting calls in ARM state. Each check exits with its own status when
@ the result is wrong, so a failing status names the call; 0 means all were
@ right. The times are stored for the test to compare with simulated time.
        .include "board.inc"

        .global main
main:
        semihost SYS_WRITE0, hello
        semihost SYS_WRITEC, letter_w
        semihost SYS_WRITE, write_stdout
        expect  0, 10
        semihost SYS_WRITE, write_stderr
        expect  0, 11
        semihost SYS_WRITE, write_bad_handle
        expect  4, 12                       @ nothing written
        semihost SYS_ERRNO, 0
        expect  9, 13                       @ EBADF
        semihost SYS_OPEN, open_tt_write
        expect  1, 14
        semihost SYS_OPEN, open_tt_append
        expect  2, 15
        semihost SYS_OPEN, open_file
        expect  -1, 16
        semihost SYS_ISTTY, handle_stdout
        expect  1, 17
        semihost SYS_TICKFREQ, 0
        expect  1000000000, 18

        ldr     r4, =20000                  @ let some simulated time pass
1:      subs    r4, r4, #1
        bne     1b
        .global at_clock
at_clock:
        semihost SYS_CLOCK, 0
        ldr     r1, =clock_cs
        str     r0, [r1]
        .global at_elapsed
at_elapsed:
        semihost SYS_ELAPSED, elapsed
        expect  0, 19
        semihost SYS_TIME, 0
        ldr     r1, =time_s
        str     r0, [r1]
        .global done
done:
        exit_status 0

        .section .rodata
hello:          .asciz  "hello, "
letter_w:       .byte   'w'
world:          .ascii  "orld\n"
to_stderr:      .ascii  "to stderr\n"
tt:             .asciz  ":tt"
file:           .asciz  "/etc/passwd"
        .balign 4
write_stdout:   .word   1, world, 5
write_stderr:   .word   2, to_stderr, 10
write_bad_handle: .word 5, world, 4
open_tt_write:  .word   tt, 4, 3
open_tt_append: .word   tt, 8, 3
open_file:      .word   file, 0, 11
handle_stdout:  .word   1

        .bss
        .balign 4
        .global clock_cs, elapsed, time_s
clock_cs:       .space  4
elapsed:        .space  8
time_s:         .space  4
