// Registers of the AT91SAM7S64 system peripherals that the firmware uses,
// named as in the chip's datasheet. Each name is the 32-bit register itself,
// read and written with word accesses.

#ifndef TORVANEX_SAM7S_REGS_H
#define TORVANEX_SAM7S_REGS_H

#define SAM7S_REG(addr) (*reinterpret_cast<volatile CPU_INT32U *>(addr))

// --------------------------------------------------- AIC, interrupt controller
#define AIC_BASE            0xFFFFF000u
#define AIC_SMR(n)          SAM7S_REG(AIC_BASE + 0x000u + 4u * (n))  // source mode
#define AIC_SVR(n)          SAM7S_REG(AIC_BASE + 0x080u + 4u * (n))  // source vector
#define AIC_IVR             SAM7S_REG(AIC_BASE + 0x100u)  // IRQ vector (read enters the interrupt)
#define AIC_FVR             SAM7S_REG(AIC_BASE + 0x104u)  // FIQ vector
#define AIC_ISR             SAM7S_REG(AIC_BASE + 0x108u)  // current interrupt source
#define AIC_IPR             SAM7S_REG(AIC_BASE + 0x10Cu)  // pending
#define AIC_IMR             SAM7S_REG(AIC_BASE + 0x110u)  // enabled
#define AIC_IECR            SAM7S_REG(AIC_BASE + 0x120u)  // enable
#define AIC_IDCR            SAM7S_REG(AIC_BASE + 0x124u)  // disable
#define AIC_ICCR            SAM7S_REG(AIC_BASE + 0x128u)  // clear (edge sources)
#define AIC_ISCR            SAM7S_REG(AIC_BASE + 0x12Cu)  // set (edge sources)
#define AIC_EOICR           SAM7S_REG(AIC_BASE + 0x130u)  // end of interrupt
#define AIC_SPU             SAM7S_REG(AIC_BASE + 0x134u)  // spurious vector

#define AIC_ISR_IRQID       0x0000001Fu
#define AIC_SMR_PRIOR_HIGHEST 0x00000007u
#define AIC_SRCTYPE_INT_LEVEL_SENSITIVE 0x00000000u
#define AIC_SRCTYPE_EXT_POSITIVE_EDGE   0x00000060u

// Peripheral identifiers: AIC source numbers and PMC clock bits.
#define BSP_ID_FIQ          0u
#define BSP_ID_SYS          1u
#define BSP_ID_PIOA         2u
#define AIC_NUM_SOURCES     32u

// --------------------------------------------------------------- PIO A
#define PIOA_BASE           0xFFFFF400u
#define PIO_PER             SAM7S_REG(PIOA_BASE + 0x00u)  // PIO enable
#define PIO_PDR             SAM7S_REG(PIOA_BASE + 0x04u)  // PIO disable
#define PIO_PSR             SAM7S_REG(PIOA_BASE + 0x08u)  // PIO status
#define PIO_OER             SAM7S_REG(PIOA_BASE + 0x10u)  // output enable
#define PIO_ODR             SAM7S_REG(PIOA_BASE + 0x14u)  // output disable
#define PIO_OSR             SAM7S_REG(PIOA_BASE + 0x18u)  // output status
#define PIO_SODR            SAM7S_REG(PIOA_BASE + 0x30u)  // set output data (drive high)
#define PIO_CODR            SAM7S_REG(PIOA_BASE + 0x34u)  // clear output data (drive low)
#define PIO_ODSR            SAM7S_REG(PIOA_BASE + 0x38u)  // output data status
#define PIO_PDSR            SAM7S_REG(PIOA_BASE + 0x3Cu)  // pin data status
#define PIO_IER             SAM7S_REG(PIOA_BASE + 0x40u)  // change interrupt enable
#define PIO_IDR             SAM7S_REG(PIOA_BASE + 0x44u)  // change interrupt disable
#define PIO_ASR             SAM7S_REG(PIOA_BASE + 0x70u)  // peripheral A select

