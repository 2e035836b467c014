#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

class AicTest : public ChipTest {
 protected:
  // Source n: priority, type, vector 0x1000 + n, enabled.
  void setup_source(unsigned n, unsigned prior, unsigned srctype, bool enable = true) {
    wr("AIC_SMR" + std::to_string(n), smr(prior, srctype));
    wr("AIC_SVR" + std::to_string(n), 0x1000 + n);
    if (enable) wr("AIC_IECR", 1u << n);
  }
  void raise(unsigned n) { wr("AIC_ISCR", 1u << n); }
  bool irq() { return (rd("AIC_CISR") & 2) != 0; }
  bool fiq() { return (rd("AIC_CISR") & 1) != 0; }
  bool pending(unsigned n) { return (rd("AIC_IPR") >> n & 1) != 0; }
};

TEST_F(AicTest, NestsThroughEightPriorityLevels) {
  // Sources 2–9 at priorities 0–7: each new one preempts the one in service.
  for (unsigned n = 2; n <= 9; ++n) setup_source(n, n - 2, kEdge);
  wr("AIC_SPU", 0x5B0);
  for (unsigned n = 2; n <= 9; ++n) {
    raise(n);
    ASSERT_TRUE(irq()) << "source " << n << " should preempt level " << m.aic().current_level();
    EXPECT_EQ(rd("AIC_IVR"), 0x1000 + n);
    EXPECT_EQ(rd("AIC_ISR"), n);
    EXPECT_FALSE(irq()) << "nIRQ drops once the interrupt is in service";
  }
  EXPECT_EQ(m.aic().stack_depth(), 8u);

  // A lower-priority request waits for the end of every handler above it.
  raise(2);
  EXPECT_FALSE(irq());
  for (unsigned n = 9; n >= 3; --n) {
    wr("AIC_EOICR", 0);
    EXPECT_EQ(rd("AIC_ISR"), n - 1) << "the interrupted handler is current again";
    EXPECT_FALSE(irq()) << "source 2 (priority 0) waits while level " << n - 3
                        << " is in service";
  }
  wr("AIC_EOICR", 0);
  EXPECT_EQ(m.aic().stack_depth(), 0u);
  EXPECT_TRUE(irq());
  EXPECT_EQ(rd("AIC_IVR"), 0x1002u);
}

TEST_F(AicTest, EqualPriorityWaitsAndTiesGoToTheLowestSource) {
  setup_source(14, 1, kEdge);
  setup_source(13, 5, kEdge);
  setup_source(12, 5, kEdge);
  raise(14);
  raise(13);
  raise(12);
  EXPECT_EQ(rd("AIC_IVR"), 0x100Cu);
  EXPECT_FALSE(irq()) << "source 13 has the same priority: it does not preempt";
  wr("AIC_EOICR", 0);
  EXPECT_TRUE(irq());
  EXPECT_EQ(rd("AIC_IVR"), 0x100Du);
  wr("AIC_EOICR", 0);
  EXPECT_EQ(rd("AIC_IVR"), 0x100Eu);
  wr("AIC_EOICR", 0);
  EXPECT_FALSE(irq());
  EXPECT_EQ(rd("AIC_IPR"), 0u);
}

TEST_F(AicTest, LevelSourcesFollowTheirInputEdgeSourcesLatch) {
  struct Case {
    unsigned srctype;
    bool edge;
  };
  for (const Case c : {Case{0, false}, Case{2, false}, Case{1, true}, Case{3, true}}) {
    SCOPED_TRACE("SRCTYPE " + std::to_string(c.srctype));
    m.reset();
    setup_source(1, 3, c.srctype);
    m.aic().set_source_level(1, true);
    EXPECT_TRUE(pending(1));
    EXPECT_EQ(rd("AIC_IVR"), 0x1001u);
    EXPECT_EQ(pending(1), !c.edge) << "the IVR read clears only an edge source";
    wr("AIC_EOICR", 0);
    wr("AIC_ICCR", 1u << 1);
    EXPECT_EQ(pending(1), !c.edge) << "ICCR acts on edge sources only";
    m.aic().set_source_level(1, false);
    EXPECT_FALSE(pending(1));
    wr("AIC_ISCR", 1u << 1);
    EXPECT_EQ(pending(1), c.edge) << "ISCR acts on edge sources only";
    wr("AIC_ICCR", 1u << 1);
    m.aic().set_source_level(1, true);
    EXPECT_TRUE(pending(1)) << "a new rising edge (or the level) requests again";
  }
}

