@ Instruction-level pieces of the port test image: tasks that hold every
@ register at a known value and check it on every pass, helpers that set the
@ condition flags around the critical-section routines, and the instructions
@ whose exceptions the tests follow.

        .syntax unified

@ ---------------------------------------------------------------------------
@ FrameTask (ARM): R0-R10 and LR hold 0xA0000000 + n << 24, R11 a copy of
@ SP, R12 the pass count (also stored in FrameLoops), and the flags N and C
@ set, Z and V clear. Each pass checks the flags many times over (so that
@ most interrupts land while they are live), then every register. A
@ mismatch stores the registers as found below SP, sets FrameFailures and
@ stops the task.
@ ---------------------------------------------------------------------------
        .arm
        .text
        .global FrameTask
        .type   FrameTask, %function
FrameTask:
        mov     r0, #0xA0000000
        mov     r1, #0xA1000000
        mov     r2, #0xA2000000
        mov     r3, #0xA3000000
        mov     r4, #0xA4000000
        mov     r5, #0xA5000000
        mov     r6, #0xA6000000
        mov     r7, #0xA7000000
        mov     r8, #0xA8000000
        mov     r9, #0xA9000000
        mov     r10, #0xAA000000
        mov     r11, sp
        mov     r12, #0
        mov     lr, #0xAE000000
        .global FrameTaskLoop
FrameTaskLoop:
        msr     cpsr_f, #0xA0000000     @ N and C set, Z and V clear
        .rept   32
        bpl     FrameTaskFail
        beq     FrameTaskFail
        bcc     FrameTaskFail
        bvs     FrameTaskFail
        .endr
        cmp     r0, #0xA0000000
        bne     FrameTaskFail
        cmp     r1, #0xA1000000
        bne     FrameTaskFail
        cmp     r2, #0xA2000000
        bne     FrameTaskFail
        cmp     r3, #0xA3000000
        bne     FrameTaskFail
        cmp     r4, #0xA4000000
        bne     FrameTaskFail
        cmp     r5, #0xA5000000
        bne     FrameTaskFail
        cmp     r6, #0xA6000000
        bne     FrameTaskFail
        cmp     r7, #0xA7000000
        bne     FrameTaskFail
        cmp     r8, #0xA8000000
        bne     FrameTaskFail
        cmp     r9, #0xA9000000
        bne     FrameTaskFail
        cmp     r10, #0xAA000000
        bne     FrameTaskFail
        cmp     lr, #0xAE000000
        bne     FrameTaskFail
        cmp     sp, r11
        bne     FrameTaskFail
        .global FrameTaskScratch        @ from here to the loop's end r0 and SP vary
FrameTaskScratch:
        stmfd   sp!, {r0}               @ r0 as scratch for the pass count
        ldr     r0, =FrameLoops
        ldr     r0, [r0]
        cmp     r0, r12
        ldmfd   sp!, {r0}
        bne     FrameTaskFail
        add     r12, r12, #1
        stmfd   sp!, {r0}
        ldr     r0, =FrameLoops
        str     r12, [r0]
        ldmfd   sp!, {r0}
        b       FrameTaskLoop

FrameTaskFail:
        stmfd   sp!, {r0-r12, lr}       @ the registers as found
        mrs     r0, cpsr
        stmfd   sp!, {r0}
        ldr     r0, =FrameFailSp
        str     sp, [r0]
        ldr     r0, =FrameFailures
        mov     r1, #1
        str     r1, [r0]
1:      b       1b
        .size   FrameTask, . - FrameTask
        .ltorg

@ ---------------------------------------------------------------------------
@ ClobberRegisters (ARM): overwrites every register the ABI lets a callee
@ touch for a moment, flags included, and restores the ones it must keep:
@ whatever a switched-out task left in the core is gone afterwards.
@ ---------------------------------------------------------------------------
        .global ClobberRegisters
        .type   ClobberRegisters, %function
ClobberRegisters:
        stmfd   sp!, {r4-r11, lr}
        mov     r0, #0x5A
        mov     r1, r0
        mov     r2, r0
        mov     r3, r0
        mov     r4, r0
        mov     r5, r0
        mov     r6, r0
        mov     r7, r0
        mov     r8, r0
        mov     r9, r0
        mov     r10, r0
        mov     r11, r0
        mov     r12, r0
        mov     lr, r0
        msr     cpsr_f, #0x50000000     @ Z and V set
        ldmfd   sp!, {r4-r11, lr}
        bx      lr
        .size   ClobberRegisters, . - ClobberRegisters

@ ---------------------------------------------------------------------------
@ OS_CPU_SR SaveWithFlags(void) (ARM): OS_CPU_SR_Save with N and V set on
@ entry; returns its result.
@ ---------------------------------------------------------------------------
        .global SaveWithFlags
        .type   SaveWithFlags, %function
SaveWithFlags:
        stmfd   sp!, {r4, lr}
        msr     cpsr_f, #0x90000000     @ N and V set
        bl      OS_CPU_SR_Save
        ldmfd   sp!, {r4, lr}
        bx      lr
        .size   SaveWithFlags, . - SaveWithFlags

