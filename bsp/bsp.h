// Board support for the AT91SAM7S64 board: its integer types, clock set-up,
// interrupt controller, the kernel's clock tick, exception dispatch and the
// four LEDs on PA0-PA3.

#ifndef TORVANEX_BSP_H
#define TORVANEX_BSP_H

// ------------------------------------------------------------------- types
typedef unsigned char  CPU_BOOLEAN;
typedef char           CPU_CHAR;
typedef unsigned char  CPU_INT08U;
typedef signed char    CPU_INT08S;
typedef unsigned short CPU_INT16U;
typedef signed short   CPU_INT16S;
typedef unsigned int   CPU_INT32U;
typedef signed int     CPU_INT32S;

// A handler in an AIC vector register: no arguments, no result.
typedef void (*BSP_PFNCT)(void);

#include "sam7s_regs.h"

// --------------------------------------------------------------------- LEDs
// LED numbers for LED_On, LED_Off and LED_Toggle are 0 (all four) to 4; the
// masks below are their pins. LEDs are lit while their pin is driven low.
#define BSP_LED_ALL 0u
#define BSP_LED1    (1u << 0)  // PA0
#define BSP_LED2    (1u << 1)  // PA1
#define BSP_LED3    (1u << 2)  // PA2
#define BSP_LED4    (1u << 3)  // PA3

// --------------------------------------------------------------- exceptions
// Exception identifiers, as the port passes them to OS_CPU_ExceptHndlr.
#define BSP_CPU_ARM_EXECPT_RESET          0u
#define BSP_CPU_ARM_EXECPT_UNDEF_INSTR    1u
#define BSP_CPU_ARM_EXECPT_SWI            2u
#define BSP_CPU_ARM_EXECPT_PREFETCH_ABORT 3u
#define BSP_CPU_ARM_EXECPT_DATA_ABORT     4u
#define BSP_CPU_ARM_EXECPT_ADDR_ABORT     5u
#define BSP_CPU_ARM_EXECPT_IRQ            6u
#define BSP_CPU_ARM_EXECPT_FIQ            7u
#define BSP_CPU_ARM_EXECPT_MAX            8u

// Vector slots: the instruction of exception n at n * 4, the handler address
// it loads at n * 4 + 0x20.
#define BSP_CPU_ARM_EXCEPT_RESET_VECT_ADDR             0x00u
#define BSP_CPU_ARM_EXCEPT_UNDEF_INSTR_VECT_ADDR       0x04u
#define BSP_CPU_ARM_EXCEPT_SWI_VECT_ADDR               0x08u
#define BSP_CPU_ARM_EXCEPT_PREFETCH_ABORT_VECT_ADDR    0x0Cu
#define BSP_CPU_ARM_EXCEPT_DATA_ABORT_VECT_ADDR        0x10u
#define BSP_CPU_ARM_EXCEPT_ADDR_ABORT_VECT_ADDR        0x14u
#define BSP_CPU_ARM_EXCEPT_IRQ_VECT_ADDR               0x18u
#define BSP_CPU_ARM_EXCEPT_FIQ_VECT_ADDR               0x1Cu

#define BSP_CPU_ARM_EXCEPT_RESET_HANDLER_ADDR          0x20u
#define BSP_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER_ADDR    0x24u
#define BSP_CPU_ARM_EXCEPT_SWI_HANDLER_ADDR            0x28u
#define BSP_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER_ADDR 0x2Cu
#define BSP_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER_ADDR     0x30u
#define BSP_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER_ADDR     0x34u
#define BSP_CPU_ARM_EXCEPT_IRQ_HANDLER_ADDR            0x38u
#define BSP_CPU_ARM_EXCEPT_FIQ_HANDLER_ADDR            0x3Cu

// LDR PC, [PC, #0x18]: jumps to the address in the slot's handler word.
#define BSP_CPU_ARM_INSTR_JUMP_TO_HANDLER 0xE59FF018u

// ------------------------------------------------------------------- clocks
// The crystal on the main oscillator, in kHz.
#define BSP_MAIN_XTAL_FREQ_KHZ 18432u

#ifdef __cplusplus
extern "C" {
#endif

// Full board initialisation, from the first task once the kernel runs:
// clocks, exception vectors, interrupt controller, the 1 ms tick, LEDs.
void BSP_Init(void);
// Disables all 32 interrupt sources.
void BSP_IntDisAll(void);
// Re-programs the flash timing and the clocks (MCK 47.9232 MHz).
void PMC_Init(void);
// The master clock in kHz, from the PLL and prescaler settings.
CPU_INT32U BSP_CPU_ClkFreq(void);

// Writes the vector table at address 0 that leads every exception to the
// port's entries.
void BSP_InitExceptVect(void);
// Dispatches an exception: IRQ and FIQ to the handler the interrupt
// controller names; every other exception is ignored.
void OS_CPU_ExceptHndlr(CPU_INT32U except_id);

void LED_Init(void);
void LED_On(CPU_INT08U led);
void LED_Off(CPU_INT08U led);
void LED_Toggle(CPU_INT08U led);

#ifdef __cplusplus
}
#endif

#endif  // TORVANEX_BSP_H
