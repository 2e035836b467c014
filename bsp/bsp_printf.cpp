// BSP_Printf: newlib-nano's formatter (vsnprintf) into a buffer on the
// caller's stack, sent through the UART driver. The C library's stdio streams
// are not used: they would need a heap for their buffers, and the firmware
// has none.

#include "bsp_uart.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

int BSP_Printf(const CPU_CHAR *fmt, ...)
{
    CPU_CHAR buf[BSP_PRINTF_BUF_SIZE];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n > 0) {
        const CPU_INT32U len = static_cast<CPU_INT32U>(n) < sizeof buf ? static_cast<CPU_INT32U>(n)
                                                                       : sizeof buf - 1u;
        BSP_UART_Write(buf, len);
    }
    return n;
}

extern "C" {
// The C library's allocator is linked (the formatter can grow a string it
// allocated itself, which BSP_Printf never asks for) but finds no memory:
// there is no heap.
void *_sbrk(ptrdiff_t increment);
void *_sbrk(ptrdiff_t increment)
{
    (void)increment;
    return reinterpret_cast<void *>(-1);
}
}
