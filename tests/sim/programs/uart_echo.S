@ The debug unit as a console at the reset clock: prints "hi\n", then echoes
@ every character it receives, polling the status bits.
        .include "board.inc"

        .equ    DBGU_BASE, 0xFFFFF200
        .equ    DBGU_CR, 0x00
        .equ    DBGU_MR, 0x04
        .equ    DBGU_SR, 0x14
        .equ    DBGU_RHR, 0x18
        .equ    DBGU_THR, 0x1C
        .equ    DBGU_BRGR, 0x20

        .global main
main:
        ldr     r0, =0xFFFFFD44             @ WDT_MR = WDDIS: no watchdog resets
        mov     r1, #0x8000
        str     r1, [r0]
        ldr     r4, =DBGU_BASE
        mov     r0, #1                      @ CD = 1: MCK / 16
        str     r0, [r4, #DBGU_BRGR]
        mov     r0, #0x800                  @ PAR = none
        str     r0, [r4, #DBGU_MR]
        mov     r0, #0x50                   @ RXEN | TXEN
        str     r0, [r4, #DBGU_CR]
        mov     r0, #'h'
        bl      put
        mov     r0, #'i'
        bl      put
        mov     r0, #'\n'
        bl      put
echo:
        ldr     r1, [r4, #DBGU_SR]
        tst     r1, #1                      @ RXRDY
        beq     echo
        ldr     r0, [r4, #DBGU_RHR]
        bl      put
        b       echo

@ r0 -> DBGU_THR once TXRDY is set.
put:
        ldr     r1, [r4, #DBGU_SR]
        tst     r1, #2                      @ TXRDY
        beq     put
        str     r0, [r4, #DBGU_THR]
        bx      lr
