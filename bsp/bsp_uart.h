// The debug unit's UART as the firmware's console: interrupt-driven transmit
// and receive with kernel objects, so that tasks block instead of polling,
// and formatted output.
//
// Receive: the interrupt hands each character to the reading task through a
// message queue (BSP_UART_RX_QUEUE_SIZE characters). Transmit: tasks fill a
// ring buffer (BSP_UART_TX_BUF_SIZE characters) whose free places a counting
// semaphore counts; the interrupt empties it. Output functions turn "\n" into
// "\r\n", as a terminal wants. Everything here is for tasks, not interrupt
// handlers, and BSP_UART_Init comes first.
//
// The debug unit interrupts on the system source (AIC source 1), which it
// shares with the PIT that makes the kernel's tick. BSP_UART_Init therefore
// replaces the tick's handler on that source with BSP_SysISR_Handler, which
// serves both: the tick exactly as before, and the UART.
//
// Kernel objects taken: one queue (an event control block and a queue
// control block) and one semaphore.

#ifndef TORVANEX_BSP_UART_H
#define TORVANEX_BSP_UART_H

#include "bsp.h"

#ifndef BSP_UART_RX_QUEUE_SIZE
#define BSP_UART_RX_QUEUE_SIZE 32u
#endif
#ifndef BSP_UART_TX_BUF_SIZE
#define BSP_UART_TX_BUF_SIZE 128u
#endif
// BSP_Printf formats into a buffer of this many bytes on the caller's stack;
// longer output is cut.
#ifndef BSP_PRINTF_BUF_SIZE
#define BSP_PRINTF_BUF_SIZE 128u
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Sets the UART to `baud` (8 data bits, no parity, 1 stop bit) from the
// current master clock, gives PA9/PA10 to the debug unit, creates the kernel
// objects and installs BSP_SysISR_Handler. From a task, after BSP_Init.
// False, with the UART left off, when the rate cannot be reached within 3 %
// or the kernel has no queue or semaphore left.
CPU_BOOLEAN BSP_UART_Init(CPU_INT32U baud);

// Queues one character (or "\r\n" for '\n'); blocks while the buffer is full.
void BSP_UART_PutChar(CPU_CHAR c);
void BSP_UART_Write(const CPU_CHAR *buf, CPU_INT32U len);
void BSP_UART_PutStr(const CPU_CHAR *str);
// printf-style output to the UART (newlib-nano's formatter: integers,
// strings, characters, widths and flags; no floating point). Returns the
// number of characters formatted.
int BSP_Printf(const CPU_CHAR *fmt, ...) __attribute__((format(printf, 1, 2)));

// The next received character, waiting up to `timeout` ticks (0 = for
// ever); -1 when none came in time.
CPU_INT16S BSP_UART_GetChar(CPU_INT16U timeout);
// Characters lost since BSP_UART_Init: the chip's receive overrun, or the
// receive queue full because no task read it.
CPU_INT32U BSP_UART_RxLost(void);

// The handler of the system source once the UART is on: the PIT's tick
// (acknowledged and passed to OSTimeTick, as the tick's own handler does) and
// the debug unit's receive and transmit interrupts.
void BSP_SysISR_Handler(void);

#ifdef __cplusplus
}
#endif

#endif  // TORVANEX_BSP_UART_H
