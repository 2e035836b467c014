// The stack watch on the firmware: each task's deepest stack use and CPU
// time on the demonstration, and the stop at a task that runs over its stack.
#include "board.h"

#include <sam7sim/board/stack_watch.h>

#include <map>

namespace torvanex::system {
namespace {

TEST(StackWatch, DemonstrationUsesPartOfEachStack) {
  Board board(kDemoImage);
  board.sim().set_stack_watch(true);
  board.run_for(sam7sim::seconds(2));  // no fault
  const sam7sim::StackWatch* w = board.sim().stack_watch();
  ASSERT_NE(w, nullptr);
  std::map<int, sam7sim::StackUse> by_prio;
  uint64_t cycles = 0;
  for (const auto& t : w->tasks()) {
    by_prio[t.prio] = t;
    cycles += t.cycles;
  }
  ASSERT_EQ(by_prio.size(), 5u);
  // The stacks: the kernel's record for its own tasks, the arrays for the
  // application's two.
  EXPECT_EQ(by_prio[0].source, "STK_TASK0");
  EXPECT_EQ(by_prio[0].bottom, board.addr("STK_TASK0"));
  EXPECT_EQ(by_prio[0].size(), 400u);
  EXPECT_EQ(by_prio[5].source, "TestTaskStk");
  EXPECT_EQ(by_prio[10].source, "task record");
  for (const auto& [prio, t] : by_prio) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(t.alive);
    EXPECT_GE(t.used(), 64u) << "at least the first frame";
    EXPECT_LT(t.used(), t.size() / 2);
    EXPECT_GT(t.switches_in, 0u);
  }
  // Task 0 toggles every 200 ticks, so it ran about 10 times in 2 s; the
  // idle task ran after every other task's turn and takes nearly all the time.
  EXPECT_GE(by_prio[0].switches_in, 10u);
  EXPECT_GT(by_prio[10].cycles, w->cycles() * 9 / 10);
  EXPECT_LE(cycles, w->cycles());
  ASSERT_FALSE(w->modes().empty());
  for (const auto& m : w->modes()) {
    SCOPED_TRACE(m.name);
    EXPECT_LE(m.used(), m.size());
    // The tick's handler chain runs on the IRQ stack, unless interrupts nest
    // (then it runs on the interrupted task's stack, and the IRQ SP never
    // moves: the entry's two scratch words lie just below it).
    if (m.name == "IRQ" && board.addr("OS_CPU_ARM_INT_NESTING") == 0) {
      // The two scratch words and the frames of OSTimeTick and the post of
      // the timer task's semaphore (the tick hook's work is inline).
      EXPECT_GE(m.used(), 40u) << "the tick's handler chain";
    }
  }
}

TEST(StackWatch, StopsAtATaskRunningOverItsStack) {
  Board board(kOverflowImage);
  sam7sim::Simulator& sim = board.sim();
  sim.set_stack_watch(true);
  const sam7sim::RunOutcome r = sim.run_for(sam7sim::seconds(1));
  ASSERT_EQ(r.kind, sam7sim::RunOutcome::Kind::kFault);
  const sam7sim::FaultReport& f = *sim.fault();
  EXPECT_EQ(f.kind, sam7sim::FaultReport::Kind::kStackOverflow);
  EXPECT_EQ(f.task, "task on DeepStk");
  EXPECT_EQ(f.task_prio, 4u);
  EXPECT_EQ(f.stack_bottom, board.addr("DeepStk"));
  EXPECT_EQ(f.stack_top, board.addr("DeepStk") + 256);
  EXPECT_LT(f.stack_pointer, f.stack_bottom);
  EXPECT_GE(f.stack_pointer, f.stack_bottom - 32) << "caught at the first push below";
  const sam7sim::Symbol& descend = sim.symbol("Descend");
  EXPECT_GE(f.fault_pc, descend.addr);
  EXPECT_LT(f.fault_pc, descend.addr + descend.size);
  const std::string text = f.text(&sim.image());
  EXPECT_NE(text.find("task stack overflow"), std::string::npos) << text;
  EXPECT_NE(text.find("'task on DeepStk' (priority 4)"), std::string::npos) << text;
  EXPECT_NE(text.find("<Descend"), std::string::npos) << text;

  // Without the stop, the depth is recorded beyond the stack.
  Board again(kOverflowImage);
  again.sim().set_stack_watch(true);
  again.sim().stack_watch()->set_stop_on_overflow(false);
  (void)again.sim().run_for(sam7sim::ms(30));
  bool overflowed = false;
  for (const auto& t : again.sim().stack_watch()->tasks()) overflowed |= t.overflowed() && t.prio == 4;
  EXPECT_TRUE(overflowed);
}

}  // namespace
}  // namespace torvanex::system
