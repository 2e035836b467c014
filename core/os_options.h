// Build options of the kernel, its port and the board support, with their
// defaults. A build chooses others with -D (the CMake cache variable
// TORVANEX_OPTIONS, for example "OS_HOT_IN_RAM=0;OS_CPU_INT_NESTING_EN=1").
// Macros only: the port's instruction-level files include this header too.
//
//   OS_HOT_IN_RAM           1: the hot paths (the port's entry, exit and
//                           switch code, the scheduler, the tick, the event
//                           wait and ready steps, the post and pend fast
//                           paths, the tick's handler) run from SRAM, where
//                           an instruction fetch costs no wait state; the
//                           start-up copies them there with the initialised
//                           data. 0: everything in flash, for the smallest
//                           RAM.
//   OS_CPU_INT_NESTING_EN   0: interrupt handlers run with IRQ masked, as the
//                           kernel documents. 1: once the entry has saved the
//                           context and read AIC_IVR, the handler runs in
//                           System mode with IRQ enabled, and the AIC's
//                           priorities decide which interrupt may come in.
//   OS_CPU_LOW_POWER_IDLE_EN  1: the idle task stops the processor clock
//                           until the next interrupt, and the statistics task
//                           measures the time asleep instead of counting idle
//                           loops.
//   OS_TASK_SW_HOOK_EN      1: every switch calls OSTaskSwHook. 0: the port's
//                           hook is empty and is not called.

#ifndef TORVANEX_OS_OPTIONS_H
#define TORVANEX_OS_OPTIONS_H

#ifndef OS_HOT_IN_RAM
#define OS_HOT_IN_RAM 1
#endif

#ifndef OS_CPU_INT_NESTING_EN
#define OS_CPU_INT_NESTING_EN 0
#endif

#ifndef OS_CPU_LOW_POWER_IDLE_EN
#define OS_CPU_LOW_POWER_IDLE_EN 0
#endif

#ifndef OS_TASK_SW_HOOK_EN
#define OS_TASK_SW_HOOK_EN 0
#endif

// OS_HOT marks a hot function, OS_HOT_DATA a hot read-only table. On the
// board a hot function is ARM code even in a file compiled for Thumb (the
// firmware build may compile cold files as Thumb, which is smaller but
// slower here); with OS_HOT_IN_RAM the two go to .ramfunc and .ramdata,
// which the linker script places in SRAM among the initialised data. On the
// host port (one kind of memory, one instruction set) they mean nothing.
#if defined(__arm__)
#define OS_HOT_ARM __attribute__((target("arm")))
#else
#define OS_HOT_ARM
#endif
#if OS_HOT_IN_RAM && defined(__arm__)
#define OS_HOT      OS_HOT_ARM __attribute__((section(".ramfunc")))
#define OS_HOT_DATA __attribute__((section(".ramdata")))
#define OS_HOT_ASM_SECTION .section .ramfunc, "ax", %progbits
#else
#define OS_HOT      OS_HOT_ARM
#define OS_HOT_DATA
#define OS_HOT_ASM_SECTION .text
#endif

#endif  // TORVANEX_OS_OPTIONS_H