@ ---------------------------------------------------------------------------
@ INT32U RestoreKeepsFlags(OS_CPU_SR cpu_sr) (ARM): clears the flags, calls
@ OS_CPU_SR_Restore(cpu_sr) and returns the CPSR it left.
@ ---------------------------------------------------------------------------
        .global RestoreKeepsFlags
        .type   RestoreKeepsFlags, %function
RestoreKeepsFlags:
        stmfd   sp!, {r4, lr}
        msr     cpsr_f, #0              @ N, Z, C, V clear
        bl      OS_CPU_SR_Restore
        mrs     r0, cpsr
        ldmfd   sp!, {r4, lr}
        bx      lr
        .size   RestoreKeepsFlags, . - RestoreKeepsFlags

@ ---------------------------------------------------------------------------
@ INT32U ReadCpsr(void), INT32U ReadSpsr(void) (ARM)
@ ---------------------------------------------------------------------------
        .global ReadCpsr
        .type   ReadCpsr, %function
ReadCpsr:
        mrs     r0, cpsr
        bx      lr
        .size   ReadCpsr, . - ReadCpsr

        .global ReadSpsr
        .type   ReadSpsr, %function
ReadSpsr:
        mrs     r0, spsr
        bx      lr
        .size   ReadSpsr, . - ReadSpsr

@ ---------------------------------------------------------------------------
@ RaiseSwiAndUndef (ARM): an SWI and an undefined instruction, each of which
@ must come back to the instruction after it.
@ ---------------------------------------------------------------------------
        .global RaiseSwiAndUndef
        .type   RaiseSwiAndUndef, %function
RaiseSwiAndUndef:
        .global ExcSwi
ExcSwi:
        swi     0x42
        .global ExcSwiNext
ExcSwiNext:
        .global ExcUndef
ExcUndef:
        .word   0xE7F000F0              @ permanently undefined
        .global ExcUndefNext
ExcUndefNext:
        bx      lr
        .size   RaiseSwiAndUndef, . - RaiseSwiAndUndef

@ ---------------------------------------------------------------------------
@ RaiseDataAbort / RaisePrefetchAbort (ARM): a load from, and a jump to, an
@ address nothing answers. Both exceptions return to the instruction that
@ aborted, so these never come back while the address stays undefined.
@ ---------------------------------------------------------------------------
        .equ    UNDEFINED_ADDRESS, 0x10000000

        .global RaiseDataAbort
        .type   RaiseDataAbort, %function
RaiseDataAbort:
        mov     r1, #UNDEFINED_ADDRESS
        .global ExcDataAbort
ExcDataAbort:
        ldr     r0, [r1]
        bx      lr
        .size   RaiseDataAbort, . - RaiseDataAbort

        .global RaisePrefetchAbort
        .type   RaisePrefetchAbort, %function
RaisePrefetchAbort:
        mov     r1, #UNDEFINED_ADDRESS
        bx      r1
        .size   RaisePrefetchAbort, . - RaisePrefetchAbort

@ ---------------------------------------------------------------------------
@ ThumbFrameTask (Thumb): R0-R7 hold 0x10 + n, R8-R12 copies of R1-R5, and
@ the flags Z and C set, N and V clear (from CMP R0, #0x10). Checked on
@ every pass like FrameTask; the pass count is in ThumbFrameLoops, a
@ mismatch sets ThumbFrameFailures.
@ ---------------------------------------------------------------------------
        .thumb
        .global ThumbFrameTask
        .type   ThumbFrameTask, %function
        .thumb_func
ThumbFrameTask:
        movs    r0, #0x10
        movs    r1, #0x11
        movs    r2, #0x12
        movs    r3, #0x13
        movs    r4, #0x14
        movs    r5, #0x15
        movs    r6, #0x16
        movs    r7, #0x17
        mov     r8, r1
        mov     r9, r2
        mov     r10, r3
        mov     r11, r4
        mov     r12, r5
ThumbFrameLoop:
        cmp     r0, #0x10               @ Z and C set, N and V clear
        .rept   8                       @ (conditional branches reach 256 bytes)
        bne     ThumbFrameFail
        bcc     ThumbFrameFail
        bmi     ThumbFrameFail
        bvs     ThumbFrameFail
        .endr
        cmp     r1, #0x11
        bne     ThumbFrameFail
        cmp     r2, #0x12
        bne     ThumbFrameFail
        cmp     r3, #0x13
        bne     ThumbFrameFail
        cmp     r4, #0x14
        bne     ThumbFrameFail
        cmp     r5, #0x15
        bne     ThumbFrameFail
        cmp     r6, #0x16
        bne     ThumbFrameFail
        cmp     r7, #0x17
        bne     ThumbFrameFail
        cmp     r8, r1
        bne     ThumbFrameFail
        cmp     r9, r2
        bne     ThumbFrameFail
        cmp     r10, r3
        bne     ThumbFrameFail
        cmp     r11, r4
        bne     ThumbFrameFail
        cmp     r12, r5
        bne     ThumbFrameFail
        push    {r0, r1}
        ldr     r0, =ThumbFrameLoops
        ldr     r1, [r0]
        adds    r1, r1, #1
        str     r1, [r0]
        pop     {r0, r1}
        b       ThumbFrameLoop
ThumbFrameFail:
        ldr     r0, =ThumbFrameFailures
        movs    r1, #1
        str     r1, [r0]
1:      b       1b
        .size   ThumbFrameTask, . - ThumbFrameTask
        .ltorg

        .end
