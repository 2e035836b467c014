// The kernel as tools see it from outside: the task list, each task's state
// and saved frame, read from the demonstration's memory through the image's
// symbols and DWARF.
#include "board.h"

#include <sam7sim/board/kernel_view.h>

#include <map>

namespace torvanex::system {
namespace {

TEST(KernelView, DemonstrationTasksWithTheirStates) {
  Board board(kDemoImage);
  const sam7sim::KernelView* kernel = board.sim().kernel();
  ASSERT_NE(kernel, nullptr) << board.sim().no_kernel_reason();
  // Before OSStart: no task runs yet.
  EXPECT_FALSE(kernel->running(board.sim().machine().bus()));

  // Half-way between ticks, about 1.05 s in: the application's tasks and the
  // statistics task sleep, the timer task waits for its signal, and the idle
  // task runs.
  board.run_for(sam7sim::ms(1050) + kCyclesPerTick * 1'000'000 / 47'923 / 2);
  const auto& bus = board.sim().machine().bus();
  ASSERT_TRUE(kernel->running(bus));
  EXPECT_EQ(kernel->time(bus), board.u32("OSTime"));
  std::map<int, sam7sim::TaskInfo> by_prio;
  for (const auto& t : kernel->tasks(bus)) by_prio[t.prio] = t;
  ASSERT_EQ(by_prio.size(), 5u);
  struct Expect {
    int prio;
    const char* name;
    const char* state_starts;
  } expected[] = {
      {0, "?", "delayed"},
      {5, "?", "delayed"},
      {8, "Torvanex Tmr", "waiting on a semaphore"},
      {9, "Torvanex Stat", "delayed"},
      {10, "Torvanex Idle", "running"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.prio);
    const sam7sim::TaskInfo& t = by_prio[e.prio];
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.state_text(true).rfind(e.state_starts, 0), 0u) << t.state_text(true);
    EXPECT_EQ(t.current, e.prio == 10);
    EXPECT_EQ(t.frame_valid, e.prio != 10) << "a running task's frame is stale";
    // The kernel records a stack's extent for tasks made with the extended
    // creation (its own); the demonstration's two are made without.
    EXPECT_EQ(t.stack_size != 0, e.prio >= 8);
    // Without it, the array that holds the stack names and bounds it.
    EXPECT_EQ(t.stack_symbol, e.prio == 0 ? "STK_TASK0" : e.prio == 5 ? "TestTaskStk" : "");
    EXPECT_EQ(t.label(), e.prio == 0 ? "task on STK_TASK0" : e.prio == 5 ? "task on TestTaskStk" : e.name);
    EXPECT_GE(t.stack_ptr, t.extent_bottom);
    EXPECT_LE(t.stack_ptr + 4 * sam7sim::kTaskFrameWords, t.extent_top);
    if (t.stack_size != 0) {
      EXPECT_GE(t.stack_ptr, t.stack_bottom);
      EXPECT_LE(t.stack_ptr + 4 * sam7sim::kTaskFrameWords, t.stack_top());
    }
  }
  EXPECT_LE(by_prio[0].delay, 200u);
  EXPECT_LE(by_prio[5].delay, 500u);
  // A sleeping task's frame: its saved PC lies in code (flash, or the hot
  // code the start-up copied to SRAM), its saved CPSR is System mode
  // (masked: the switch happens inside a critical section).
  uint32_t r[16], cpsr = 0;
  ASSERT_TRUE(by_prio[5].saved_registers(r, cpsr));
  EXPECT_EQ(cpsr & 0x1F, 0x1Fu);
  const bool in_flash = r[15] >= sam7sim::kFlashBase && r[15] < sam7sim::kFlashBase + sam7sim::kFlashSize;
  const bool in_hot_code = r[15] >= board.addr("__ramfunc_start") && r[15] < board.addr("__ramfunc_end");
  EXPECT_TRUE(in_flash || in_hot_code) << std::hex << r[15];
  EXPECT_EQ(r[13], by_prio[5].stack_ptr + 64);
}

}  // namespace
}  // namespace torvanex::system
