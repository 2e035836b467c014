@ Instruction-level half of the ARM7TDMI port: critical sections, the three
@ context switches, the interrupt entry, the other exception entries and the
@ exception body they share.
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
@
@ The switches and the interrupt entry and exit are hot: with OS_CFG_HOT_IN_RAM
@ they sit in .ramfunc, which the start-up copies to SRAM, where a fetch
@ costs no wait state. The rest (start, critical-section routines, the other
@ exceptions) stays in flash.

        .syntax unified
        .arm

@ Modes, masks, frame layout and exception identifiers come from the port
@ header, the one place they are defined.
#include "os_cpu.h"
#include "os_options.h"

        .equ    FRAME_BYTES, OS_CPU_ARM_FRAME_WORDS * OS_CPU_ARM_WORD_BYTES
        .equ    FRAME_LR, OS_CPU_ARM_FRAME_LR * OS_CPU_ARM_WORD_BYTES  @ offset of the LR word in the frame
        .equ    SAVE_AREA_BYTES, OS_CPU_ARM_EXCEPT_SAVE_WORDS * OS_CPU_ARM_WORD_BYTES  @ R0-R12 and LR of an exception entry
        .equ    FRAME_PC, OS_CPU_ARM_FRAME_PC * OS_CPU_ARM_WORD_BYTES  @ offset of the PC word in the frame
        .equ    FRAME_R0, OS_CPU_ARM_FRAME_R0 * OS_CPU_ARM_WORD_BYTES  @ offset of the R0 word in the frame
        .equ    FRAME_R1, (OS_CPU_ARM_FRAME_R0 + 1) * OS_CPU_ARM_WORD_BYTES  @ offset of the R1 word in the frame

@ The interrupt controller's vector register: reading it gives the handler
@ of the highest pending source and enters that interrupt at the controller.
@ Reached as 0xFFFFFF00 (one MVN) minus 0xE00.
        .equ    AIC_IVR_FROM_FFFFFF00, 0xFFFFF100 - 0xFFFFFF00

