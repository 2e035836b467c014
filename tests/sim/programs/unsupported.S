@ A semihosting call sam7sim does not serve: SYS_SYSTEM.
        .include "board.inc"

        .global main
main:
        semihost 0x12, 0
        exit_status 0
