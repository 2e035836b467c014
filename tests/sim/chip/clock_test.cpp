#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

constexpr uint32_t kMoscs = 1u << 0;
constexpr uint32_t kLock = 1u << 2;
constexpr uint32_t kMckrdy = 1u << 3;

class ClockTest : public ChipTest {};

TEST_F(ClockTest, ResetRunsFromTheSlowClock) {
  EXPECT_EQ(m.mck_hz(), 32768.0);
  EXPECT_EQ(rd("PMC_SR"), kMckrdy);
  EXPECT_EQ(rd("PMC_SCSR"), 1u);
  EXPECT_EQ(rd("CKGR_PLLR"), 0x3F00u);
  EXPECT_EQ(rd("CKGR_MCFR"), 0u) << "the main oscillator is off";
  pass_cycles(32768);
  EXPECT_EQ(m.now_ps(), kPsPerSecond);
}

TEST_F(ClockTest, ReadyBitsComeAfterTheirStartUpTimes) {
  // At reset MCK is the slow clock, so cycles count slow-clock periods.
  wr("CKGR_MOR", 0x00000601);  // OSCOUNT = 6: 48 slow-clock cycles
  pass_cycles(47);
  EXPECT_EQ(rd("PMC_SR") & kMoscs, 0u);
  pass_cycles(1);
  EXPECT_EQ(rd("PMC_SR") & kMoscs, kMoscs);
  pass_cycles(16);
  EXPECT_EQ(rd("CKGR_MCFR"), (1u << 16) | 9000) << "MAINRDY, MAINF = 18.432 MHz × 16 / 32768";

  wr("CKGR_PLLR", 0x00191C05);  // PLLCOUNT = 28
  EXPECT_EQ(rd("PMC_SR") & kLock, 0u);
  pass_cycles(27);
  EXPECT_EQ(rd("PMC_SR") & kLock, 0u);
  pass_cycles(1);
  EXPECT_EQ(rd("PMC_SR") & kLock, kLock);

  // Every CKGR_PLLR write restarts the lock count.
  wr("CKGR_PLLR", 0x10191C05);
  EXPECT_EQ(rd("PMC_SR") & kLock, 0u);
  pass_cycles(28);
  EXPECT_EQ(rd("PMC_SR") & kLock, kLock);

  // Rewriting MOSCEN = 1 leaves the running oscillator alone; clearing it
  // stops the oscillator and the PLL loses its input.
  wr("CKGR_MOR", 0x00000601);
  EXPECT_EQ(rd("PMC_SR") & kMoscs, kMoscs);
  wr("CKGR_MOR", 0);
  EXPECT_EQ(rd("PMC_SR") & (kMoscs | kLock), 0u);
}

TEST_F(ClockTest, PllWithoutItsInputNeverLocks) {
  wr("CKGR_PLLR", 0x00191C05);
  pass_cycles(1000);
  EXPECT_EQ(rd("PMC_SR") & kLock, 0u);
  wr("CKGR_MOR", 0x00000601);
  pass_cycles(48);
  EXPECT_EQ(rd("PMC_SR") & (kMoscs | kLock), kMoscs | kLock)
      << "the lock count ran out long ago: LOCK comes with the input";
}

TEST_F(ClockTest, BoardSequenceGivesMck47_9232MHz) {
  bring_up_clocks();
  EXPECT_EQ(m.mck_hz(), 47923200.0);
  EXPECT_EQ(m.bus().flash_wait_states(), 1u);
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  // Time now advances at MCK: 47,923,200 cycles are one second.
  const uint64_t t0 = m.now_ps();
  pass_cycles(47923200);
  EXPECT_EQ(m.now_ps() - t0, kPsPerSecond);

  // The board's tick: PIV = 2994 gives 2995 × 16 = 47920 cycles, 0.99993 ms.
  wr("WDT_MR", 0x8000);
  wr("PIT_MR", 0x03000BB2);
  const uint64_t t1 = m.now_ps();
  pass_cycles(47919);
  EXPECT_EQ(rd("PIT_SR"), 0u);
  pass_cycles(1);
  EXPECT_EQ(rd("PIT_SR"), 1u);
  EXPECT_NEAR(static_cast<double>(m.now_ps() - t1), 999'933'226.5, 1.0);
}

