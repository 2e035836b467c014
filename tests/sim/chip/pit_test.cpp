/*
 * Tests the periodic interval timer by passing exact cycle counts and reading its registers on
 * both sides of a wrap. CPIV advances once every 16 cycles and returns to 0 after PIV, which adds
 * one to PICNT and sets PITS. Reading PIT_PIVR clears PICNT and PITS, while PIT_PIIR shows the
 * same value without side effects, so the tests choose between the two with care.
 */
#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

constexpr uint32_t kPiten = 1u << 24;
constexpr uint32_t kPitien = 1u << 25;

// PIT_PIVR and PIT_PIIR share one layout: CPIV in the low 20 bits, PICNT in the 12 above.
uint32_t cpiv(uint32_t v) { return v & 0xFFFFF; }
uint32_t picnt(uint32_t v) { return v >> 20; }

class PitTest : public ChipTest {
 protected:
  PitTest() { disable_watchdog(); }
  // A running watchdog would reset the chip during long waits: PIV 0xFFFFF takes 16'777'216
  // cycles, 512 s at the slow clock. A reset turns the watchdog back on, so this must be repeated
  // after m.reset().
  void disable_watchdog() { wr("WDT_MR", 0x8000); }
};

TEST_F(PitTest, PeriodIsPivPlusOneTimesSixteenCycles) {
  for (const uint32_t piv : {0u, 1u, 9u, 2994u, 0xFFFFFu}) {
    SCOPED_TRACE("PIV " + std::to_string(piv));
    m.reset();
    disable_watchdog();
    const uint64_t period = (uint64_t{piv} + 1) * 16;
    wr("PIT_MR", kPiten | piv);
    pass_cycles(period - 1);
    EXPECT_EQ(rd("PIT_SR"), 0u);
    EXPECT_EQ(cpiv(rd("PIT_PIIR")), piv);
    pass_cycles(1);
    EXPECT_EQ(rd("PIT_SR"), 1u);
    EXPECT_EQ(rd("PIT_PIIR"), 1u << 20) << "CPIV back at 0, PICNT 1";
  }
}

TEST_F(PitTest, PicntCountsMissedPeriodsUntilPivrIsRead) {
  wr("PIT_MR", kPiten | 99);  // 1600 cycles
  // Five whole periods, 37 counts and 5 cycles. The odd cycles are less than one count and do not
  // show in CPIV.
  pass_cycles(5 * 1600 + 37 * 16 + 5);
  const uint32_t piir = rd("PIT_PIIR");
  EXPECT_EQ(picnt(piir), 5u);
  EXPECT_EQ(cpiv(piir), 37u);
  EXPECT_EQ(rd("PIT_PIIR"), piir) << "PIIR has no side effect";
  EXPECT_EQ(rd("PIT_SR"), 1u);

  EXPECT_EQ(rd("PIT_PIVR"), piir);
  EXPECT_EQ(rd("PIT_SR"), 0u) << "PIVR clears PITS";
  EXPECT_EQ(rd("PIT_PIIR"), 37u) << "and PICNT, not CPIV";

  // PICNT is 12 bits wide.
  pass_cycles(uint64_t{4097} * 1600);
  EXPECT_EQ(picnt(rd("PIT_PIVR")), 1u);
}

TEST_F(PitTest, PitenTakesEffectWhenCpivReturnsToZero) {
  wr("PIT_MR", kPiten | 9);  // 160 cycles
  // One full period, then CPIV at 5. The PIVR read clears PICNT, so the final wrap below shows as
  // 1.
  pass_cycles(160 + 5 * 16);
  rd("PIT_PIVR");
  wr("PIT_MR", 9);  // PITEN = 0 halfway through a period
  EXPECT_TRUE(m.pit().running());
  pass_cycles(4 * 16);
  EXPECT_EQ(cpiv(rd("PIT_PIIR")), 9u) << "still counting up to PIV";
  pass_cycles(16);
  EXPECT_FALSE(m.pit().running());
  EXPECT_EQ(rd("PIT_PIIR"), 1u << 20) << "the last return to 0 still counts a period";
  pass_cycles(1000);
  EXPECT_EQ(rd("PIT_PIIR"), 1u << 20) << "stopped at CPIV = 0";

  // Setting PITEN again starts a full period from 0.
  wr("PIT_MR", kPiten | 9);
  pass_cycles(159);
  EXPECT_EQ(picnt(rd("PIT_PIIR")), 1u);
  pass_cycles(1);
  EXPECT_EQ(picnt(rd("PIT_PIIR")), 2u);

  // Setting PITEN again before the counter stops keeps it running.
  wr("PIT_MR", 9);
  // CPIV is only at 2 here, so the pending stop is cancelled before the wrap.
  pass_cycles(32);
  wr("PIT_MR", kPiten | 9);
  pass_cycles(1600);
  EXPECT_TRUE(m.pit().running());
}

TEST_F(PitTest, WritingPivKeepsTheCount) {
  wr("PIT_MR", kPiten | 99);
  pass_cycles(50 * 16);
  wr("PIT_MR", kPiten | 59);
  EXPECT_EQ(cpiv(rd("PIT_PIIR")), 50u);
  // From 50, ten more counts complete the 60 of PIV 59; the old PIV would have needed 50.
  pass_cycles(10 * 16);
  EXPECT_EQ(rd("PIT_PIIR"), 1u << 20) << "the new PIV ends this period";
}

TEST_F(PitTest, InterruptOnSystemSourceUntilPivrIsRead) {
  wr("AIC_SMR1", smr(7, kLevel));
  wr("AIC_IECR", 1u << Aic::kSys);
  wr("PIT_MR", kPiten | kPitien | 9);
  pass_cycles(159);
  EXPECT_FALSE(m.aic().irq_line());
  pass_cycles(1);
  EXPECT_TRUE(m.aic().irq_line()) << "the wrap raised SYS through a scheduled event";
  // The unread request stays up over three more wraps, making four periods in PICNT.
  pass_cycles(160 * 3);
  EXPECT_TRUE(m.aic().irq_line());
  EXPECT_EQ(picnt(rd("PIT_PIVR")), 4u);
  EXPECT_FALSE(m.aic().irq_line());

  // PITIEN = 0 keeps PITS from reaching the AIC.
  wr("PIT_MR", kPiten | 9);
  pass_cycles(160);
  EXPECT_EQ(rd("PIT_SR"), 1u);
  EXPECT_FALSE(m.aic().irq_line());
}

}  // namespace
}  // namespace sam7sim::testing