TEST_F(AicTest, ExternalSourcesChooseThePolarity) {
  // IRQ0 is PA20, held high by its pull-up until driven.
  struct Case {
    unsigned srctype;
    bool pending_low;       // after the pin falls
    bool pending_high;      // after it rises again (edge latch cleared before)
  };
  const Case cases[] = {
      {0, true, false},   // low level
      {1, true, false},   // falling edge
      {2, false, true},   // high level
      {3, false, true},   // rising edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SRCTYPE " + std::to_string(c.srctype));
    m.reset();
    setup_source(Aic::kIrq0, 4, c.srctype);
    wr("AIC_ICCR", 1u << Aic::kIrq0);
    m.pioa().drive(1u << Pioa::kIrq0Pin, 0);
    EXPECT_EQ(pending(Aic::kIrq0), c.pending_low);
    wr("AIC_ICCR", 1u << Aic::kIrq0);
    m.pioa().release(1u << Pioa::kIrq0Pin);
    EXPECT_EQ(pending(Aic::kIrq0), c.pending_high);
  }
}

TEST_F(AicTest, VanishedRequestGivesTheSpuriousVectorAndStaysBalanced) {
  wr("AIC_SPU", 0x5B0);
  setup_source(4, 3, kEdge);
  setup_source(1, 6, kLevel);
  raise(4);
  EXPECT_EQ(rd("AIC_IVR"), 0x1004u);

  // A level request that goes away before the handler reads IVR.
  m.aic().set_source_level(1, true);
  EXPECT_TRUE(irq());
  m.aic().set_source_level(1, false);
  EXPECT_EQ(rd("AIC_IVR"), 0x5B0u);
  EXPECT_EQ(m.aic().stack_depth(), 2u);
  wr("AIC_EOICR", 0);  // the spurious handler's end of interrupt
  EXPECT_EQ(m.aic().stack_depth(), 1u);
  EXPECT_EQ(rd("AIC_ISR"), 4u);
  EXPECT_EQ(m.aic().current_level(), 3);
  wr("AIC_EOICR", 0);
  EXPECT_EQ(m.aic().stack_depth(), 0u);

  // EOICR with nothing in service changes nothing.
  wr("AIC_EOICR", 0);
  EXPECT_EQ(m.aic().stack_depth(), 0u);
}

TEST_F(AicTest, DisabledSourcePendsWithoutAssertingNirq) {
  setup_source(5, 2, kEdge, /*enable=*/false);
  wr("AIC_SPU", 0x5B0);
  raise(5);
  EXPECT_TRUE(pending(5));
  EXPECT_FALSE(irq());
  EXPECT_EQ(rd("AIC_IVR"), 0x5B0u);
  wr("AIC_EOICR", 0);
  wr("AIC_IECR", 1u << 5);
  EXPECT_EQ(rd("AIC_IMR"), 1u << 5);
  EXPECT_TRUE(irq());
  wr("AIC_IDCR", 1u << 5);
  EXPECT_FALSE(irq());
  EXPECT_TRUE(pending(5));
}

TEST_F(AicTest, FvrReturnsSvr0ClearsAnEdgeFiqAndLeavesTheIrqStack) {
  setup_source(4, 3, kEdge);
  raise(4);
  rd("AIC_IVR");
  ASSERT_EQ(m.aic().stack_depth(), 1u);

  wr("AIC_SMR0", smr(0, 1));  // falling edge on the FIQ pin (PA19)
  wr("AIC_SVR0", 0xF1F0);
  wr("AIC_IECR", 1);
  m.pioa().drive(1u << Pioa::kFiqPin, 0);
  EXPECT_TRUE(fiq());
  EXPECT_EQ(rd("AIC_FVR"), 0xF1F0u);
  EXPECT_FALSE(fiq());
  EXPECT_FALSE(pending(0));
  EXPECT_EQ(m.aic().stack_depth(), 1u);
  EXPECT_EQ(rd("AIC_ISR"), 4u);

  // A low-level FIQ stays requested until the pin goes high.
  wr("AIC_SMR0", smr(0, 0));
  EXPECT_TRUE(fiq());
  rd("AIC_FVR");
  EXPECT_TRUE(fiq());
  m.pioa().release(1u << Pioa::kFiqPin);
  EXPECT_FALSE(fiq());
}

TEST_F(AicTest, FastForcedSourceRaisesFiqInsteadOfIrq) {
  wr("AIC_SPU", 0x5B0);
  setup_source(5, 7, kEdge);
  wr("AIC_FFER", 1u << 5);
  EXPECT_EQ(rd("AIC_FFSR"), 1u << 5);
  raise(5);
  EXPECT_TRUE(fiq());
  EXPECT_FALSE(irq());
  EXPECT_EQ(rd("AIC_IVR"), 0x5B0u) << "a forced source is no IRQ candidate";
  wr("AIC_EOICR", 0);
  rd("AIC_FVR");
  EXPECT_TRUE(fiq()) << "FVR does not clear a forced source";
  EXPECT_FALSE(pending(0));
  wr("AIC_ICCR", 1u << 5);
  EXPECT_FALSE(fiq());
  wr("AIC_FFDR", 1u << 5);
  raise(5);
  EXPECT_TRUE(irq());
  EXPECT_FALSE(fiq());
}