TEST_F(ClockTest, MckFollowsMckrAndPllr) {
  // The values a BSP_CPU_ClkFreq-style computation derives from the same
  // registers, in Hz (it assumes CSS = PLL).
  struct Case {
    uint32_t pllr;
    uint32_t mckr;
    double hz;
  };
  const Case cases[] = {
      {0x10191C05, 0x7, 47923200.0},  // PLL / 2
      {0x10191C05, 0x3, 95846400.0},  // PLL / 1 (above the chip's limit: warned)
      {0x10191C05, 0x1, 18432000.0},  // main clock
      {0x10191C05, 0x5, 9216000.0},   // main clock / 2
      {0x10191C05, 0x4, 16384.0},     // slow clock / 2
      {0x10191C05, 0x18, 512.0},      // slow clock / 64
      {0x00000000, 0x3, 0.0},         // DIV = 0: no PLL output, MCK stops
  };
  wr("MC_FMR", 0x00000300);  // FWS = 3: any MCK is allowed
  wr("CKGR_MOR", 0x00000601);
  wait_for("PMC_SR", kMoscs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mckr);
    wr("CKGR_PLLR", c.pllr);
    if (c.pllr != 0) wait_for("PMC_SR", kLock);
    wr("PMC_MCKR", c.mckr);
    EXPECT_EQ(m.mck_hz(), c.hz);
    if (c.hz != 0.0) wait_for("PMC_SR", kMckrdy);
    wr("PMC_MCKR", 0);  // back to the slow clock
    wait_for("PMC_SR", kMckrdy);
  }
  // Warned: PLL / 1 above the limit; and the DIV = 0 case, which switches to
  // a PLL that never locks and then away while that switch never completes.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("55 MHz"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("LOCK"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("MCKRDY"), std::string::npos) << warnings[2];
}

