// Board support: clocks, interrupt controller, the kernel's clock tick, and
// the LED driver.

#include "bsp.h"

#include "torvanex.h"

extern "C" {
// Private to the board module (C names, so that they read plainly in the
// image's symbols and in the interrupt controller's vector registers).
static void BSP_IntCtrlInit(void);
static void BSP_DummyISR_Handler(void);
static void Tmr_TickInit(void);
static void Tmr_TickISR_Handler(void);
}

namespace {

constexpr CPU_INT32U LED_PINS_ALL = BSP_LED1 | BSP_LED2 | BSP_LED3 | BSP_LED4;
constexpr CPU_INT08U LED_COUNT = 4u;

// The pins of LED number `led` (0 = all four), or 0 for a number above 4.
CPU_INT32U LED_Pins(CPU_INT08U led)
{
    if (led == 0u) {
        return LED_PINS_ALL;
    }
    if (led <= LED_COUNT) {
        return 1u << (led - 1u);
    }
    return 0u;
}

// True while the core runs in FIQ mode. ARM code (Thumb has no MRS here),
// kept out of line so that it is never inlined into Thumb code.
__attribute__((target("arm"), noinline)) bool BSP_InFiqMode(void)
{
    CPU_INT32U cpsr;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    return (cpsr & OS_CPU_ARM_CPSR_MODE_MSK) == OS_CPU_ARM_MODE_FIQ;
}

}  // namespace

// ------------------------------------------------------------------ BSP_Init
void BSP_Init(void)
{
    PMC_Init();
    BSP_InitExceptVect();
    BSP_IntCtrlInit();
    Tmr_TickInit();  // from here on the tick runs
    LED_Init();
}

// --------------------------------------------------------------- clocks
void PMC_Init(void)
{
    MC_FMR = 0x00300100u;   // FWS 1, FMCN 48
    WDT_MR = WDT_WDDIS;     // ignored: the reset handler's write was the one that counts

    CKGR_MOR = 0x00000601u; // MOSCEN, OSCOUNT 6
    while ((PMC_SR & PMC_MOSCS) == 0u) {
    }

    CKGR_PLLR = 0x10191C05u;    // DIV 5, PLLCOUNT 28, MUL 25, USBDIV /2
    while ((PMC_SR & PMC_LOCK) == 0u) {
    }
    while ((PMC_SR & PMC_MCKRDY) == 0u) {
    }

    // Prescaler first, on the slow clock, then over to the PLL.
    PMC_MCKR = 0x00000004u;     // CSS slow clock, PRES /2
    while ((PMC_SR & PMC_MCKRDY) == 0u) {
    }
    PMC_MCKR = PMC_MCKR | PMC_MCKR_CSS_PLL;
    while ((PMC_SR & PMC_MCKRDY) == 0u) {
    }
}

// Assumes MCK comes from the PLL (CSS is not read). Falls back to the crystal
// frequency when the PLL divider is 0 or the prescaler has its undefined value.
CPU_INT32U BSP_CPU_ClkFreq(void)
{
    const CPU_INT32U pll_mult = (CKGR_PLLR & CKGR_PLLR_MUL) >> 16;
    const CPU_INT32U pll_div = CKGR_PLLR & CKGR_PLLR_DIV;
    if (pll_div == 0u) {
        return BSP_MAIN_XTAL_FREQ_KHZ;
    }
    const CPU_INT08U mclk_div = static_cast<CPU_INT08U>(
        1u << ((PMC_MCKR >> PMC_MCKR_PRES_SHIFT) & PMC_MCKR_PRES_MASK));
    if (mclk_div >= 128u) {
        return BSP_MAIN_XTAL_FREQ_KHZ;
    }
    CPU_INT32U cpu_freq = ((pll_mult + 1u) * BSP_MAIN_XTAL_FREQ_KHZ) / pll_div;
    cpu_freq /= mclk_div;
    return cpu_freq;
}

// ------------------------------------------------------ interrupt controller
void BSP_IntDisAll(void)
{
    AIC_IDCR = 0xFFFFFFFFu;
}

