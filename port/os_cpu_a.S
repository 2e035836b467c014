@ Instruction-level half of the ARM7TDMI port: critical sections, the three
@ context switches, the eight exception entries and the exception body they
@ share.
@
@ Tasks run in System mode, each on its own stack. A task that is not running
@ is described by a 16-word frame on its stack, and its OSTCBStkPtr (the
@ first word of its OS_TCB) points at the lowest word of that frame:
@
@         +60  PC     where the task resumes
@         +56  LR     the task's R14
@         +52  R12
@         ...  ...
@          +8  R1
@          +4  R0
@   SP ->  +0  CPSR   System mode, the task's mask, T for Thumb code
@
@ Everything here is ARM state. The kernel is reached through its C-linkage
@ names; the byte-wide variables (OSRunning, OSIntNesting, OSPrioCur,
@ OSPrioHighRdy) are read and written as bytes.

        .syntax unified
        .arm

@ Modes, masks, frame layout and exception identifiers come from the port
@ header, the one place they are defined.
#include "os_cpu.h"

        .equ    FRAME_BYTES, OS_CPU_ARM_FRAME_WORDS * OS_CPU_ARM_WORD_BYTES
        .equ    FRAME_LR, OS_CPU_ARM_FRAME_LR * OS_CPU_ARM_WORD_BYTES  @ offset of the LR word in the frame
        .equ    SAVE_AREA_BYTES, OS_CPU_ARM_EXCEPT_SAVE_WORDS * OS_CPU_ARM_WORD_BYTES  @ R0-R12 and LR of an exception entry

        .text

