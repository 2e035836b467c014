/*
 * Checks behaviour of the machine as a whole: warnings for accesses that no model handles, narrow
 * accesses, register lookup by name, peeks, simulated time and the reasons a run ends. The tests
 * act on the fixture's machine through its register, bus and core calls, and read the messages
 * collected in warnings. Where a test needs code to execute, it pokes ARM words into SRAM and sets
 * the PC itself before the run.
 */
#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

class MachineTest : public ChipTest {};

TEST_F(MachineTest, WhatIsNotModelledSaysSoOnce) {
  struct Case {
    uint32_t addr;
    bool write;
    const char* mentions;
  };
  const Case cases[] = {
      {0xFFFFFC40, false, "PMC_PCKR0 is not modelled"},  // register without a model
      {0xFFFFFC44, true, "PMC_PCKR1 is not modelled"},
      {0xFFFFF248, true, "DBGU_FNR is not modelled"},
      {0xFFFFFD20, false, "RTT is not modelled"},       // block without a model
      {0xFFFC0000, true, "USART0 is not modelled"},
      {0xFFFFF1F0, false, "no register"},                // hole inside a block
      {0xF0000000, false, "no peripheral"},              // hole in the area
      {0xFFFFF114, true, "read-only register AIC_CISR"},
      {0xFFFFF130, false, "write-only register AIC_EOICR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    // The list would otherwise keep the previous case's message. Three identical accesses must add
    // exactly one.
    warnings.clear();
    for (int i = 0; i < 3; ++i) {
      if (c.write) {
        m.write_register(c.addr, 0x12345678);
      } else {
        EXPECT_EQ(m.read_register(c.addr), 0u);
      }
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.mentions), std::string::npos) << warnings[0];
  }
  EXPECT_EQ(rd("PMC_PCKR1"), 0u) << "the ignored write left the reset value";
}