static void BSP_IntCtrlInit(void)
{
    AIC_EOICR = 0u;     // end whatever the AIC still counts as in service
    for (CPU_INT16U i = 0u; i < AIC_NUM_SOURCES; i++) {
        AIC_SVR(i) = reinterpret_cast<CPU_INT32U>(&BSP_DummyISR_Handler);
        AIC_SMR(i) = 0u;
    }
}

// Reached only by a source that was enabled without a handler of its own.
// Such a source is switched off, and an IRQ is ended at the controller, so
// that it neither fires again at once nor blocks every interrupt of its
// priority and below. An FIQ (through AIC_FVR) does not enter the
// controller's priority stack, so it has nothing to end.
static void BSP_DummyISR_Handler(void)
{
    AIC_IVR = 0u;
    if (BSP_InFiqMode()) {
        AIC_IDCR = 1u << BSP_ID_FIQ;
        return;
    }
    AIC_IDCR = 1u << (AIC_ISR & AIC_ISR_IRQID);
    AIC_EOICR = 0u;
}

// ------------------------------------------------------------------ the tick
static void Tmr_TickInit(void)
{
    const CPU_INT32U frq = BSP_CPU_ClkFreq() * 1000u;   // Hz

    AIC_SVR(BSP_ID_SYS) = reinterpret_cast<CPU_INT32U>(&Tmr_TickISR_Handler);
    AIC_SMR(BSP_ID_SYS) = AIC_SMR_PRIOR_HIGHEST | AIC_SRCTYPE_INT_LEVEL_SENSITIVE;
    AIC_ICCR = 1u << BSP_ID_SYS;
    AIC_IECR = 1u << BSP_ID_SYS;    // the source is enabled before the PIT starts

    // The PIT counts MCK/16 and interrupts every PIV + 1 counts.
    const CPU_INT32U counts = (frq >> 4) / OS_TICK_RATE - 1u;
    PIT_MR = counts | PIT_PITEN | PIT_PITIEN;
}

// In IRQ mode, IRQ masked, called through AIC_IVR. The PIT is the only system
// peripheral whose interrupt is enabled, so source 1 means the tick. Each
// interrupt is one tick: periods missed while IRQ was masked (PICNT > 1) are
// not made up.
OS_HOT static void Tmr_TickISR_Handler(void)
{
    (void)PIT_PIVR;     // the read acknowledges the PIT
    AIC_IVR = 0u;
    AIC_ICCR = 1u << BSP_ID_SYS;
    AIC_EOICR = 0u;     // the AIC may raise the next interrupt from here on
    // Called through a pointer the compiler cannot see through, so that the
    // call is a jump that OSTimeTick returns from to the port: with ARM and
    // Thumb code mixed, the compiler makes a direct call to a function of
    // another file a full call and return.
    auto *tick = &OSTimeTick;
    __asm__("" : "+r"(tick));
    tick();
}

// --------------------------------------------------------------------- LEDs
void LED_Init(void)
{
    PIO_PER = LED_PINS_ALL;     // the PIO drives PA0-PA3 ...
    PIO_OER = LED_PINS_ALL;     // ... as outputs ...
    PIO_IDR = LED_PINS_ALL;     // ... without change interrupts
    LED_Off(BSP_LED_ALL);
}

void LED_On(CPU_INT08U led)
{
    const CPU_INT32U pins = LED_Pins(led);
    if (pins != 0u) {
        PIO_CODR = pins;
    }
}

void LED_Off(CPU_INT08U led)
{
    const CPU_INT32U pins = LED_Pins(led);
    if (pins != 0u) {
        PIO_SODR = pins;
    }
}

// Each selected LED is inverted on its own, after a fresh read of the output
// latch: with 0, the four do not follow the state of any one of them.
void LED_Toggle(CPU_INT08U led)
{
    const CPU_INT32U pins = LED_Pins(led);
    for (CPU_INT32U pin = BSP_LED1; pin <= BSP_LED4; pin <<= 1) {
        if ((pins & pin) == 0u) {
            continue;
        }
        if ((PIO_ODSR & pin) != 0u) {
            PIO_CODR = pin;     // out: light it
        } else {
            PIO_SODR = pin;     // lit: put it out
        }
    }
}