@ The build's nesting option as an absolute symbol, for tools and tests that
@ look at an image.
        .global OS_CPU_ARM_INT_NESTING
        .set    OS_CPU_ARM_INT_NESTING, OS_CFG_INT_NESTING_EN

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
        ldr     lr, [sp, #FRAME_LR]         @ the task's LR
        ldr     r1, [sp], #FRAME_BYTES      @ r1 = frame CPSR; SP = the task's SP without its frame
        sub     r0, sp, #FRAME_BYTES - FRAME_R0   @ r0 = the frame's R0 word (not banked: it carries over the switch)
        msr     cpsr_c, #OS_CPU_ARM_MODE_SVC | OS_CPU_ARM_CPSR_INT_DIS @ to Supervisor mode, IRQ and FIQ still masked
        msr     spsr_cxsf, r1               @ becomes the CPSR when the PC is loaded
        ldmia   r0, {r0-r12, lr, pc}^       @ to System mode with the task's mask and state
        .endm

@ ---------------------------------------------------------------------------
@ OS_CPU_RESUME_TASK label: OS_CPU_RESTORE_TASK for the switches, with a
@ short way for a frame that OSCtxSw saved from ARM code.
@
@ Entry and exit as OS_CPU_RESTORE_TASK; the current mode is System with IRQ
@ and FIQ masked, in ARM state (both switches run so).
@
@ A frame whose control byte is that same System, masked, ARM state comes
@ from OSCtxSw called from ARM code: an interrupt is taken only with I or F
@ clear, a new task's frame is unmasked, a call from Thumb code sets T. (An
@ undefined instruction, SWI or abort in masked System-mode code would give
@ one too, but their handlers readied nothing to switch to.) It is resumed
@ with one LDM in System mode, which also moves SP past the frame: no
@ exception return. The frame's flags are not written back: they were saved
@ at a call, across which no code keeps flags. Any other frame goes through
@ OS_CPU_RESTORE_TASK.
@
@ The LDM carries a global label (the macro's argument) for tools that follow
@ the tasks: a task resumes there, without an exception return, when its
@ condition passes.
@ ---------------------------------------------------------------------------
        .macro  OS_CPU_RESUME_TASK label
        ldrb    r0, [sp], #4                @ the frame's control byte; SP = the frame's R0 word
        cmp     r0, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS
        .global \label
\label:
        ldmiaeq sp!, {r0-r12, lr, pc}       @ the task, as the current mode and state have it
        sub     sp, sp, #FRAME_R0           @ back to the frame's CPSR word
        OS_CPU_RESTORE_TASK
        .endm

@ ---------------------------------------------------------------------------
@ OS_CPU_SWITCH_TO_HIGH_RDY label: the end of both switches.
@
@ Entry: System mode, IRQ and FIQ masked; r0-r3 = the addresses of
@        OSTCBHighRdy, OSTCBCur, OSPrioHighRdy, OSPrioCur (in the order of
@        OS_CPU_ARM_SWITCH_VARS).
@ Exit:  the task OSTCBHighRdy, now also OSTCBCur, resumed through
@        OS_CPU_RESUME_TASK with the label given.
@ ---------------------------------------------------------------------------
        .macro  OS_CPU_SWITCH_TO_HIGH_RDY label
        ldr     r0, [r0]
        ldrb    r2, [r2]
        str     r0, [r1]                    @ OSTCBCur = OSTCBHighRdy
        strb    r2, [r3]                    @ OSPrioCur = OSPrioHighRdy
        ldr     sp, [r0]                    @ SP = OSTCBHighRdy->OSTCBStkPtr
        OS_CPU_RESUME_TASK \label
        .endm

@ ---------------------------------------------------------------------------
@ OS_CPU_SR OS_CPU_SR_Save(void)
@
@ Entry/exit: any mode, unchanged. Returns the CPSR as it was (flags
@ included) in r0, and leaves IRQ and FIQ masked. The mask is written until
@ it reads back as set, each time from the value first read.
@
@ Hot code with OS_CPU_SR_Restore: Thumb code (and the host) calls them for
@ every critical section, where ARM code has them inline.
@ ---------------------------------------------------------------------------
        OS_HOT_ASM_SECTION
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

        .text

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
@        from this call, still masked. Frame pushed onto the outgoing stack,
@        with a store for the PC word, one STM for the 14 registers and a
@        store for the CPSR word:
@
@         +60  PC     LR: the return address into the caller
@         +56  LR     LR again
@        +4..52 R0-R12
@   SP ->  +0  CPSR   the current CPSR (System, masked), T if LR bit 0 is
@                     set (called from Thumb code through a veneer)
@ ---------------------------------------------------------------------------
        OS_HOT_ASM_SECTION
        .global OSCtxSw
        .type   OSCtxSw, %function
OSCtxSw:
        str     lr, [sp, #-4]!              @ frame PC
        stmdb   sp!, {r0-r12, lr}           @ frame R0-R12, LR
        mrs     r0, cpsr
        tst     lr, #1                      @ return into Thumb code?
        orrne   r0, r0, #OS_CPU_ARM_CPSR_T_BIT
        str     r0, [sp, #-4]!              @ frame CPSR

        adr     r12, OS_CPU_ARM_SWITCH_VARS
        ldmia   r12, {r0-r3}                @ the four addresses in one load
        ldr     r12, [r1]                   @ OSTCBCur->OSTCBStkPtr = SP
        str     sp, [r12]
        @ The outgoing task is saved (a global label for tools and tests that
        @ look at the saved frame): the rest is the interrupt-level switch's
        @ (the hook takes the scratch registers: the addresses again after it).
        .global OS_CPU_ARM_CTX_SW_SAVED
OS_CPU_ARM_CTX_SW_SAVED:
        .if OS_CFG_TASK_SW_HOOK_EN
        bl      OSTaskSwHook
        adr     r12, OS_CPU_ARM_SWITCH_VARS
        ldmia   r12, {r0-r3}
        .endif
        OS_CPU_SWITCH_TO_HIGH_RDY OS_CPU_ARM_CTX_SW_RESUME
        .size   OSCtxSw, . - OSCtxSw

@ ---------------------------------------------------------------------------
@ void OSIntCtxSw(void)
@
@ Entry: System mode, IRQ and FIQ masked (from OS_IntExitMasked, inside
@        OSIntExit's critical section or the port's masked interrupt exit), on the interrupted task's stack, whose frame the
@        interrupt entry has saved and recorded in its OSTCBStkPtr.
@ Exit:  the incoming task; never returns. What OSIntExit pushed below the
@        interrupted task's frame is abandoned.
@ OSCtxSw ends the same way, once it has saved the outgoing task (its own
@ copy of the end, without a branch). OSTaskSwHook is called only in a build that asks for it (OS_CFG_TASK_SW_HOOK_EN): the
@ port's own hook is empty.
@ ---------------------------------------------------------------------------
        .global OSIntCtxSw
        .type   OSIntCtxSw, %function
OSIntCtxSw:
        .if OS_CFG_TASK_SW_HOOK_EN
        bl      OSTaskSwHook
        .endif
        adr     r12, OS_CPU_ARM_SWITCH_VARS
        ldmia   r12, {r0-r3}                @ the four addresses in one load
        OS_CPU_SWITCH_TO_HIGH_RDY OS_CPU_ARM_INT_CTX_SW_RESUME
OS_CPU_ARM_SWITCH_VARS:
        .word   OSTCBHighRdy, OSTCBCur, OSPrioHighRdy, OSPrioCur
        .size   OSIntCtxSw, . - OSIntCtxSw
        .ltorg

@ ---------------------------------------------------------------------------
@ OS_CPU_ARM_EXCEPT_IRQ_HANDLER (also IRQ_Handler, the vector table's
@ name): the interrupt entry and exit.
@
@ Entry: IRQ mode as the core leaves it (LR = the interrupted instruction
@        + 4, SPSR = the interrupted CPSR, I set).
@
@ From System mode (a task, or with nesting a handler running on a task's
@ stack) the interrupted context goes once, straight into a frame on the
@ System stack, through the User-bank forms of STM: two scratch words just
@ below the IRQ stack's top take r0 and the System SP for a moment, then
@
@         +60  PC     LR - 4, the instruction to resume at
@         +56  LR     the System LR        } one STM of the System bank
@        +8..52 R1-R12                     }
@          +4  R0     from the scratch word } one STM
@   SP ->  +0  CPSR   the SPSR              }
@
@ OSIntNesting counts the interrupt, and at the first level the frame goes
@ to OSTCBCur->OSTCBStkPtr. (System mode runs only once OSStartHighRdy has
@ set OSRunning, so the kernel is known to run.) AIC_IVR gives the handler
@ and enters the interrupt at the controller; a handler of 0 (a spurious
@ interrupt) is not called. The handler runs
@   - without nesting: in IRQ mode on the IRQ stack, IRQ masked;
@   - with nesting (OS_CFG_INT_NESTING_EN): in System mode with IRQ and FIQ
@     enabled, on the task's stack below the frame, so that an interrupt of a
@     higher priority at the AIC comes in at once.
@ Either way it ends the interrupt at the AIC (AIC_EOICR) itself. Then, in
@ System mode with IRQ and FIQ masked and SP at the frame, OS_IntExitMasked
@ (OSIntExit without the running check and the section) decrements
@ OSIntNesting and switches if a higher task is ready; otherwise the frame
@ is restored with one LDM^.
@
@ From any other mode (an exception mode, or Supervisor mode before the
@ kernel runs) the entry goes on as the other exceptions do, on the IRQ
@ stack, through OS_CPU_ExceptHndlr.
@
@ No instruction right after a User-bank STM touches a banked register.
@ ---------------------------------------------------------------------------
        .global OS_CPU_ARM_EXCEPT_IRQ_HANDLER
        .global IRQ_Handler
        .type   OS_CPU_ARM_EXCEPT_IRQ_HANDLER, %function