TEST_F(MachineTest, ChipIdentificationReadsItsResetValue) {
  EXPECT_EQ(m.read_register(0xFFFFF240), 0x27090540u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(MachineTest, NarrowAccessesReachTheRegisterAndAreReported) {
  uint32_t value = 0;
  uint32_t cycles = 0;
  // DBGU_CIDR holds 0x27090540, stored little-endian as 40 05 09 27, so byte 1 is 0x05.
  ASSERT_TRUE(m.bus().load<1>(0xFFFFF241, value, cycles));
  EXPECT_EQ(value, 0x05u) << "byte 1 of DBGU_CIDR";
  // The store returns true, so the bus does not abort it, yet no output latch bit changes. The
  // load above and this store add one warning each.
  EXPECT_TRUE(m.bus().store<2>(0xFFFFF430, 0xFFFF, cycles));
  EXPECT_EQ(rd("PIO_ODSR"), 0u) << "a halfword write to PIO_SODR is not performed";
  EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(MachineTest, RegistersAreFoundByName) {
  EXPECT_EQ(m.register_address("AIC_IVR"), 0xFFFFF100u);
  EXPECT_EQ(m.register_address("AIC_SVR31"), 0xFFFFF0FCu);
  EXPECT_EQ(m.register_address("PIO_ODSR"), 0xFFFFF438u);
  EXPECT_EQ(m.register_address("PIT_PIVR"), 0xFFFFFD38u);
  EXPECT_EQ(m.register_address("WDT_MR"), 0xFFFFFD44u);
  EXPECT_EQ(m.register_address("MC_FMR"), 0xFFFFFF60u);
  EXPECT_EQ(m.register_address("CKGR_PLLR"), 0xFFFFFC2Cu);
  EXPECT_EQ(m.register_address("RSTC_MR"), 0xFFFFFD08u);
  EXPECT_FALSE(m.register_address("AIC_SVR32").has_value());
  EXPECT_FALSE(m.peek_register(0xFFFFF130).has_value()) << "nothing to read in AIC_EOICR";
}

TEST_F(MachineTest, PeeksHaveNoSideEffects) {
  // PIV 9 gives periods of (9 + 1) * 16 = 160 cycles, so three of them leave PICNT 3 and CPIV 0,
  // which reads as 3 << 20.
  wr("PIT_MR", (1u << 24) | 9);
  pass_cycles(3 * 160);
  // PIO_ISR flags the change on PA0 only with the PIO clock running.
  wr("PMC_PCER", 1u << 2);
  m.pioa().drive(1, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(peek("PIT_PIVR"), 3u << 20);
    EXPECT_EQ(peek("PIO_ISR"), 1u);
    EXPECT_EQ(peek("WDT_SR"), 0u);
  }
  EXPECT_EQ(rd("PIT_PIVR"), 3u << 20);
  EXPECT_EQ(peek("PIT_PIVR"), 0u);
  m.pioa().release(1);
}

TEST_F(MachineTest, TimeIntegratesCyclesOverEachFrequency) {
  pass_cycles(32768);  // 1 s at the slow clock
  wr("PMC_MCKR", 0x4);  // 16384 Hz
  // A single frequency for all 40960 cycles would give 1.25 s or 2.5 s, not the 1.5 s expected
  // here.
  pass_cycles(8192);    // 0.5 s
  EXPECT_EQ(m.now_ps(), 1'500'000'000'000u);
  EXPECT_EQ(m.run_until(2 * kPsPerSecond).reason, RunStop::Limit);
  EXPECT_GE(m.now_ps(), 2 * kPsPerSecond);
  // A run ends between instructions and can overshoot its limit. One cycle at 16384 Hz is
  // 61'035'157 ps, rounded up.
  EXPECT_LT(m.now_ps(), 2 * kPsPerSecond + 3 * 61'035'157u) << "within a few cycles";
}

TEST_F(MachineTest, InstructionAndStopLimitsEndARun) {
  // An SRAM loop that counts in R0: 0x200000: ADD R0, R0, #1 ; B 0x200000
  m.bus().poke(kSramBase, 4, 0xE2800001);
  // The branch offset is -3 words from the instruction's address plus 8: 0x200004 + 8 - 12 =
  // 0x200000.
  m.bus().poke(kSramBase + 4, 4, 0xEAFFFFFD);
  m.cpu().set_pc(kSramBase);
  const RunResult r = m.run_for(1'000'000, 101);
  EXPECT_EQ(r.reason, RunStop::InstructionLimit);
  EXPECT_EQ(r.instructions, 101u);
  // The odd limit of 101 ends on an ADD: 51 ADDs and 50 branches.
  EXPECT_EQ(m.cpu().reg(0), 51u);

  // An observer stops the run at the first pin change: STR R1, [R2] with
  // R2 = PIO_CODR and R1 = 1 drives PA0 low.
  wr("PIO_SODR", 1);
  wr("PIO_OER", 1);
  m.add_pin_observer([](void* ctx, uint32_t, uint32_t, uint64_t) {
    static_cast<Machine*>(ctx)->request_stop();
  }, &m);
  m.cpu().set_reg(1, 1);
  m.cpu().set_reg(2, 0xFFFFF434);
  m.bus().poke(kSramBase + 0x10, 4, 0xE5821000);
  m.bus().poke(kSramBase + 0x14, 4, 0xEAFFFFFE);  // B .
  m.cpu().set_pc(kSramBase + 0x10);
  // The request comes from inside the STR, which still completes, so the PC is already at the next
  // instruction.
  EXPECT_EQ(m.run_for(1'000'000).reason, RunStop::StopRequested);
  EXPECT_EQ(m.cpu().pc(), kSramBase + 0x14);

  // A core breakpoint ends the run before the instruction at it, with no
  // hook needed: the counting loop stops at its branch.
  ASSERT_TRUE(m.cpu().add_breakpoint(kSramBase + 4));
  m.cpu().set_reg(0, 0);
  m.cpu().set_pc(kSramBase);
  EXPECT_EQ(m.run_for(1'000'000).reason, RunStop::Breakpoint);
  EXPECT_EQ(m.cpu().pc(), kSramBase + 4);
  EXPECT_EQ(m.cpu().reg(0), 1u);
}

}  // namespace
}  // namespace sam7sim::testing