@ ---------------------------------------------------------------------------
@ OS_CPU_RESTORE_TASK: resume the task whose frame is at SP.
@
@ Entry: System mode, IRQ and FIQ masked, SP = the frame's CPSR word.
@ Exit:  the task, in System mode with the frame's mask and instruction set.
@
@ The frame's CPSR goes to the SPSR of Supervisor mode (idle once the kernel
@ runs; its LR and SPSR are free at every restore), and one LDM with ^ loads
@ R0-R12 and the PC and copies that SPSR into the CPSR at the same time. The
@ load is the one way on this core to switch the mask, the mode and the
@ instruction set together: the architecture leaves a change of T through MSR
@ unpredictable, so a Thumb task cannot be resumed by writing its CPSR first.
@ It also keeps interrupts masked up to the task's first instruction.
@
@ The task's own SP and LR are System-mode registers, which the load in
@ Supervisor mode cannot reach: they are set beforehand. The frame's LR word
@ is also loaded into the Supervisor LR, where it is not used.
@ ---------------------------------------------------------------------------
        .macro  OS_CPU_RESTORE_TASK
        mov     r0, sp                      @ r0 = the frame (not banked: it carries over the switch)
        add     sp, sp, #FRAME_BYTES        @ the task's SP without its frame
        ldr     lr, [r0, #FRAME_LR]         @ the task's LR
        msr     cpsr_c, #OS_CPU_ARM_MODE_SVC | OS_CPU_ARM_CPSR_INT_DIS @ to Supervisor mode, IRQ and FIQ still masked
        ldr     r1, [r0], #4                @ r1 = frame CPSR, r0 = frame R0 word
        msr     spsr_cxsf, r1               @ becomes the CPSR when the PC is loaded
        ldmia   r0, {r0-r12, lr, pc}^       @ to System mode with the task's mask and state
        .endm

@ ---------------------------------------------------------------------------
@ OS_CPU_SR OS_CPU_SR_Save(void)
@
@ Entry/exit: any mode, unchanged. Returns the CPSR as it was (flags
@ included) in r0, and leaves IRQ and FIQ masked. The mask is written until
@ it reads back as set, each time from the value first read.
@ ---------------------------------------------------------------------------
        .global OS_CPU_SR_Save
        .type   OS_CPU_SR_Save, %function
OS_CPU_SR_Save:
        mrs     r0, cpsr                    @ r0 = the status word to return
1:      orr     r1, r0, #OS_CPU_ARM_CPSR_INT_DIS
        msr     cpsr_c, r1                  @ mask IRQ and FIQ, same mode and state
        mrs     r1, cpsr
        and     r1, r1, #OS_CPU_ARM_CPSR_INT_DIS
        cmp     r1, #OS_CPU_ARM_CPSR_INT_DIS
        bne     1b                          @ not both set: write again
        bx      lr
        .size   OS_CPU_SR_Save, . - OS_CPU_SR_Save

@ ---------------------------------------------------------------------------
@ void OS_CPU_SR_Restore(OS_CPU_SR cpu_sr)
@
@ Entry/exit: the mode the matching OS_CPU_SR_Save was called in. Writes the
@ control byte of r0 (I, F, T, mode) back; the flags are not written.
@ ---------------------------------------------------------------------------
        .global OS_CPU_SR_Restore
        .type   OS_CPU_SR_Restore, %function
OS_CPU_SR_Restore:
        msr     cpsr_c, r0                  @ the saved mask comes back
        bx      lr
        .size   OS_CPU_SR_Restore, . - OS_CPU_SR_Restore

@ ---------------------------------------------------------------------------
@ void OSStartHighRdy(void)
@
@ Entry: Supervisor mode (main, through OSStart), OSTCBHighRdy set.
@ Exit:  never returns; the first task runs from its first frame, laid out
@        by OSTaskStkInit:
@
@         +60  PC     the task's entry address (bit 0 clear)
@         +56  LR     0x14141414
@        +8..52 R1-R12 fillers
@          +4  R0     p_arg
@   SP ->  +0  CPSR   0x1F (ARM task) or 0x3F (Thumb task)
@
@ The 8-byte System stack holds the hook's call until SP moves to the task.
@ ---------------------------------------------------------------------------
        .global OSStartHighRdy
        .type   OSStartHighRdy, %function
OSStartHighRdy:
        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS @ System mode, IRQ and FIQ masked

        ldr     r0, =OSRunning              @ OSRunning = OS_TRUE
        mov     r1, #1
        strb    r1, [r0]

        bl      OSTaskSwHook

        ldr     r0, =OSTCBHighRdy           @ SP = OSTCBHighRdy->OSTCBStkPtr
        ldr     r0, [r0]
        ldr     sp, [r0]

        OS_CPU_RESTORE_TASK
        .size   OSStartHighRdy, . - OSStartHighRdy
        .ltorg

@ ---------------------------------------------------------------------------
@ void OSCtxSw(void)
@
@ Entry: System mode, IRQ and FIQ masked (inside OS_Sched's critical
@        section), on the outgoing task's stack; OSTCBHighRdy and
@        OSPrioHighRdy set.
@ Exit:  the incoming task. The outgoing task resumes later as a return
@        from this call, still masked. Frame built on the outgoing stack:
@
@         +60  PC     LR: the return address into the caller
@         +56  LR     LR again
@        +4..52 R0-R12
@   SP ->  +0  CPSR   the current CPSR (System, masked), T if LR bit 0 is
@                     set (called from Thumb code through a veneer)
@ ---------------------------------------------------------------------------
        .global OSCtxSw
        .type   OSCtxSw, %function
OSCtxSw:
        stmfd   sp!, {lr}                   @ frame PC
        stmfd   sp!, {lr}                   @ frame LR
        stmfd   sp!, {r0-r12}               @ frame R0-R12
        mrs     r4, cpsr
        tst     lr, #1                      @ return into Thumb code?
        orrne   r4, r4, #OS_CPU_ARM_CPSR_T_BIT
        stmfd   sp!, {r4}                   @ frame CPSR

        ldr     r4, =OSTCBCur               @ OSTCBCur->OSTCBStkPtr = SP
        ldr     r5, [r4]
        str     sp, [r5]
        @ The outgoing task is saved: the rest is the interrupt-level switch,
        @ which follows.
        .size   OSCtxSw, . - OSCtxSw

@ ---------------------------------------------------------------------------
@ void OSIntCtxSw(void)
@
@ Entry: System mode, IRQ and FIQ masked (inside OSIntExit's critical
@        section), on the interrupted task's stack, whose frame the
@        exception body has saved and recorded in its OSTCBStkPtr.
@ Exit:  the incoming task; never returns. What OSIntExit pushed below the
@        interrupted task's frame is abandoned.
@ OSCtxSw ends here too, once it has saved the outgoing task.
@ ---------------------------------------------------------------------------
        .global OSIntCtxSw
        .type   OSIntCtxSw, %function
OSIntCtxSw:
        bl      OSTaskSwHook

        ldr     r4, =OSPrioCur              @ OSPrioCur = OSPrioHighRdy
        ldr     r5, =OSPrioHighRdy
        ldrb    r6, [r5]
        strb    r6, [r4]

        ldr     r4, =OSTCBCur               @ OSTCBCur = OSTCBHighRdy
        ldr     r5, =OSTCBHighRdy
        ldr     r6, [r5]
        str     r6, [r4]

        ldr     sp, [r6]                    @ SP = OSTCBHighRdy->OSTCBStkPtr
        OS_CPU_RESTORE_TASK
        .size   OSIntCtxSw, . - OSIntCtxSw
        .ltorg

@ ---------------------------------------------------------------------------
@ The eight exception entries.
@
@ Entry: the exception's own mode as the core leaves it (its LR and SPSR
@        set, I set, F also set for FIQ and reset).
@ Each corrects LR to the address to return to, pushes the save area onto
@ its mode's stack and continues in the common body with
@   r0 = exception identifier, r2 = corrected return address.
@
@ Save area on the exception mode's stack (14 words):
@
@         +52  LR     the corrected return address
@         +48  R12
@         ...  ...
@   SP ->  +0  R0
@ ---------------------------------------------------------------------------
        .macro  OS_CPU_EXCEPT_ENTRY name, id, lr_adjust
        .global \name
        .type   \name, %function