TEST_F(ClockTest, SwitchingWithoutWaitingForTheReadyBitsIsWarned) {
  // Each case starts from reset, with the slow clock selected.
  struct Case {
    const char* what;
    bool start_oscillator, start_pll, switch_twice;
    uint32_t mckr;
    const char* warning;  // nullptr: no warning
  };
  const Case cases[] = {
      {"PLL before LOCK", true, false, false, 0x7, "LOCK"},
      {"main clock before MOSCS", false, false, false, 0x1, "MOSCS"},
      {"second switch before MCKRDY", true, true, true, 0x7, "MCKRDY"},
      {"the board's sequence", true, true, false, 0x7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.reset();
    warnings.clear();
    wr("MC_FMR", 0x00000100);
    if (c.start_oscillator) {
      wr("CKGR_MOR", 0x00000601);
      wait_for("PMC_SR", kMoscs);
      wr("CKGR_PLLR", 0x00191C05);
      if (c.start_pll) wait_for("PMC_SR", kLock);
    }
    if (c.switch_twice || c.warning == nullptr) {
      wr("PMC_MCKR", 0x4);
      if (!c.switch_twice) wait_for("PMC_SR", kMckrdy);
    }
    wr("PMC_MCKR", c.mckr);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(ClockTest, MckrdyReturnsAfterTheSwitch) {
  wr("PMC_MCKR", 0x4);
  EXPECT_EQ(rd("PMC_SR") & kMckrdy, 0u);
  EXPECT_EQ(m.mck_hz(), 16384.0);
  EXPECT_GT(wait_for("PMC_SR", kMckrdy), 0u);
  // Writing the same value again is no switch.
  wr("PMC_MCKR", 0x4);
  EXPECT_EQ(rd("PMC_SR") & kMckrdy, kMckrdy);
}

TEST_F(ClockTest, SwitchToAStoppedSourceStopsMckUntilItRuns) {
  wr("PMC_MCKR", 0x1);  // main clock, but the oscillator is off
  EXPECT_EQ(m.mck_hz(), 0.0);
  // The watchdog counts on the slow clock and resets the chip.
  std::vector<ResetCause> resets;
  m.add_reset_observer([](void* ctx, ResetCause cause, uint64_t) {
    static_cast<std::vector<ResetCause>*>(ctx)->push_back(cause);
  }, &resets);
  EXPECT_EQ(m.run_for(1000).reason, RunStop::Limit);
  EXPECT_EQ(resets, std::vector<ResetCause>{ResetCause::Watchdog});
  EXPECT_EQ(m.mck_hz(), 32768.0);
  // Without the watchdog nothing can restart MCK.
  wr("WDT_MR", 0x8000);
  wr("PMC_MCKR", 0x1);
  EXPECT_EQ(m.run_for(1000).reason, RunStop::ClockStopped);

  // With the oscillator starting, the slow clock still counts its start-up
  // and MCK runs once it is stable.
  m.reset();
  wr("CKGR_MOR", 0x00000601);
  wr("PMC_MCKR", 0x1);
  EXPECT_EQ(m.mck_hz(), 0.0);
  const RunResult r = m.run_until(2'000'000'000);  // 2 ms
  EXPECT_EQ(r.reason, RunStop::Limit);
  EXPECT_EQ(m.mck_hz(), 18432000.0);
  EXPECT_EQ(rd("PMC_SR") & (kMoscs | kMckrdy), kMoscs | kMckrdy);
  EXPECT_GE(m.now_ps(), 2'000'000'000u);
}

TEST_F(ClockTest, SlowClockDeadlinesKeepTheirTimeWhenMckChanges) {
  // OSCOUNT = 255: stable 2040 slow-clock cycles = 62.2559 ms after the write.
  wr("CKGR_MOR", 0x0000FF01);
  const uint64_t due = 62'255'859'375;
  pass_cycles(100);
  // Halve MCK: counted in MCK cycles, the deadline would move to ~118 ms.
  wr("PMC_MCKR", 0x4);
  m.run_until(due - 100'000'000);
  EXPECT_EQ(rd("PMC_SR") & kMoscs, 0u);
  m.run_until(due + 100'000'000);
  EXPECT_EQ(rd("PMC_SR") & kMoscs, kMoscs);
}

TEST_F(ClockTest, ProcessorIdlesUntilAnInterruptLine) {
  wr("PMC_SCDR", 1);  // PCK off: the processor stops
  EXPECT_EQ(rd("PMC_SCSR") & 1, 0u);
  const uint64_t instructions = m.instructions();
  m.run_for(5000);
  EXPECT_EQ(m.instructions(), instructions);
  EXPECT_GE(m.cycles(), 5000u) << "the clock runs on while the processor idles";

  wr("AIC_SMR1", smr(7, kLevel));
  wr("AIC_IECR", 2);
  wr("PIT_MR", (3u << 24) | 99);
  m.run_for(2000);
  EXPECT_EQ(rd("PMC_SCSR") & 1, 1u) << "the PIT interrupt woke the processor";

  // A request wakes the processor even while GMSK keeps nIRQ inactive.
  wr("AIC_DCR", 2);
  rd("PIT_PIVR");
  wr("PMC_SCDR", 1);
  m.run_for(2000);
  EXPECT_EQ(rd("PMC_SCSR") & 1, 1u);
  EXPECT_FALSE(m.aic().irq_line());
}

// The processor sleeps until a request it would see or a reset: a sleep that
// nothing can end is a stop of its own, whatever the instruction budget, and
// a source only a pin from outside can raise waits for the run's time limit.
TEST_F(ClockTest, SleepThatNothingCanEndStopsTheRun) {
  wr("WDT_MR", 1u << 15);  // WDDIS
  wr("PIT_MR", (1u << 24) | 99);  // PIT counting, its interrupt off
  wr("AIC_IECR", 2);
  wr("PMC_SCDR", 1);
  RunResult r = m.run_for(kNoLimit, 1000);
  EXPECT_EQ(r.reason, RunStop::ProcessorStopped);
  r = m.run_until(1'000'000'000, 1000);
  EXPECT_EQ(r.reason, RunStop::ProcessorStopped) << "a time limit does not hide it";

  wr("AIC_IECR", 1u << 2);  // PIOA change: only a pin driven from outside
  EXPECT_EQ(m.run_until(m.now_ps() + 1'000'000'000, 1000).reason, RunStop::Limit);
  EXPECT_EQ(m.run_for(kNoLimit, 1000).reason, RunStop::ProcessorStopped);

  wr("PIT_MR", (3u << 24) | 99);  // PITIEN: the next wrap wakes it
  r = m.run_for(kNoLimit, 1000);
  EXPECT_EQ(r.reason, RunStop::InstructionLimit);
  EXPECT_EQ(rd("PMC_SCSR") & 1, 1u);
}

// A stop while an interrupt is requested already (the firmware masked IRQ at
// the core, then stopped the clock) ends at once, even when the request does
// not change afterwards.
TEST_F(ClockTest, ProcessorStoppedWithARequestStandingWakesAtOnce) {
  wr("AIC_SMR1", smr(7, kLevel));
  wr("AIC_IECR", 2);
  wr("PIT_MR", (3u << 24) | 9);
  m.run_for(500);
  ASSERT_TRUE(m.aic().irq_line()) << "the PIT's request stands (not acknowledged)";
  wr("PMC_SCDR", 1);
  EXPECT_EQ(rd("PMC_SCSR") & 1, 1u) << "the processor clock runs again";
}

}  // namespace
}  // namespace sam7sim::testing
