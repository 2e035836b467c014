// Execution breakpoints: where the core stops, what it has executed by then,
// how a run resumes from one, and the set's bookkeeping.
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

class BreakpointTest : public CoreFixture {
 protected:
  BreakpointTest() {
    cpu_.set_breakpoint_hook(
        [](void* self, Cpu&, uint32_t pc) { static_cast<BreakpointTest*>(self)->hits_.push_back(pc); }, this);
  }
  std::vector<uint32_t> hits_;
};

// The breakpoint is on an instruction whose condition fails: it stops there
// all the same, before it, and resumes only when told to pass it.
TEST_F(BreakpointTest, StopsBeforeAnArmInstructionWhateverItsCondition) {
  load_arm({
      0xe3a00001,  // mov r0, #1
      0xe3b01000,  // movs r1, #0      (Z set)
      0x13a02005,  // movne r2, #5     (does not execute)
      0xe2803002,  // add r3, r0, #2
  });
  const uint32_t at = kCode + 8;
  ASSERT_TRUE(cpu_.add_breakpoint(at));
  EXPECT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint);
  EXPECT_EQ(cpu_.pc(), at);
  EXPECT_EQ(cpu_.instructions(), 2u);
  EXPECT_EQ(hits_, std::vector<uint32_t>{at});

  EXPECT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint) << "not passed: stays";
  EXPECT_EQ(cpu_.instructions(), 2u);

  cpu_.pass_breakpoint();
  EXPECT_EQ(cpu_.run(1'000'000), StopReason::kSelfBranch);
  EXPECT_EQ(cpu_.reg(3), 3u);
  EXPECT_EQ(cpu_.instructions(), 5u);
  EXPECT_EQ(hits_.size(), 2u);
}

// A breakpoint in a Thumb loop stops once per turn, each time before the
// instruction; removed, it no longer stops.
TEST_F(BreakpointTest, StopsAtEachTurnOfAThumbLoopUntilRemoved) {
  load_thumb({
      0x2000,  // movs r0, #0
      0x2103,  // movs r1, #3
      0x3001,  // loop: adds r0, #1
      0x3901,  //       subs r1, #1
      0xd1fc,  //       bne loop
  });
  const uint32_t loop = kCode + 4;
  ASSERT_TRUE(cpu_.add_breakpoint(loop | 1));  // a Thumb address as symbols give it
  for (uint32_t turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    cpu_.pass_breakpoint();
    ASSERT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint);
    EXPECT_EQ(cpu_.pc(), loop);
    EXPECT_EQ(cpu_.reg(0), turn);
  }
  cpu_.pass_breakpoint();
  ASSERT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint);
  EXPECT_EQ(cpu_.reg(0), 2u);
  EXPECT_TRUE(cpu_.remove_breakpoint(loop));
  EXPECT_EQ(cpu_.run(1'000'000), StopReason::kSelfBranch);
  EXPECT_EQ(cpu_.reg(0), 3u);
  EXPECT_EQ(hits_, std::vector<uint32_t>(3, loop));
}

// An interrupt taken before the passed instruction uses the pass up: when
// the handler returns to the breakpoint, the core stops there again.
TEST_F(BreakpointTest, InterruptBeforeThePassedInstructionEndsThePass) {
  set_word(0x18, 0xe25ef004);  // IRQ vector: subs pc, lr, #4
  load_arm({0xe3a00001});      // mov r0, #1
  ASSERT_TRUE(cpu_.set_cpsr(kModeSvc | kPsrF));
  ASSERT_TRUE(cpu_.add_breakpoint(kCode));
  ASSERT_TRUE(cpu_.add_breakpoint(0x18));
  cpu_.pass_breakpoint();
  cpu_.set_irq_line(true);
  ASSERT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint);
  EXPECT_EQ(cpu_.pc(), 0x18u);
  EXPECT_EQ(cpu_.mode(), Mode::kIrq);
  cpu_.set_irq_line(false);
  cpu_.pass_breakpoint();
  ASSERT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint);
  EXPECT_EQ(cpu_.pc(), kCode);
  EXPECT_EQ(cpu_.mode(), Mode::kSupervisor);
  EXPECT_EQ(cpu_.reg(0), 0u);
}

// An idle spin is normally skipped through in whole turns; a breakpoint on
// the branch itself stops every turn.
TEST_F(BreakpointTest, StopsEveryTurnOfAnIdleSpin) {
  cpu_.set_self_branch_hook([](void*, Cpu&, uint32_t) { return false; }, nullptr);
  load_arm({});
  ASSERT_TRUE(cpu_.add_breakpoint(kCode));
  for (uint64_t n = 0; n < 3; ++n) {
    cpu_.pass_breakpoint();
    ASSERT_EQ(cpu_.run(1'000'000), StopReason::kBreakpoint);
    EXPECT_EQ(cpu_.instructions(), n + 1);
  }
  cpu_.clear_breakpoints();
  EXPECT_EQ(cpu_.run(1'000'000), StopReason::kCycleLimit);
}

TEST_F(BreakpointTest, SetHoldsUpToItsCapacity) {
  for (uint32_t i = 0; i < Cpu::kMaxBreakpoints; ++i) ASSERT_TRUE(cpu_.add_breakpoint(kCode + 4 * i));
  EXPECT_TRUE(cpu_.add_breakpoint(kCode)) << "already set";
  EXPECT_FALSE(cpu_.add_breakpoint(kCode + 0x400)) << "full";
  EXPECT_EQ(cpu_.breakpoint_count(), Cpu::kMaxBreakpoints);
  EXPECT_TRUE(cpu_.has_breakpoint(kCode + 4 * (Cpu::kMaxBreakpoints - 1)));
  EXPECT_FALSE(cpu_.remove_breakpoint(kCode + 2));
  EXPECT_TRUE(cpu_.remove_breakpoint(kCode + 4));
  EXPECT_FALSE(cpu_.has_breakpoint(kCode + 4));
  EXPECT_TRUE(cpu_.has_breakpoint(kCode + 8)) << "the others stay after a removal";
  EXPECT_TRUE(cpu_.add_breakpoint(kCode + 0x400));
  cpu_.reset();
  EXPECT_EQ(cpu_.breakpoint_count(), Cpu::kMaxBreakpoints) << "a reset keeps them";
}

}  // namespace
}  // namespace sam7sim::test
