@ A semihosting call sam7sim does not serve: SYS_READC.
        .include "board.inc"

        .global main
main:
        semihost 0x07, 0
        exit_status 0
