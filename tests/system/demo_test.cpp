// The LED demonstration on the board: the two blinking LEDs and their rates,
// the LEDs that must stay dark, the statistics task, the interrupt
// controller as BSP_Init leaves it, and the stacks the exception modes need.

#include "board.h"

#include <cstdio>
#include <vector>

namespace torvanex::system {
namespace {

using sam7sim::ms;

constexpr double kTickPs = kCyclesPerTick / kMckHz * 1e12;  // 0.99993 ms

// Intervals, in ticks, between the changes of one LED after its first
// `skip` changes.
std::vector<double> intervals_ticks(const std::vector<sam7sim::LedToggle>& toggles, size_t skip) {
  std::vector<double> out;
  for (size_t i = skip + 1; i < toggles.size(); ++i)
    out.push_back(static_cast<double>(toggles[i].time_ps - toggles[i - 1].time_ps) / kTickPs);
  return out;
}

size_t toggles_between(const std::vector<sam7sim::LedToggle>& toggles, uint64_t from, uint64_t to) {
  size_t n = 0;
  for (const auto& t : toggles) n += t.time_ps >= from && t.time_ps < to;
  return n;
}

TEST(Demo, LedTwoTogglesEvery200TicksAndLedThreeEvery500) {
  Board board(kDemoImage);
  board.run_for(sam7sim::seconds(5));
  const auto& led2 = board.sim().led_toggles(2);
  const auto& led3 = board.sim().led_toggles(3);
  // The first four changes belong to the start-up: main lights both LEDs,
  // BSP_Init puts them out, TestTask lights LED 3 while task0 calibrates and
  // task0 puts it out again before it lights LED 2. From there on each LED
  // keeps its own rate.
  const struct {
    const std::vector<sam7sim::LedToggle>& toggles;
    double ticks;
  } leds[] = {{led2, 200.0}, {led3, 500.0}};
  for (const auto& led : leds) {
    const std::vector<double> ivals = intervals_ticks(led.toggles, 4);
    ASSERT_GE(ivals.size(), 5u);
    for (double t : ivals) EXPECT_NEAR(t, led.ticks, 0.01);
  }
  // Five changes of LED 2 for every two of LED 3, over whole seconds.
  const uint64_t from = sam7sim::seconds(1);
  const uint64_t to = sam7sim::seconds(5);
  EXPECT_EQ(toggles_between(led2, from, to), 20u);
  EXPECT_EQ(toggles_between(led3, from, to), 8u);
}

TEST(Demo, LedsOneAndFourStayOutOnceTheBoardIsUp) {
  Board board(kDemoImage);
  board.run_to("OSStatInit", ms(50));  // task0 is past BSP_Init
  const uint64_t board_up = board.sim().now_ps();
  board.run_for(sam7sim::seconds(2));
  for (unsigned led : {1u, 4u}) {
    for (const auto& t : board.sim().led_toggles(led))
      EXPECT_LT(t.time_ps, board_up) << "LED " << led << " changed after BSP_Init";
  }
  EXPECT_EQ(board.sim().pins() & 0x9u, 0x9u) << "PA0 and PA3 high";
}

// Once OSStatInit has calibrated the idle count, every statistics pass turns
// the idle count of its period into the usage figure.
TEST(Demo, CpuUsageFollowsTheIdleCountAfterCalibration) {
  Board board(kDemoImage);
  board.run_for(ms(80));
  EXPECT_EQ(board.u8("OSStatRdy"), 0u) << "still calibrating";
  board.run_for(ms(1000));
  ASSERT_EQ(board.u8("OSStatRdy"), 1u);
  const uint32_t max = board.u32("OSIdleCtrMax") / 100;
  const uint32_t run = board.u32("OSIdleCtrRun");
  ASSERT_GT(max, 0u);
  const int usage = static_cast<int8_t>(board.u8("OSCPUUsage"));
  const int expected = 100 - static_cast<int>(run / max);
  EXPECT_EQ(usage, expected < 0 ? 0 : expected);
  EXPECT_LE(usage, 10) << "the demonstration leaves the processor mostly idle";
}

TEST(Demo, InterruptControllerAfterBoardInit) {
  Board board(kDemoImage);
  board.run_to("OSStatInit", ms(50));
  const uint32_t dummy = board.pointer_to("BSP_DummyISR_Handler");
  const uint32_t tick = board.pointer_to("Tmr_TickISR_Handler");
  for (unsigned i = 0; i < 32; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(board.reg("AIC_SVR" + n), i == 1 ? tick : dummy) << "source " << i;
    EXPECT_EQ(board.reg("AIC_SMR" + n), i == 1 ? 7u : 0u) << "source " << i;
  }
  EXPECT_EQ(board.reg("AIC_IMR"), 0x2u) << "only the tick's source enabled";
}

// The stack block is filled with a pattern once the first task runs (main's
// Supervisor stack is idle from then on), and each stack's high-water mark
// read after a few seconds, every 100th tick with its readied timer task
// included. The figures go to the test's output.
TEST(Demo, ExceptionStacksHoldTheDeepestTickChain) {
  constexpr uint32_t kPattern = 0xC5C5C5C5;
  Board board(kDemoImage);
  const uint32_t stack_mem = board.addr("Stack_Mem");
  const uint32_t stack_top = board.addr("Stack_Top");
  const uint32_t irq_size = board.addr("IRQ_Stack_Size");
  const uint32_t svc_size = board.addr("SVC_Stack_Size");
  const uint32_t svc_top = stack_mem + svc_size;

  board.run_to("main", ms(50));
  board.fill(stack_mem, svc_top, kPattern);
  board.run_to("task0", ms(50));
  const uint32_t svc_used = board.used_below(stack_mem, svc_top, kPattern);

  board.fill(stack_mem, stack_top, kPattern);
  board.run_for(sam7sim::seconds(3));
  const uint32_t irq_used = board.used_below(stack_top - irq_size, stack_top, kPattern);
  const uint32_t below_irq = board.used_below(stack_mem, stack_top - irq_size, kPattern);

  std::printf("IRQ stack: %u of %u bytes used; main's Supervisor stack: %u of %u bytes\n",
              irq_used, irq_size, svc_used, svc_size);
  EXPECT_LT(irq_used, irq_size);
  EXPECT_EQ(below_irq, 0u) << "the IRQ chain ran past its stack";
  EXPECT_LT(svc_used, svc_size);
}

}  // namespace
}  // namespace torvanex::system
