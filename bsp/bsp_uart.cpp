// The debug unit's UART driver and the system-interrupt handler it installs.

#include "bsp_uart.h"

#include "torvanex.h"

namespace {

// A received character travels through the queue as a message; the high bit
// keeps a NUL character from being a null pointer.
constexpr CPU_INT32U UART_RX_MSG_MARK = 0x100u;

void *UART_RxQStorage[BSP_UART_RX_QUEUE_SIZE];
OS_EVENT *UART_RxQ;
OS_EVENT *UART_TxFree;  // free places in UART_TxBuf
CPU_CHAR UART_TxBuf[BSP_UART_TX_BUF_SIZE];
CPU_INT32U UART_TxHead;  // next place to fill (tasks)
CPU_INT32U UART_TxTail;  // next character to send (interrupt)
CPU_INT32U UART_TxCount;
volatile CPU_INT32U UART_RxLost;

// In a critical section: the character goes into the ring and the
// transmitter's interrupt is enabled to send it.
void UART_TxQueue(CPU_CHAR c)
{
    INT8U err;
    OSSemPend(UART_TxFree, 0u, &err);   // a free place
    OS_CPU_SR cpu_sr;
    OS_ENTER_CRITICAL();
    UART_TxBuf[UART_TxHead] = c;
    UART_TxHead = (UART_TxHead + 1u) % BSP_UART_TX_BUF_SIZE;
    UART_TxCount++;
    DBGU_IER = DBGU_TXRDY;
    OS_EXIT_CRITICAL();
}

// In the interrupt: receive, then transmit.
void UART_ISR(CPU_INT32U status)
{
    if ((status & DBGU_OVRE) != 0u) {
        UART_RxLost = UART_RxLost + 1u;
        DBGU_CR = DBGU_CR_RSTSTA;
    }
    if ((status & DBGU_RXRDY) != 0u) {
        const CPU_INT32U c = DBGU_RHR & 0xFFu;
        if (OSQPost(UART_RxQ, reinterpret_cast<void *>(UART_RX_MSG_MARK | c)) != OS_NO_ERR) {
            UART_RxLost = UART_RxLost + 1u;
        }
    }
    if ((status & DBGU_TXRDY) != 0u) {
        if (UART_TxCount != 0u) {
            DBGU_THR = static_cast<CPU_INT08U>(UART_TxBuf[UART_TxTail]);
            UART_TxTail = (UART_TxTail + 1u) % BSP_UART_TX_BUF_SIZE;
            UART_TxCount--;
            (void)OSSemPost(UART_TxFree);
        }
        if (UART_TxCount == 0u) {
            DBGU_IDR = DBGU_TXRDY;  // TXRDY is a level: off while there is nothing to send
        }
    }
}

}  // namespace

CPU_BOOLEAN BSP_UART_Init(CPU_INT32U baud)
{
    if (baud == 0u) {
        return OS_FALSE;
    }
    // CD = MCK / (16 × baud), rounded; the rate it gives must be within 3 %.
    const CPU_INT32U mck = BSP_CPU_ClkFreq() * 1000u;
    const CPU_INT32U cd = (mck + 8u * baud) / (16u * baud);
    if (cd == 0u || cd > 0xFFFFu) {
        return OS_FALSE;
    }
    const CPU_INT32U actual = mck / (16u * cd);
    const CPU_INT32U diff = actual > baud ? actual - baud : baud - actual;
    if (diff * 100u > baud * 3u) {
        return OS_FALSE;
    }

    DBGU_IDR = 0xFFFFFFFFu;
    DBGU_CR = DBGU_CR_RSTRX | DBGU_CR_RSTTX | DBGU_CR_RXDIS | DBGU_CR_TXDIS;
    if (UART_RxQ == nullptr) {
        UART_RxQ = OSQCreate(UART_RxQStorage, BSP_UART_RX_QUEUE_SIZE);
    }
    if (UART_TxFree == nullptr) {
        UART_TxFree = OSSemCreate(BSP_UART_TX_BUF_SIZE);
    }
    if (UART_RxQ == nullptr || UART_TxFree == nullptr) {
        return OS_FALSE;
    }
    UART_TxHead = UART_TxTail = UART_TxCount = 0u;
    UART_RxLost = 0u;

    PIO_PDR = DBGU_PIN_DRXD | DBGU_PIN_DTXD;     // the debug unit drives PA9/PA10
    PIO_ASR = DBGU_PIN_DRXD | DBGU_PIN_DTXD;
    DBGU_BRGR = cd;
    DBGU_MR = DBGU_MR_PAR_NONE;

    // From here on source 1 serves the tick and the UART.
    AIC_SVR(BSP_ID_SYS) = reinterpret_cast<CPU_INT32U>(&BSP_SysISR_Handler);
    DBGU_CR = DBGU_CR_RXEN | DBGU_CR_TXEN;
    DBGU_IER = DBGU_RXRDY | DBGU_OVRE;
    return OS_TRUE;
}

void BSP_UART_PutChar(CPU_CHAR c)
{
    if (c == '\n') {
        UART_TxQueue('\r');
    }
    UART_TxQueue(c);
}

void BSP_UART_Write(const CPU_CHAR *buf, CPU_INT32U len)
{
    for (CPU_INT32U i = 0u; i < len; i++) {
        BSP_UART_PutChar(buf[i]);
    }
}

void BSP_UART_PutStr(const CPU_CHAR *str)
{
    while (*str != '\0') {
        BSP_UART_PutChar(*str++);
    }
}

CPU_INT16S BSP_UART_GetChar(CPU_INT16U timeout)
{
    INT8U err;
    void *msg = OSQPend(UART_RxQ, timeout, &err);
    if (err != OS_NO_ERR) {
        return -1;
    }
    return static_cast<CPU_INT16S>(reinterpret_cast<CPU_INT32U>(msg) & 0xFFu);
}

CPU_INT32U BSP_UART_RxLost(void)
{
    return UART_RxLost;
}

// In IRQ mode, IRQ masked, called through AIC_IVR. Source 1 is the OR of the
// system blocks: each that requests is served. The tick is acknowledged and
// counted exactly as Tmr_TickISR_Handler does it, the interrupt ended at the
// AIC before OSTimeTick runs.
void BSP_SysISR_Handler(void)
{
    const CPU_INT32U uart = DBGU_SR & DBGU_IMR;
    const bool tick = (PIT_SR & PIT_PITS) != 0u;
    if (uart != 0u) {
        UART_ISR(uart);
    }
    if (tick) {
        volatile CPU_INT32U status = PIT_PIVR;  // acknowledges the PIT
        (void)status;
    }
    AIC_IVR = 0u;
    AIC_ICCR = 1u << BSP_ID_SYS;
    AIC_EOICR = 0u;
    if (tick) {
        OSTimeTick();
    }
}
