/*
 * Exercises the parallel I/O controller from both sides: software writes its registers, while
 * drive and release act as the circuit outside the chip. The resulting pin levels are then
 * compared with the LEDs, PIO_PDSR, the change flags in PIO_ISR, the interrupt line and the pin
 * observers. Pin levels follow at once, but PIO_PDSR and change detection need the PIO clock, so
 * tests that rely on them call clock_on first.
 */
#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

class PioaTest : public ChipTest {
 protected:
  // The interrupt source number is also the bit number in PMC_PCER.
  void clock_on() { wr("PMC_PCER", 1u << Aic::kPioa); }
};

TEST_F(PioaTest, ResetLeavesEveryLineAnInputPulledHigh) {
  EXPECT_EQ(m.pioa().pin_levels(), 0xFFFFFFFFu);
  EXPECT_EQ(m.pioa().leds_lit(), 0u);
  EXPECT_EQ(rd("PIO_PSR"), 0xFFFFFFFFu);
  EXPECT_EQ(rd("PIO_OSR"), 0u);
  EXPECT_EQ(rd("PIO_PUSR"), 0u) << "0 = pull-up on";
}

TEST_F(PioaTest, OutputLatchDrivesPinsAndLeds) {
  wr("PIO_PER", 0x0F);
  wr("PIO_SODR", 0x0F);  // drive high first, so the LEDs stay dark
  wr("PIO_OER", 0x0F);
  EXPECT_EQ(m.pioa().leds_lit(), 0u);
  // The LEDs light on a low level: clearing bits 1 and 2 turns latch 0xF into 0x9 and lights 0x6.
  wr("PIO_CODR", 0x06);  // LEDs 2 and 3 on
  EXPECT_EQ(rd("PIO_ODSR") & 0xF, 0x9u);
  EXPECT_EQ(m.pioa().pin_levels() & 0xF, 0x9u);
  EXPECT_EQ(m.pioa().leds_lit(), 0x6u);
  wr("PIO_SODR", 0x02);
  EXPECT_EQ(m.pioa().leds_lit(), 0x4u);

  // Direct ODSR writes change only the lines enabled in OWSR.
  wr("PIO_ODSR", 0);
  EXPECT_EQ(rd("PIO_ODSR") & 0xF, 0xBu) << "OWSR is 0 after reset";
  wr("PIO_OWER", 0x1);
  wr("PIO_ODSR", 0);
  EXPECT_EQ(rd("PIO_ODSR") & 0xF, 0xAu);
  EXPECT_EQ(rd("PIO_OWSR"), 0x1u);
}

