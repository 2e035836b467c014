/* Start-up of the benchmark program. On the board (sam7sim) it brings the
 * clocks up as the firmware does, MCK = 47.9232 MHz from the PLL with one
 * flash wait state, and turns the watchdog off. Under qemu-arm, which runs
 * it in User mode without the chip, it skips that. Then it runs the
 * workload, prints "RESULT xxxxxxxx" and exits, both through semihosting. */
	.syntax unified
	.arm

	.section .vectors, "ax"
	.global _start
_start:
	ldr pc, reset_address		@ reset: to `reset`, in flash or in SRAM
	b .				@ undefined instruction
	b .				@ SWI
	b .				@ prefetch abort
	b .				@ data abort
	b .
	b .				@ IRQ
	b .				@ FIQ
reset_address:
	.word reset

	.text
reset:
	mrs r0, cpsr
	and r0, r0, #0x1F
	cmp r0, #0x10			@ User mode: qemu-arm, no chip to set up
	beq 3f
	ldr r1, =0xFFFFFF60		@ MC_FMR: FWS = 1, FMCN = 48
	ldr r0, =0x00300100
	str r0, [r1]
	ldr r1, =0xFFFFFD44		@ WDT_MR: WDDIS
	mov r0, #0x8000
	str r0, [r1]
	ldr r1, =0xFFFFFC00		@ PMC
	ldr r0, =0x00000601		@ CKGR_MOR: OSCOUNT = 6, MOSCEN
	str r0, [r1, #0x20]
1:	ldr r0, [r1, #0x68]		@ PMC_SR.MOSCS
	tst r0, #0x1
	beq 1b
	ldr r0, =0x10191C05		@ CKGR_PLLR: USBDIV 1, MUL 25, PLLCOUNT 28, DIV 5
	str r0, [r1, #0x2C]
1:	ldr r0, [r1, #0x68]		@ PMC_SR.LOCK
	tst r0, #0x4
	beq 1b
	mov r0, #0x4			@ PMC_MCKR: PRES = /2 first
	str r0, [r1, #0x30]
1:	ldr r0, [r1, #0x68]		@ PMC_SR.MCKRDY
	tst r0, #0x8
	beq 1b
	mov r0, #0x7			@ then CSS = PLL
	str r0, [r1, #0x30]
1:	ldr r0, [r1, #0x68]
	tst r0, #0x8
	beq 1b
3:	ldr sp, =stack_top
	bl workload
	ldr r1, =text + 7		@ "RESULT " then 8 hex digits
	mov r2, #8
2:	mov r3, r0, lsr #28
	cmp r3, #10
	addlo r3, r3, #'0'
	addhs r3, r3, #'a' - 10
	strb r3, [r1], #1
	mov r0, r0, lsl #4
	subs r2, r2, #1
	bne 2b
	mov r0, #0x04			@ SYS_WRITE0
	ldr r1, =text
	swi 0x123456
	mov r0, #0x18			@ SYS_EXIT, ADP_Stopped_ApplicationExit
	ldr r1, =0x20026
	swi 0x123456
	b .
	.ltorg

	.data
text:	.asciz "RESULT ........\n"

	.bss
	.align 3
	.space 1024
stack_top:
