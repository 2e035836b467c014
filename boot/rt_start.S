@ Run-time start-up: from the reset handler to main.
@
@ The RAM regions come from the linker script (boot/sam7s64.ld):
@   __data_load .. : the initial image of the initialised data, in flash
@   __data_start .. __data_end : initialised data, copied from that image;
@                                it begins with the hot code that runs from
@                                SRAM (__ramfunc_start .. __ramfunc_end)
@   __bss_start .. __bss_end   : zeroed data, ending at Stack_Top, so the
@                                whole stack block is cleared as well
@ All bounds are word aligned.

        .syntax unified
        .arm

@ ---------------------------------------------------------------------------
@ __main
@
@ Entry: from Reset_Handler, Supervisor mode, IRQ and FIQ enabled, ARM state.
@ Exit:  calls main() in Supervisor mode with IRQ and FIQ enabled and SP at
@        the stack base __user_initial_stackheap names; main does not return
@        (it ends in OSStart), and if it ever did, the core stops here.
@
@ The copy and the clear touch no stack: the clear runs over the Supervisor
@ stack itself, and nothing may be on it before that.
@ ---------------------------------------------------------------------------
        .text
        .global __main
        .type   __main, %function
__main:
        ldr     r0, =__data_load        @ 1. copy the initialised data
        ldr     r1, =__data_start
        ldr     r2, =__data_end
1:      cmp     r1, r2
        ldrlo   r3, [r0], #4
        strlo   r3, [r1], #4
        blo     1b

        ldr     r1, =__bss_start        @    and zero the rest, up to Stack_Top
        ldr     r2, =__bss_end
        mov     r3, #0
2:      cmp     r1, r2
        strlo   r3, [r1], #4
        blo     2b

        bl      __user_initial_stackheap    @ 2. r1 = stack base (uses no stack)
        mov     sp, r1                      @    still in Supervisor mode
        mov     sl, r3                      @    r10 = stack limit

        bl      __rt_lib_init           @ 3. C++ run-time state
        bl      main                    @ 4. Supervisor mode, interrupts enabled
3:      b       3b
        .size   __main, . - __main
        .ltorg

        .end
