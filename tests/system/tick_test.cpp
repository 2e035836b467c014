// The kernel's clock tick: the PIT programmed for 1 ms, one OSTimeTick per
// PIT interrupt, and the timer task woken every 100 ticks.

#include "board.h"

#include <cstdlib>

namespace torvanex::system {
namespace {

using sam7sim::ms;

// Interrupts are taken between instructions, so the handler's start moves by
// a few cycles from one tick to the next.
constexpr int64_t kEntryJitterCycles = 200;

class Tick : public ::testing::Test {
 protected:
  // The board up to the end of BSP_Init: the tick runs from here on.
  Tick() : board(kDemoImage) { board.run_to("OSStatInit", ms(50)); }
  Board board;
};

TEST_F(Tick, PitInterruptsEveryMillisecondThroughSourceOne) {
  EXPECT_EQ(board.reg("PIT_MR"), 0x03000BB2u);
  EXPECT_EQ(board.reg("AIC_IMR"), 0x2u);
  EXPECT_EQ(board.reg("AIC_SMR1"), 0x7u);
  EXPECT_EQ(board.reg("AIC_SVR1"), board.pointer_to("Tmr_TickISR_Handler"));
}

TEST_F(Tick, OneOSTimeTickPerPitInterrupt) {
  board.run_to("Tmr_TickISR_Handler", ms(2));
  const uint64_t c0 = board.sim().cycles();
  const uint32_t t0 = board.u32("OSTime");
  constexpr unsigned kTicks = 100;
  for (unsigned i = 0; i < kTicks; ++i) {
    board.run_to("Tmr_TickISR_Handler", ms(2));
    ASSERT_EQ(board.u32("OSTime"), t0 + i + 1) << "after interrupt " << i;
  }
  const int64_t cycles = static_cast<int64_t>(board.sim().cycles() - c0);
  EXPECT_LT(std::llabs(cycles - static_cast<int64_t>(kTicks * kCyclesPerTick)), kEntryJitterCycles);
}

TEST_F(Tick, OSTimeAdvances1000Point07TimesASimulatedSecond) {
  board.run_to("Tmr_TickISR_Handler", ms(2));
  const uint64_t ps0 = board.sim().now_ps();
  const uint32_t t0 = board.u32("OSTime");
  board.run_for(ms(999) + ms(1) / 2);
  board.run_to("Tmr_TickISR_Handler", ms(2));
  ASSERT_EQ(board.u32("OSTime") - t0, 1000u);
  const double rate = 1000.0 * 1e12 / static_cast<double>(board.sim().now_ps() - ps0);
  EXPECT_NEAR(rate, 1000.07, 0.01);
}

// Sampled half-way between two signals, at the start of OSTimeTick.
TEST_F(Tick, TimerTaskIsSignalledEveryHundredTicks) {
  for (uint64_t wait : {ms(400), ms(700), ms(1300)}) {
    board.run_for(wait);
    ASSERT_TRUE(board.run_to_when("OSTimeTick", ms(2), [&] { return board.u32("OSTime") % 100 == 50; }));
    const uint32_t time = board.u32("OSTime");
    EXPECT_EQ(board.u32("OSTmrTime"), time / 100) << "at OSTime " << time;
    EXPECT_EQ(board.sim().read<uint16_t>("OSTmrCtr"), time % 100) << "at OSTime " << time;
  }
}

}  // namespace
}  // namespace torvanex::system
