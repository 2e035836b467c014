// Build options of the kernel, its port and the board support that decide
// where code runs and which paths the port takes, with their defaults. They
// are OS_CFG_ macros like the kernel's other build-time constants (see the
// configuration section of torvanex.h): an application's configuration
// header sets them, or a whole firmware build with -D (the CMake cache
// variable TORVANEX_OPTIONS, for example "OS_CFG_HOT_IN_RAM=0"). Macros
// only, and the configuration header is included here as well: the port's
// instruction-level file reads these too.
//
//   OS_CFG_HOT_IN_RAM        1: the hot paths (the port's interrupt entry and
//                            exit and its switches, the scheduler, the tick,
//                            the wait-list steps, the post and pend fast
//                            paths, the tick's handler) run from SRAM, where
//                            an instruction fetch costs no wait state; the
//                            start-up copies them there with the initialised
//                            data. 0: everything in flash, for the smallest
//                            RAM.
//   OS_CFG_INT_NESTING_EN    0: interrupt handlers run with IRQ masked, as the
//                            kernel documents. 1: once the entry has saved the
//                            context and read AIC_IVR, the handler runs in
//                            System mode with IRQ enabled, and the AIC's
//                            priorities decide which interrupt may come in.
//   OS_CFG_LOW_POWER_IDLE_EN 1: the idle task stops the processor clock until
//                            the next interrupt, and counts the time asleep
//                            for the statistics task instead of its loops.
//   OS_CFG_TASK_SW_HOOK_EN   1: every switch calls OSTaskSwHook. 0: the port's
//                            hook is empty and is not called.

#ifndef TORVANEX_OS_OPTIONS_H
#define TORVANEX_OS_OPTIONS_H

#if defined(TORVANEX_CONFIG_HEADER)
#include TORVANEX_CONFIG_HEADER
#elif __has_include("torvanex_config.h")
#include "torvanex_config.h"
#endif

#ifndef OS_CFG_HOT_IN_RAM
#define OS_CFG_HOT_IN_RAM 1
#endif

#ifndef OS_CFG_INT_NESTING_EN
#define OS_CFG_INT_NESTING_EN 0
#endif

#ifndef OS_CFG_LOW_POWER_IDLE_EN
#define OS_CFG_LOW_POWER_IDLE_EN 0
#endif

#ifndef OS_CFG_TASK_SW_HOOK_EN
#define OS_CFG_TASK_SW_HOOK_EN 0
#endif

#if (OS_CFG_HOT_IN_RAM != 0) && (OS_CFG_HOT_IN_RAM != 1)
#error "OS_CFG_HOT_IN_RAM must be 0 or 1"
#endif
#if (OS_CFG_INT_NESTING_EN != 0) && (OS_CFG_INT_NESTING_EN != 1)
#error "OS_CFG_INT_NESTING_EN must be 0 or 1"
#endif
#if (OS_CFG_LOW_POWER_IDLE_EN != 0) && (OS_CFG_LOW_POWER_IDLE_EN != 1)
#error "OS_CFG_LOW_POWER_IDLE_EN must be 0 or 1"
#endif
#if (OS_CFG_TASK_SW_HOOK_EN != 0) && (OS_CFG_TASK_SW_HOOK_EN != 1)
#error "OS_CFG_TASK_SW_HOOK_EN must be 0 or 1"
#endif

// OS_HOT marks a hot function, OS_HOT_DATA a hot read-only table. On the
// board a hot function is ARM code even in a file compiled for Thumb (the
// firmware build may compile cold files as Thumb, which is smaller but
// slower here); with OS_CFG_HOT_IN_RAM the two go to .ramfunc and .ramdata,
// which the linker script places in SRAM among the initialised data. On the
// host port (one kind of memory, one instruction set) they mean nothing.
#if defined(__arm__)
#define OS_HOT_ARM __attribute__((target("arm")))
#else
#define OS_HOT_ARM
#endif
// Each hot function gets a section of its own (.ramfunc.<n>, numbered per
// file), as -ffunction-sections gives the others, so that the linker leaves
// out the ones an image does not call.
#define OS_HOT_STR2(x) #x
#define OS_HOT_STR(x)  OS_HOT_STR2(x)
#if OS_CFG_HOT_IN_RAM && defined(__arm__)
#define OS_HOT      OS_HOT_ARM __attribute__((section(".ramfunc." OS_HOT_STR(__COUNTER__))))
#define OS_HOT_DATA __attribute__((section(".ramdata")))
#define OS_HOT_ASM_SECTION .section .ramfunc, "ax", %progbits
#else
#define OS_HOT      OS_HOT_ARM
#define OS_HOT_DATA
#define OS_HOT_ASM_SECTION .text
#endif

#endif  // TORVANEX_OS_OPTIONS_H
