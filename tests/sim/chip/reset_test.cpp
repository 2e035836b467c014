#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

// One watchdog tick: 128 slow-clock periods.
constexpr uint64_t kTickPs = 3'906'250'000;

class ResetTest : public ChipTest {
 protected:
  ResetTest() {
    m.add_reset_observer(
        [](void* ctx, ResetCause cause, uint64_t t) {
          static_cast<ResetTest*>(ctx)->resets.push_back({cause, t});
        },
        this);
  }
  uint32_t rsttyp() { return rd("RSTC_SR") >> 8 & 7; }

  struct Reset {
    ResetCause cause;
    uint64_t ps;
  };
  std::vector<Reset> resets;
};

TEST_F(ResetTest, WatchdogLeftRunningResetsTheChipAfterSixteenSeconds) {
  EXPECT_EQ(rd("WDT_MR"), 0x3FFF2FFFu);
  m.run_until(4095 * kTickPs + 1'000'000'000);
  EXPECT_TRUE(resets.empty()) << "WDV 0xFFF counts 0xFFF down to 0, then underflows";
  m.run_until(4097 * kTickPs);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].cause, ResetCause::Watchdog);
  // WDV + 1 = 4096 ticks = 16 s (the last instruction may run a few cycles over).
  EXPECT_GE(resets[0].ps, 4096 * kTickPs);
  EXPECT_LT(resets[0].ps, 4096 * kTickPs + 1'000'000'000);
  EXPECT_EQ(rsttyp(), 2u);
  EXPECT_EQ(m.cpu().pc(), 0u) << "the core restarts at the reset vector";

  // The reset re-arms the watchdog: it runs again from the reset value.
  m.run_until(2 * 4096 * kTickPs - 1'000'000'000);
  EXPECT_EQ(resets.size(), 1u);
  m.run_until(2 * 4096 * kTickPs + 2'000'000'000);
  EXPECT_EQ(resets.size(), 2u);
}

TEST_F(ResetTest, WatchdogModeRegisterTakesOnlyTheFirstWrite) {
  struct Case {
    uint32_t first, second;
    bool resets;
  };
  const Case cases[] = {
      {0x00008000, 0x3FFF2FFF, false},  // disabled: re-enabling is ignored
      {0x3FFF2FFF, 0x00008000, true},   // kept running: disabling is ignored
      {0x3FFF0FFF, 0x3FFF2FFF, false},  // WDRSTEN off: an underflow only flags
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    m.reset();
    resets.clear();
    wr("WDT_MR", c.first);
    wr("WDT_MR", c.second);
    EXPECT_EQ(rd("WDT_MR"), c.first);
    m.run_until(20 * kPsPerSecond);
    EXPECT_EQ(!resets.empty(), c.resets);
  }
  // The flag that last case's underflows left, cleared by the read.
  EXPECT_EQ(rd("WDT_SR"), 1u);
  EXPECT_EQ(rd("WDT_SR"), 0u);
}

TEST_F(ResetTest, WatchdogRestartNeedsTheKeyAndRespectsTheWindow) {
  // WDV = 0x100 ticks (1 s), WDD = 0x80: restarts only in the last half.
  wr("WDT_MR", 0x00802100);
  m.run_until(200 * kTickPs);
  wr("WDT_CR", 0x00000001);  // no key: ignored
  EXPECT_EQ(warnings.size(), 1u);
  wr("WDT_CR", 0xA5000001);  // counter 0x38 <= WDD: a good restart
  EXPECT_EQ(rd("WDT_SR"), 0u);
  EXPECT_EQ(m.wdt().counter(), 0x100u);
  m.run_until(m.now_ps() + 250 * kTickPs);
  EXPECT_TRUE(resets.empty()) << "the restart reloaded the counter";

  m.run_until(m.now_ps() + 200 * kTickPs);  // underflow: reset
  ASSERT_EQ(resets.size(), 1u);

  // After the reset: WDV 0x100, WDD 0x80, WDRSTEN off; restart too early.
  wr("WDT_MR", 0x00800100);
  m.run_until(m.now_ps() + 10 * kTickPs);
  wr("WDT_CR", 0xA5000001);
  EXPECT_EQ(rd("WDT_SR"), 2u) << "WDERR";
  EXPECT_EQ(resets.size(), 1u);
}

TEST_F(ResetTest, ResetControllerWritesNeedTheKey) {
  wr("RSTC_MR", 0x00000401);  // no key
  EXPECT_EQ(rd("RSTC_MR"), 0u);
  wr("RSTC_MR", 0xA5000401);
  EXPECT_EQ(rd("RSTC_MR"), 0x401u) << "KEY does not read back";

  wr("RSTC_CR", 0x0000000D);
  m.run_for(100);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(rsttyp(), 0u) << "power-up";
}

TEST_F(ResetTest, SoftwareResetRestoresTheChipButKeepsTime) {
  wr("RSTC_MR", 0xA5000401);
  wr("WDT_MR", 0x00008000);
  wr("PIO_OER", 0xF);
  wr("PIO_CODR", 0xF);
  wr("MC_RCR", 1);
  pass_cycles(1000);
  const uint64_t t = m.now_ps();

  wr("RSTC_CR", 0xA500000D);  // processor, peripherals and NRST
  m.run_for(10);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].cause, ResetCause::Software);
  EXPECT_GE(m.now_ps(), t);
  EXPECT_EQ(rsttyp(), 3u);
  EXPECT_EQ(rd("RSTC_MR"), 0x401u) << "the reset controller keeps its mode";
  EXPECT_EQ(m.pioa().leds_lit(), 0u);
  EXPECT_FALSE(m.bus().remapped());
  EXPECT_EQ(rd("WDT_MR"), 0x3FFF2FFFu) << "the watchdog runs again";
  wr("WDT_MR", 0x00008000);
  EXPECT_EQ(rd("WDT_MR"), 0x00008000u) << "and takes a first write again";
}

}  // namespace
}  // namespace sam7sim::testing