// --------------------------------------------------- DBGU, debug unit's UART
#define DBGU_BASE           0xFFFFF200u
#define DBGU_CR             SAM7S_REG(DBGU_BASE + 0x00u)  // control
#define DBGU_MR             SAM7S_REG(DBGU_BASE + 0x04u)  // mode
#define DBGU_IER            SAM7S_REG(DBGU_BASE + 0x08u)  // interrupt enable
#define DBGU_IDR            SAM7S_REG(DBGU_BASE + 0x0Cu)  // interrupt disable
#define DBGU_IMR            SAM7S_REG(DBGU_BASE + 0x10u)  // interrupt mask
#define DBGU_SR             SAM7S_REG(DBGU_BASE + 0x14u)  // status
#define DBGU_RHR            SAM7S_REG(DBGU_BASE + 0x18u)  // receive holding
#define DBGU_THR            SAM7S_REG(DBGU_BASE + 0x1Cu)  // transmit holding
#define DBGU_BRGR           SAM7S_REG(DBGU_BASE + 0x20u)  // baud rate generator

#define DBGU_CR_RSTRX       0x00000004u
#define DBGU_CR_RSTTX       0x00000008u
#define DBGU_CR_RXEN        0x00000010u
#define DBGU_CR_RXDIS       0x00000020u
#define DBGU_CR_TXEN        0x00000040u
#define DBGU_CR_TXDIS       0x00000080u
#define DBGU_CR_RSTSTA      0x00000100u
#define DBGU_MR_PAR_NONE    0x00000800u
#define DBGU_RXRDY          0x00000001u   // DBGU_SR / IER / IDR / IMR
#define DBGU_TXRDY          0x00000002u
#define DBGU_OVRE           0x00000020u
#define DBGU_PIN_DRXD       (1u << 9)     // PA9, peripheral A
#define DBGU_PIN_DTXD       (1u << 10)    // PA10, peripheral A

// ------------------------------------------------------- PMC and CKGR, clocks
#define PMC_BASE            0xFFFFFC00u
#define PMC_SCER            SAM7S_REG(PMC_BASE + 0x00u)   // system clock enable
#define PMC_PCER            SAM7S_REG(PMC_BASE + 0x10u)   // peripheral clock enable
#define CKGR_MOR            SAM7S_REG(PMC_BASE + 0x20u)   // main oscillator
#define CKGR_PLLR           SAM7S_REG(PMC_BASE + 0x2Cu)   // PLL
#define PMC_MCKR            SAM7S_REG(PMC_BASE + 0x30u)   // master clock
#define PMC_SR              SAM7S_REG(PMC_BASE + 0x68u)   // status

#define PMC_PCK             0x00000001u   // PMC_SCER: processor clock
#define PMC_MOSCS           0x00000001u   // PMC_SR: main oscillator stable
#define PMC_LOCK            0x00000004u   // PMC_SR: PLL locked
#define PMC_MCKRDY          0x00000008u   // PMC_SR: master clock ready
#define CKGR_PLLR_MUL       0x07FF0000u
#define CKGR_PLLR_DIV       0x000000FFu
#define PMC_MCKR_CSS_PLL    0x00000003u
#define PMC_MCKR_PRES_SHIFT 2u
#define PMC_MCKR_PRES_MASK  0x00000007u

// ---------------------------------------------------- PIT, periodic interval timer
#define PIT_MR              SAM7S_REG(0xFFFFFD30u)        // mode
#define PIT_SR              SAM7S_REG(0xFFFFFD34u)        // status
#define PIT_PIVR            SAM7S_REG(0xFFFFFD38u)        // value (read acknowledges)
#define PIT_PIIR            SAM7S_REG(0xFFFFFD3Cu)        // image (read has no effect)

#define PIT_PITS            0x00000001u   // PIT_SR
#define PIT_PITEN           0x01000000u
#define PIT_PITIEN          0x02000000u

// ------------------------------------------------------------ WDT, watchdog
#define WDT_MR              SAM7S_REG(0xFFFFFD44u)        // mode (write once)
#define WDT_WDDIS           0x00008000u

// --------------------------------------------------------- RSTC, reset controller
#define RSTC_MR             SAM7S_REG(0xFFFFFD08u)

// ------------------------------------------------------ MC, memory controller
#define MC_FMR              SAM7S_REG(0xFFFFFF60u)        // flash mode

#endif  // TORVANEX_SAM7S_REGS_H