\name:
        .if \lr_adjust
        sub     lr, lr, #\lr_adjust         @ return address
        .endif
        stmfd   sp!, {r0-r12, lr}           @ save area
        mov     r2, lr                      @ r2 = return address
        mov     r0, #\id                    @ r0 = identifier for OS_CPU_ExceptHndlr
        b       OS_CPU_ARM_EXCEPT_HANDLER
        .size   \name, . - \name
        .endm

        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_RESET_HANDLER,          OS_CPU_ARM_EXCEPT_RESET,          0
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER,    OS_CPU_ARM_EXCEPT_UNDEF_INSTR,    0
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_SWI_HANDLER,            OS_CPU_ARM_EXCEPT_SWI,            0
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER, OS_CPU_ARM_EXCEPT_PREFETCH_ABORT, 4
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER,     OS_CPU_ARM_EXCEPT_DATA_ABORT,     8
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER,     OS_CPU_ARM_EXCEPT_ADDR_ABORT,     8
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_IRQ_HANDLER,            OS_CPU_ARM_EXCEPT_IRQ,            4
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_FIQ_HANDLER,            OS_CPU_ARM_EXCEPT_FIQ,            4

@ ---------------------------------------------------------------------------
@ OS_CPU_ARM_EXCEPT_HANDLER: the body every entry continues in.
@
@ Entry: the exception mode, its save area at SP, r0 = identifier,
@        r2 = return address. r5-r12 still hold the interrupted code's values
@        (for an FIQ, r8-r12 are the FIQ mode's own).
@
@ The mode the SPSR names decides the path:
@   System mode: a task was interrupted (task path);
@   any other:   an exception in an exception mode, such as an FIQ during an
@                IRQ handler, or in Supervisor mode before the kernel runs
@                (nested path).
@ ---------------------------------------------------------------------------
        .type   OS_CPU_ARM_EXCEPT_HANDLER, %function
OS_CPU_ARM_EXCEPT_HANDLER:
        mrs     r1, spsr                    @ r1 = the interrupted CPSR
        and     r3, r1, #OS_CPU_ARM_CPSR_MODE_MSK
        cmp     r3, #OS_CPU_ARM_MODE_SYS
        bne     OS_CPU_ARM_EXCEPT_HANDLER_NESTED

@ ---------------------------------------------------------------- task path
@ The task's frame is built on its own stack:
@
@         +60  PC     r2, the return address
@         +56  LR     the System-mode LR
@        +24..52 R5-R12 straight from the registers, seen in System mode
@         +4..20 R0-R4 copied from the save area (r0-r4 are in use here)
@   SP ->  +0  CPSR   the SPSR, T ORed in if bit 0 of the return address is set
@
@ r3 = the exception mode's CPSR and r4 = its SP (the save area) carry over
@ the switch to System mode and back.
        mrs     r3, cpsr                    @ remember the exception mode ...
        mov     r4, sp                      @ ... and its save area

        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS @ to System mode, IRQ and FIQ masked: SP is the task's

        stmfd   sp!, {r2}                   @ frame PC
        stmfd   sp!, {lr}                   @ frame LR
        stmfd   sp!, {r5-r12}               @ frame R5-R12
        ldmia   r4, {r5-r9}                 @ the task's R0-R4 from the save area
        stmfd   sp!, {r5-r9}                @ frame R0-R4
        tst     r2, #1
        orrne   r1, r1, #OS_CPU_ARM_CPSR_T_BIT
        stmfd   sp!, {r1}                   @ frame CPSR

        ldr     r5, =OSRunning              @ once the kernel runs:
        ldrb    r5, [r5]
        cmp     r5, #1
        bne     1f
        ldr     r5, =OSIntNesting           @   OSIntNesting++
        ldrb    r6, [r5]
        add     r6, r6, #1
        strb    r6, [r5]
        ldr     r5, =OSTCBCur               @   OSTCBCur->OSTCBStkPtr = SP
        ldr     r5, [r5]
        str     sp, [r5]
1:
        msr     cpsr_cxsf, r3               @ back to the exception mode, as it was

        bl      OS_CPU_ExceptHndlr          @ r0 = identifier; the exception mode's stack and mask

        add     sp, sp, #SAVE_AREA_BYTES    @ drop the save area

        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS @ to System mode, IRQ and FIQ masked: the task's stack

        bl      OSIntExit                   @ may switch through OSIntCtxSw and not come back

        OS_CPU_RESTORE_TASK                 @ the interrupted task, from its frame

@ -------------------------------------------------------------- nested path
@ No task stack is touched and no switch can happen; OSIntNesting counts the
@ handler while it runs. r4 = the exception mode's CPSR, kept across the call
@ (r4 is the save area's to restore).
OS_CPU_ARM_EXCEPT_HANDLER_NESTED:
        mrs     r4, cpsr                    @ remember the exception mode

        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS @ to System mode, IRQ and FIQ masked
        ldr     r5, =OSIntNesting           @ OSIntNesting++
        ldrb    r6, [r5]
        add     r6, r6, #1
        strb    r6, [r5]
        msr     cpsr_cxsf, r4               @ back to the exception mode

        bl      OS_CPU_ExceptHndlr          @ r0 = identifier

        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS @ to System mode, IRQ and FIQ masked
        ldr     r5, =OSIntNesting           @ OSIntNesting--
        ldrb    r6, [r5]
        sub     r6, r6, #1
        strb    r6, [r5]
        msr     cpsr_cxsf, r4               @ back to the exception mode

        ldmfd   sp!, {r0-r12, pc}^          @ return: registers, PC, and CPSR = SPSR
        .size   OS_CPU_ARM_EXCEPT_HANDLER, . - OS_CPU_ARM_EXCEPT_HANDLER
        .ltorg

        .end
