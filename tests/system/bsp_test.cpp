// The board support functions called one by one on the simulated board: the
// clock frequency the tick is computed from, the LED driver, the exception
// dispatcher, and what BSP_Init leaves in the clocks and the vector table.

#include "board.h"

namespace torvanex::system {
namespace {

using sam7sim::ms;

constexpr uint32_t kFlashBase = 0x00100000;
constexpr uint32_t kLedPins = 0x0F;

// MUL and DIV from CKGR_PLLR, PRES from PMC_MCKR; CSS is not read, so the
// cases that need the PLL off or an odd prescaler run MCK from the slow clock.
TEST(Bsp, ClockFrequencyFollowsThePllAndPrescaler) {
  const struct {
    const char* name;
    uint32_t pllr;
    uint32_t mckr;
    uint32_t khz;
  } cases[] = {
      {"PLL 95.8464 MHz / 2", 0x10191C05, 0x07, 47923},
      {"PRES 0, CSS not read", 0x00191C05, 0x00, 95846},
      {"PRES 3", 0x00191C05, 0x0F, 11980},
      {"DIV 0: the crystal", 0x00191C00, 0x04, 18432},
      {"PRES 7 (undefined): the crystal", 0x00191C05, 0x1F, 18432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(kDemoImage);
    board.run_to("main", ms(50));
    board.write_reg("PMC_MCKR", c.mckr);
    board.write_reg("CKGR_PLLR", c.pllr);
    board.accept_warnings();  // PRES 7 is reserved, and the simulator says so
    EXPECT_EQ(board.call("BSP_CPU_ClkFreq"), c.khz);
  }
}

// LED numbers 1-4 are PA0-PA3, 0 is all four, anything above 4 is none; a pin
// driven low lights its LED. Each case starts from `odsr` on PA0-PA3.
TEST(Bsp, LedOperationsDriveOnlyTheSelectedPins) {
  const struct {
    const char* op;
    uint32_t led;
    uint32_t odsr;
    uint32_t expected;
  } cases[] = {
      {"LED_On", 0, 0x0F, 0x00},
      {"LED_Off", 0, 0x00, 0x0F},
      {"LED_On", 3, 0x0F, 0x0B},
      {"LED_Off", 4, 0x00, 0x08},
      {"LED_Toggle", 1, 0x0A, 0x0B},
      {"LED_Toggle", 2, 0x0A, 0x08},
      // Each LED inverted on its own, not all set from LED 1's state.
      {"LED_Toggle", 0, 0x0E, 0x01},
      {"LED_On", 5, 0x0A, 0x0A},
      {"LED_Off", 5, 0x05, 0x05},
      {"LED_Toggle", 5, 0x0A, 0x0A},
      {"LED_Toggle", 255, 0x0A, 0x0A},
  };
  Board board(kPortImage);  // which keeps every LED function
  board.run_to("main", ms(50));
  // LED_Init takes PA0-PA3 from wherever they stand: given to a peripheral,
  // inputs, with change interrupts on, driven low.
  board.write_reg("PIO_PDR", kLedPins);
  board.write_reg("PIO_ODR", kLedPins);
  board.write_reg("PIO_IER", kLedPins);
  board.write_reg("PIO_CODR", kLedPins);
  board.call("LED_Init");
  EXPECT_EQ(board.reg("PIO_PSR") & kLedPins, kLedPins) << "PIO-controlled";
  EXPECT_EQ(board.reg("PIO_OSR") & kLedPins, kLedPins) << "outputs";
  EXPECT_EQ(board.reg("PIO_IMR") & kLedPins, 0u) << "no change interrupts";
  EXPECT_EQ(board.reg("PIO_ODSR") & kLedPins, kLedPins) << "driven high: all out";
  EXPECT_EQ(board.sim().leds_lit(), 0u);

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + "(" + std::to_string(c.led) + ")");
    board.write_reg("PIO_SODR", c.odsr);
    board.write_reg("PIO_CODR", ~c.odsr & kLedPins);
    const uint32_t others = board.reg("PIO_ODSR") & ~kLedPins;
    board.call(c.op, {c.led});
    EXPECT_EQ(board.reg("PIO_ODSR") & kLedPins, c.expected);
    EXPECT_EQ(board.reg("PIO_ODSR") & ~kLedPins, others) << "pins beyond PA3 untouched";
  }
}

TEST(Bsp, IntDisAllDisablesEverySource) {
  Board board(kDemoImage);
  board.run_to("main", ms(50));
  board.write_reg("AIC_IECR", 0xFFFFFFFF);
  ASSERT_EQ(board.reg("AIC_IMR"), 0xFFFFFFFFu);
  board.call("BSP_IntDisAll");
  EXPECT_EQ(board.reg("AIC_IMR"), 0u);
}

// With every AIC vector still 0, an IRQ or FIQ whose vector reads 0 calls
// nothing (a call would jump to the reset vector), and the other exceptions
// return at once.
TEST(Bsp, ExceptionDispatchCallsNoEmptyVector) {
  Board board(kDemoImage);
  board.run_to("main", ms(50));
  ASSERT_EQ(board.reg("AIC_SPU"), 0u);
  for (uint32_t id = 0; id < 8; ++id) {
    SCOPED_TRACE("exception " + std::to_string(id));
    board.call("OS_CPU_ExceptHndlr", {id}, ms(1));
  }
  EXPECT_EQ(board.reg("AIC_SPU"), 0u);
}

// BSP_Init programs the clocks again (FMCN 48, USB divider 2) and writes a
// vector table at address 0. The flash stays mapped there, so those stores
// change nothing: the reset vector table stays in force.
TEST(Bsp, BoardInitReprogramsTheClocksAndLeavesTheResetVectors) {
  Board board(kDemoImage);
  board.run_to("OSStatInit", ms(50));
  EXPECT_DOUBLE_EQ(board.sim().machine().mck_hz(), kMckHz);
  board.expect_registers({
      {"MC_FMR", 0x00FF03FF, 0x00300100},     // FWS 1, FMCN 48
      {"CKGR_PLLR", 0x3FFFFFFF, 0x10191C05},  // USBDIV 1
      {"PMC_MCKR", 0x0000001F, 0x00000007},
  });
  for (uint32_t a = 0; a < 0x40; a += 4)
    EXPECT_EQ(board.word(a), board.word(kFlashBase + a)) << "vector word at " << a;
  EXPECT_EQ(board.word(0x38), board.addr("IRQ_Handler"));
}

}  // namespace
}  // namespace torvanex::system