TEST_F(AicTest, GeneralMaskAndProtectMode) {
  setup_source(6, 2, kEdge);
  raise(6);
  wr("AIC_DCR", 2);  // GMSK
  EXPECT_FALSE(irq());
  EXPECT_EQ(rd("AIC_IPR"), 1u << 6) << "requests still pend under GMSK";
  wr("AIC_DCR", 0);
  EXPECT_TRUE(irq());

  // PROT: reading IVR has no side effect; writing it does what the read would.
  wr("AIC_DCR", 1);
  EXPECT_EQ(rd("AIC_IVR"), 0x1006u);
  EXPECT_EQ(m.aic().stack_depth(), 0u);
  EXPECT_TRUE(pending(6));
  wr("AIC_IVR", 0);
  EXPECT_EQ(m.aic().stack_depth(), 1u);
  EXPECT_FALSE(pending(6));
  EXPECT_EQ(rd("AIC_ISR"), 6u);

  // Outside protect mode an IVR write does nothing.
  wr("AIC_DCR", 0);
  wr("AIC_EOICR", 0);
  raise(6);
  wr("AIC_IVR", 0);
  EXPECT_EQ(m.aic().stack_depth(), 0u);
  EXPECT_TRUE(pending(6));
}

TEST_F(AicTest, PeekOfIvrHasNoSideEffect) {
  setup_source(7, 1, kEdge);
  raise(7);
  EXPECT_EQ(peek("AIC_IVR"), 0x1007u);
  EXPECT_EQ(m.aic().stack_depth(), 0u);
  EXPECT_TRUE(pending(7));
}

}  // namespace
}  // namespace sam7sim::testing

namespace sam7sim::testing {
namespace {

// Firmware in miniature: the IRQ vector loads AIC_IVR into the PC, the
// handler acknowledges the PIT, counts in SRAM and ends with AIC_EOICR.
TEST_F(AicTest, PitInterruptsReachTheirHandlerThroughIvr) {
  const uint32_t code[][2] = {
      {0x00, 0xEA00000E},  // B 0x40
      {0x18, 0xE51FFF20},  // LDR PC, [PC, #-0xF20]   (AIC_IVR)
      {0x40, 0xE321F0D2},  // MSR CPSR_c, #0xD2       IRQ mode
      {0x44, 0xE3A0D981},  // MOV SP, #0x00204000
      {0x48, 0xE321F013},  // MSR CPSR_c, #0x13       Supervisor, IRQ enabled
      {0x4C, 0xEAFFFFFE},  // B .
      {0x80, 0xE59F001C},  // LDR R0, =PIT_PIVR
      {0x84, 0xE5901000},  // LDR R1, [R0]            acknowledge the PIT
      {0x88, 0xE59F0018},  // LDR R0, =0x00200000
      {0x8C, 0xE5901000},  // LDR R1, [R0]
      {0x90, 0xE2811001},  // ADD R1, R1, #1
      {0x94, 0xE5801000},  // STR R1, [R0]
      {0x98, 0xE59F000C},  // LDR R0, =AIC_EOICR
      {0x9C, 0xE5800000},  // STR R0, [R0]
      {0xA0, 0xE25EF004},  // SUBS PC, LR, #4
      {0xA4, 0xFFFFFD38},
      {0xA8, 0x00200000},
      {0xAC, 0xFFFFF130},
  };
  for (const auto& [offset, word] : code) m.bus().poke(kFlashBase + offset, 4, word);
  m.bus().poke(kSramBase, 4, 0);
  wr("WDT_MR", 0x8000);
  wr("AIC_SVR1", 0x80);
  wr("AIC_SMR1", smr(7, kLevel));
  wr("AIC_IECR", 1u << Aic::kSys);
  wr("PIT_MR", (3u << 24) | 20);  // 21 × 16 = 336 cycles of the 32768 Hz slow clock

  m.run_until(kPsPerSecond);
  uint32_t count = 0;
  m.bus().peek(kSramBase, 4, count);
  EXPECT_EQ(count, 32768u / 336) << "one handler run per period";
  EXPECT_EQ(m.aic().stack_depth(), 0u) << "each IVR read paired with an EOICR write";
  EXPECT_EQ(m.cpu().pc(), 0x4Cu);
  EXPECT_EQ(m.cpu().mode(), Mode::kSupervisor);
}

}  // namespace
}  // namespace sam7sim::testing