OS_CPU_ARM_EXCEPT_IRQ_HANDLER:
IRQ_Handler:
        sub     lr, lr, #4                  @ the instruction to resume at
        stmdb   sp, {r0, sp}^               @ scratch: r0 at SP - 8, the System SP at SP - 4
        mrs     r0, spsr
        and     r0, r0, #OS_CPU_ARM_CPSR_MODE_MSK
        cmp     r0, #OS_CPU_ARM_MODE_SYS
        bne     OS_CPU_ARM_IRQ_NOT_FROM_SYSTEM

        ldr     r0, [sp, #-4]               @ the System SP
        sub     r0, r0, #FRAME_BYTES - FRAME_R1   @ r0 = the frame's R1 word
        stmia   r0, {r1-r12, lr}^           @ frame R1-R12, LR (System bank)
        mrs     r1, spsr                    @ frame CPSR
        ldr     r2, [sp, #-8]               @ frame R0, from the scratch word
        str     lr, [r0, #FRAME_PC - FRAME_R1]    @ frame PC
        stmdb   r0!, {r1, r2}               @ frame CPSR and R0; r0 = the frame
        mov     r4, r0                      @ r4 = the frame, kept over the handler

        ldr     r1, =OSIntNesting           @ OSIntNesting++
        ldrb    r2, [r1]
        add     r3, r2, #1
        strb    r3, [r1]
        .if OS_CFG_INT_NESTING_EN
        cmp     r2, #0                      @ the first level: the task's frame
        ldreq   r1, =OSTCBCur
        ldreq   r1, [r1]
        streq   r4, [r1]                    @ OSTCBCur->OSTCBStkPtr = the frame
        .else
        ldr     r1, =OSTCBCur               @ (IRQ does not nest: always the first level)
        ldr     r1, [r1]
        str     r4, [r1]                    @ OSTCBCur->OSTCBStkPtr = the frame
        .endif

        mvn     r1, #0xFF
        ldr     r1, [r1, #AIC_IVR_FROM_FFFFFF00]  @ r1 = AIC_IVR: the handler
        .if OS_CFG_INT_NESTING_EN
        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS      @ System mode, IRQ and FIQ enabled
        mov     sp, r4                      @ below the frame
        .endif
        cmp     r1, #0
        movne   lr, pc
        bxne    r1                          @ the handler (ARM or Thumb)

        msr     cpsr_c, #OS_CPU_ARM_MODE_SYS | OS_CPU_ARM_CPSR_INT_DIS  @ System mode, masked
        mov     sp, r4                      @ SP = the frame
        bl      OS_IntExitMasked            @ OSIntExit's work (masked, the kernel runs); may
                                            @ switch through OSIntCtxSw and not come back
        OS_CPU_RESTORE_TASK                 @ the interrupted code, from its frame

OS_CPU_ARM_IRQ_NOT_FROM_SYSTEM:
        ldr     r0, [sp, #-8]               @ r0 back from the scratch word
        stmfd   sp!, {r0-r12, lr}           @ save area, as every other exception
        mov     r2, lr                      @ r2 = return address
        mov     r0, #OS_CPU_ARM_EXCEPT_IRQ
        b       OS_CPU_ARM_EXCEPT_HANDLER
        .size   OS_CPU_ARM_EXCEPT_IRQ_HANDLER, . - OS_CPU_ARM_EXCEPT_IRQ_HANDLER
        .ltorg

        .text

@ ---------------------------------------------------------------------------
@ The other seven exception entries.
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
        OS_CPU_EXCEPT_ENTRY OS_CPU_ARM_EXCEPT_FIQ_HANDLER,            OS_CPU_ARM_EXCEPT_FIQ,            4

@ ---------------------------------------------------------------------------
@ OS_CPU_ARM_EXCEPT_HANDLER: the body every entry continues in.
@
@ Entry: the exception mode, its save area at SP, r0 = identifier,
@        r2 = return address. r5-r12 still hold the interrupted code's values
@        (for an FIQ, r8-r12 are the FIQ mode's own).
@
@ The mode the SPSR names decides the path:
@   System mode: a task was interrupted, or with nesting an interrupt
@                handler running on a task's stack (task path);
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
        add     r7, r6, #1
        strb    r7, [r5]
        cmp     r6, #0                      @   at the first level (with nesting, this
        ldreq   r5, =OSTCBCur               @   may be a handler on a task's stack):
        ldreq   r5, [r5]                    @   OSTCBCur->OSTCBStkPtr = SP
        streq   sp, [r5]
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
