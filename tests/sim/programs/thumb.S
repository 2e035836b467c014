@ Semihosting from Thumb state (SWI 0xAB), then SYS_EXIT with the reason
@ EXIT_REASON.
        .include "board.inc"

        .global main
main:
        adr     r0, thumb_code + 1
        bx      r0

        .thumb
        .balign 4
thumb_code:
        movs    r0, #SYS_WRITE0
        adr     r1, message
        svc     0xAB
        movs    r0, #SYS_EXIT
        ldr     r1, =EXIT_REASON
        svc     0xAB
        b       .
        .balign 4
message:        .asciz  "thumb\n"