TEST_F(PioaTest, PinLevelFollowsTheLineConfiguration) {
  // PA5 in each configuration; the latch says "low" throughout.
  struct Case {
    const char* what;
    uint32_t per, oer, mder, pudr, drive;  // 1 = do it; drive: 2 = none
    bool level;
  };
  const Case cases[] = {
      {"PIO output, latch low", 1, 1, 0, 0, 2, false},
      {"input with pull-up", 1, 0, 0, 0, 2, true},
      {"input, pull-up off: floats low", 1, 0, 0, 1, 2, false},
      {"input driven high from outside", 1, 0, 0, 1, 1, true},
      {"output wins over an outside high", 1, 1, 0, 0, 1, false},
      {"line given to a peripheral: pull-up", 0, 1, 0, 0, 2, true},
      {"open drain, latch low, pulls low", 1, 1, 1, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.reset();
    // Each case has to start without the outside drive of the one before.
    m.pioa().release(~0u);
    // A per of 0 is an action too: it hands the line to the peripheral, and the output enable then
    // has no effect.
    wr(c.per ? "PIO_PER" : "PIO_PDR", 1u << 5);
    wr("PIO_CODR", 1u << 5);
    if (c.oer) wr("PIO_OER", 1u << 5);
    if (c.mder) wr("PIO_MDER", 1u << 5);
    if (c.pudr) wr("PIO_PUDR", 1u << 5);
    // The first argument selects the lines, the second gives their levels, so only PA5 is driven.
    if (c.drive != 2) m.pioa().drive(1u << 5, c.drive ? ~0u : 0);
    EXPECT_EQ((m.pioa().pin_levels() >> 5 & 1) != 0, c.level);
  }
  m.pioa().release(~0u);

  // Open drain with the latch high drives nothing: the pull-up or the
  // outside decides.
  m.reset();
  // Open drain is set before the output is enabled, so PA5 is never driven high here.
  wr("PIO_MDER", 1u << 5);
  wr("PIO_OER", 1u << 5);
  wr("PIO_SODR", 1u << 5);
  EXPECT_EQ(m.pioa().pin_levels() >> 5 & 1, 1u);
  m.pioa().drive(1u << 5, 0);
  EXPECT_EQ(m.pioa().pin_levels() >> 5 & 1, 0u);
  m.pioa().release(1u << 5);
}

TEST_F(PioaTest, PdsrAndChangeDetectionNeedThePioClock) {
  m.pioa().drive(1u << 7, 0);
  EXPECT_EQ(m.pioa().pin_levels() >> 7 & 1, 0u);
  EXPECT_EQ(rd("PIO_PDSR") >> 7 & 1, 1u) << "without its clock PDSR keeps the old level";
  EXPECT_EQ(rd("PIO_ISR"), 0u);

  clock_on();
  EXPECT_EQ(rd("PIO_PDSR") >> 7 & 1, 0u);
  EXPECT_EQ(rd("PIO_ISR"), 1u << 7) << "the change is seen once the clock runs";
  m.pioa().release(1u << 7);
}

TEST_F(PioaTest, IsrReadClearsAndDrivesSource2) {
  clock_on();
  wr("AIC_SMR2", smr(3, kLevel));
  wr("AIC_IECR", 1u << Aic::kPioa);
  wr("PIO_IER", 1u << 9);
  EXPECT_EQ(rd("PIO_IMR"), 1u << 9);

  // The change on PA8 is flagged but masked by PIO_IMR. Only the change on PA9 raises the request,
  // and one read then returns and clears both flags.
  m.pioa().drive(1u << 8, 0);  // a change on a line whose interrupt is off
  EXPECT_FALSE(m.aic().irq_line());
  m.pioa().drive(1u << 9, 0);
  EXPECT_TRUE(m.aic().irq_line());
  EXPECT_EQ(peek("PIO_ISR"), 3u << 8) << "a peek does not clear";
  EXPECT_EQ(rd("PIO_ISR"), 3u << 8) << "every change is flagged, enabled or not";
  EXPECT_FALSE(m.aic().irq_line());
  EXPECT_EQ(rd("PIO_ISR"), 0u);

  // An output toggled by software is a change too.
  wr("PIO_OER", 1u << 10);
  wr("PIO_CODR", 1u << 10);
  EXPECT_EQ(rd("PIO_ISR"), 1u << 10);
  m.pioa().release(~0u);
}

TEST_F(PioaTest, ObserversSeeEachChangeWithItsTime) {
  struct Change {
    uint32_t old_levels, new_levels;
    uint64_t ps;
  };
  std::vector<Change> changes;
  m.add_pin_observer(
      [](void* ctx, uint32_t o, uint32_t n, uint64_t t) {
        static_cast<std::vector<Change>*>(ctx)->push_back({o, n, t});
      },
      &changes);
  // The pin falls here, because the latch resets to 0; the PIO_CODR write adds no second change.
  // Register writes take no simulated time, hence the time stamp of 0.
  wr("PIO_OER", 1);
  wr("PIO_CODR", 1);
  // One second at the 32768 Hz slow clock, which gives the second change its time.
  pass_cycles(32768);
  wr("PIO_SODR", 1);
  wr("PIO_SODR", 1);  // no change, no call
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].old_levels, 0xFFFFFFFFu);
  EXPECT_EQ(changes[0].new_levels, 0xFFFFFFFEu);
  EXPECT_EQ(changes[0].ps, 0u);
  EXPECT_EQ(changes[1].new_levels, 0xFFFFFFFFu);
  EXPECT_EQ(changes[1].ps, kPsPerSecond);
}

}  // namespace
}  // namespace sam7sim::testing
