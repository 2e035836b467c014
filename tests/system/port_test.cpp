// The ARM7TDMI port on the board: frames across interrupts and switches,
// Thumb tasks, critical sections, the nested exception path and the return
// addresses of the exception entries. Each test runs one scenario of the port
// test image (see images/port_image.h).

#include "board.h"

#include "images/port_image_scenarios.h"

#include <cstdio>
#include <string>


namespace torvanex::system {
namespace {

using sam7sim::ms;

constexpr uint32_t kModeSystem = 0x1F;
constexpr uint32_t kModeIrq = 0x12;
constexpr uint32_t kPsrT = 0x20;
constexpr uint32_t kPsrIF = 0xC0;

// What FrameTask found when a check failed: CPSR, r0-r12, LR.
std::string frame_failure(const Board& board) {
  std::string text = "FrameTask found (cpsr r0-r12 lr):";
  const uint32_t sp = board.u32("FrameFailSp");
  char buf[16];
  for (unsigned i = 0; i < 15; ++i) {
    std::snprintf(buf, sizeof buf, " %08x", board.word(sp + 4 * i));
    text += buf;
  }
  return text;
}

class Port : public ::testing::Test {
 protected:
  Port() : board(kPortImage) {}

  // Chooses the scenario once main runs, before the kernel starts.
  void start(uint32_t scenario) {
    board.run_to("main", ms(50));
    board.poke_word(board.addr("PortScenario"), scenario);
  }

  Board board;
};

// Every register, the flags and SP hold across each tick, whether or not the
// tick switches to the higher-priority task that clobbers the core's
// registers and flags.
TEST(PortFrames, SixteenWordsSurviveInterruptsWithAndWithoutSwitches) {
  for (uint32_t scenario : {kScenarioFrames, kScenarioFramesSwitched}) {
    SCOPED_TRACE(scenario == kScenarioFrames ? "no switch" : "switch on every tick");
    Board board(kPortImage);
    board.run_to("main", ms(50));
    board.poke_word(board.addr("PortScenario"), scenario);
    board.run_for(ms(300));
    ASSERT_EQ(board.u32("FrameFailures"), 0u) << frame_failure(board);
    EXPECT_GT(board.u32("FrameLoops"), 1000u);
    EXPECT_GE(board.u32("OSTime"), 290u);
    if (scenario == kScenarioFramesSwitched) {
      EXPECT_GE(board.u32("PreemptRuns"), 290u) << "preempted on every tick";
    }
  }
}

// At the switch away from FrameTask, its frame holds what the interrupt
// found; when it runs again it resumes at exactly that instruction, with
// exactly those registers.
TEST_F(Port, PreemptedTaskResumesAtTheInterruptedInstruction) {
  start(kScenarioFramesSwitched);
  board.run_for(ms(20));
  // A switch away from FrameTask while all its registers hold their fixed
  // values (outside the few instructions that use r0 as scratch).
  const uint32_t frame_tcb = board.tcb_of(kLowPrio);
  uint32_t pc = 0;
  ASSERT_TRUE(board.run_to_when("OSIntCtxSw", ms(5), [&] {
    pc = board.frame_word(frame_tcb, kFramePc);
    return board.current_tcb() == frame_tcb && pc >= board.addr("FrameTaskLoop") &&
           pc < board.addr("FrameTaskScratch");
  }));

  uint32_t frame[kFrameWords];
  const uint32_t sp = board.frame_of(frame_tcb);
  for (unsigned i = 0; i < kFrameWords; ++i) frame[i] = board.frame_word(frame_tcb, i);
  EXPECT_EQ(frame[kFrameCpsr] & 0xFF, kModeSystem) << "System mode, unmasked, ARM";
  for (unsigned r = 0; r <= 10; ++r) EXPECT_EQ(frame[1 + r], 0xA0000000u + (r << 24)) << "r" << r;
  EXPECT_EQ(frame[1 + 11], sp + 4 * kFrameWords) << "r11 holds the task's SP";
  EXPECT_EQ(frame[kFrameLr], 0xAE000000u);

  ASSERT_EQ(board.sim().run_until_pc(pc, ms(5)).kind, sam7sim::RunOutcome::Kind::kBreakpoint);
  const sam7sim::Cpu& cpu = board.sim().cpu();
  EXPECT_EQ(board.current_tcb(), frame_tcb);
  EXPECT_EQ(cpu.cpsr(), frame[kFrameCpsr]) << "flags, mask and mode as interrupted";
  for (unsigned r = 0; r <= 12; ++r) EXPECT_EQ(cpu.reg(r), frame[1 + r]) << "r" << r;
  EXPECT_EQ(cpu.reg(13), sp + 4 * kFrameWords);
  EXPECT_EQ(cpu.reg(14), frame[kFrameLr]);
}

TEST_F(Port, ThumbTasksStartAndRunInThumbState) {
  start(kScenarioThumb);
  board.run_to("OSStart", ms(50));
  const struct {
    unsigned prio;
    const char* entry;
  } tasks[] = {{kLowPrio, "ThumbFrameTask"}, {kMidPrio, "ThumbSwitchTask"}};
  for (const auto& t : tasks) {
    const uint32_t tcb = board.tcb_of(t.prio);
    EXPECT_EQ(board.frame_word(tcb, kFrameCpsr), 0x3Fu) << t.entry;
    EXPECT_EQ(board.frame_word(tcb, kFramePc), board.addr(t.entry)) << t.entry;
  }
  board.run_to("ThumbFrameTask", ms(50));
  EXPECT_TRUE(board.sim().cpu().thumb());
  EXPECT_EQ(board.sim().cpu().cpsr() & 0xFF, kModeSystem | kPsrT);

  board.run_for(ms(300));
  EXPECT_EQ(board.u32("ThumbFrameFailures"), 0u);
  EXPECT_GT(board.u32("ThumbFrameLoops"), 1000u);
  EXPECT_GE(board.u32("ThumbSwitches"), 140u) << "one self-switch every 2 ticks";
}

// ThumbSwitchTask calls OSCtxSw inside a critical section: the frame saved
// there has I and F set, and must have T set.
TEST_F(Port, OSCtxSwCalledFromThumbCodeSavesThumbState) {
  start(kScenarioThumb);
  board.run_for(ms(10));
  const uint32_t tcb = board.tcb_of(kMidPrio);
  uint32_t cpsr = 0;
  // OS_CPU_ARM_CTX_SW_SAVED: in OSCtxSw once the frame is saved and recorded.
  ASSERT_TRUE(board.run_to_when("OS_CPU_ARM_CTX_SW_SAVED", ms(5), [&] {
    cpsr = board.frame_word(board.current_tcb(), kFrameCpsr);
    return board.current_tcb() == tcb && (cpsr & kPsrIF) == kPsrIF;
  }));
  EXPECT_EQ(cpsr & 0xFF, kPsrIF | kPsrT | kModeSystem);
  EXPECT_EQ(board.frame_word(tcb, kFramePc) & 1u, 1u) << "return address into Thumb code";
  const uint32_t before = board.u32("ThumbSwitches");
  board.run_for(ms(10));
  EXPECT_GT(board.u32("ThumbSwitches"), before) << "the task came back";
}

TEST_F(Port, CriticalSectionsNestAndRestoreTheMask) {
  start(kScenarioCritical);
  board.run_for(ms(50));
  const auto crit = [&](CritField f) { return board.u32("CritLog", f); };
  ASSERT_EQ(crit(kCritDone), 1u);
  EXPECT_EQ(crit(kCritCpsrBefore) & 0xFF, kModeSystem);
  EXPECT_EQ(crit(kCritOuter) & 0xFF, kModeSystem) << "the outer save found interrupts enabled";
  EXPECT_EQ(crit(kCritCpsrOuter) & 0xFF, kPsrIF | kModeSystem);
  EXPECT_EQ(crit(kCritInner) & 0xFF, kPsrIF | kModeSystem) << "the inner save found them masked";
  EXPECT_EQ(crit(kCritCpsrAfterInner) & 0xFF, kPsrIF | kModeSystem) << "the inner exit keeps them masked";
  EXPECT_GE(crit(kCritPitPeriodsMasked), 3u);
  EXPECT_EQ(crit(kCritTicksWhileMasked), 0u);
  EXPECT_EQ(crit(kCritCpsrAfterOuter) & 0xFF, kModeSystem) << "the outer exit unmasks";
  EXPECT_EQ(crit(kCritTicksAfterUnmask), 1u) << "one tick for the periods missed";
  EXPECT_EQ(crit(kCritSaveWithFlags) >> 28, 0x9u) << "the saved word carries the flags";
  EXPECT_EQ(crit(kCritRestoreCpsr) >> 28, 0x0u) << "a restore leaves the flags alone";
  EXPECT_EQ(crit(kCritRestoreCpsr) & 0xFF, kModeSystem);
}

// An IRQ raised from a task; its handler raises an FIQ, whose handler posts a
// semaphore to a higher-priority task. The FIQ finds the IRQ handler in IRQ
// mode, or in System mode when the build lets interrupts nest (the handler
// runs there); either way it counts one level deeper and does not switch.
TEST_F(Port, FiqDuringAnIrqHandlerTakesTheNestedPath) {
  start(kScenarioNestedFiq);
  board.run_for(ms(100));
  ASSERT_EQ(board.sim().fault(), std::nullopt);
  const auto nest = [&](NestField f) { return board.u32("NestLog", f); };
  // The run may stop between a round's interrupts and its count.
  const uint32_t rounds = nest(kNestIrqCalls);
  ASSERT_GE(rounds, 25u);
  EXPECT_LE(rounds - nest(kNestRounds), 1u);
  EXPECT_EQ(nest(kNestFiqCalls), rounds);
  EXPECT_EQ(nest(kNestIrqNestingBefore), 1u);
  EXPECT_EQ(nest(kNestFiqNesting), 2u);
  EXPECT_EQ(nest(kNestFiqSpsrMode), board.u32("PortIntNestingEnabled") != 0 ? kModeSystem : kModeIrq);
  EXPECT_EQ(nest(kNestIrqNestingAfter), 1u) << "the nested path gave its level back";
  EXPECT_EQ(nest(kNestTaskNestingAfter), 0u);
  EXPECT_EQ(nest(kNestWakes), rounds);
  EXPECT_EQ(nest(kNestWokenFirst), rounds) << "the readied task runs at the outer exit";
  EXPECT_EQ(board.u8("OSIntNesting"), 0u);
}

// Two sources of different priority: the low one's handler raises the high
// one. With nesting (a build option) the high handler runs inside the low
// one, one level deeper; without, after it, at the first level. The task the
// high handler readies runs only when both have ended.
TEST_F(Port, HigherPriorityInterruptNestsOnlyWhenTheBuildAllowsIt) {
  start(kScenarioIntNesting);
  board.run_for(ms(100));
  const bool nesting = board.u32("PortIntNestingEnabled") != 0;
  SCOPED_TRACE(nesting ? "nesting build" : "no nesting");
  const auto log = [&](IntField f) { return board.u32("IntLog", f); };
  const uint32_t rounds = log(kIntLowCalls);
  ASSERT_GE(rounds, 40u);
  EXPECT_LE(log(kIntRounds) - rounds, 1u);
  EXPECT_EQ(log(kIntHighCalls), rounds);
  EXPECT_EQ(log(kIntLowNesting), 1u);
  EXPECT_EQ(log(kIntHighNesting), nesting ? 2u : 1u);
  EXPECT_EQ(log(kIntHighInsideLow), nesting ? rounds : 0u);
  EXPECT_EQ(log(kIntWakes), rounds);
  EXPECT_EQ(log(kIntWokenAfterBoth), rounds);
  EXPECT_EQ(board.u8("OSIntNesting"), 0u);
}

// The statistics task reports the load whether the idle task counts its
// loops or sleeps until the next interrupt (a build option) and counts the
// time asleep. Asleep, the processor runs a small share of the instructions.
TEST_F(Port, StatisticsTaskReportsTheLoadWithEitherIdleTask) {
  start(kScenarioCpuLoad);
  board.run_for(ms(600));
  const uint64_t instructions_before = board.sim().instructions();
  board.run_for(ms(1000));
  const bool sleeps = board.u32("PortLowPowerIdle") != 0;
  SCOPED_TRACE(sleeps ? "low-power idle" : "counting idle");
  EXPECT_GE(board.u32("LoadPeriods"), 140u);
  const int usage = static_cast<int8_t>(board.u8("OSCPUUsage"));
  EXPECT_GE(usage, 29);
  EXPECT_LE(usage, 33);
  // In 1 s (47.9 million MCK cycles) the load's 300 ms run some 4.4 million
  // instructions; a counting idle task runs 10 million and more besides.
  const uint64_t instructions = board.sim().instructions() - instructions_before;
  if (sleeps) EXPECT_LT(instructions, 6'000'000u) << "the idle processor sleeps";
  else EXPECT_GT(instructions, 10'000'000u);
}

// Each entry corrects the return address: the frame's PC is the instruction
// to resume at.
TEST_F(Port, ExceptionEntriesSaveTheAddressToReturnTo) {
  const struct {
    uint32_t scenario;
    uint32_t except_id;
    const char* name;
    const char* resume_at;  // symbol, or null for the undefined address
  } cases[] = {
      {kScenarioSwiUndef, 2, "SWI: the next instruction", "ExcSwiNext"},
      {kScenarioSwiUndef, 1, "undefined: the next instruction", "ExcUndefNext"},
      {kScenarioDataAbort, 4, "data abort: the aborted load", "ExcDataAbort"},
      {kScenarioPrefetchAbort, 3, "prefetch abort: the aborted address", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(kPortImage);
    b.run_to("main", ms(50));
    b.poke_word(b.addr("PortScenario"), c.scenario);
    ASSERT_TRUE(b.run_to_when("OS_CPU_ExceptHndlr", ms(20),
                              [&] { return b.sim().cpu().reg(0) == c.except_id; }));
    const uint32_t expected = c.resume_at ? b.addr(c.resume_at) : kUndefinedAddress;
    EXPECT_EQ(b.frame_word(b.current_tcb(), kFramePc), expected);
  }
}

TEST_F(Port, TasksGoOnAfterSwiAndUndefinedInstructions) {
  start(kScenarioSwiUndef);
  board.run_for(ms(50));
  EXPECT_GE(board.u32("ExcReturns"), 45u);
  EXPECT_EQ(board.u8("OSIntNesting"), 0u);
}

// The default handler switches an unexpected source off and ends its
// interrupt, so the controller goes on serving its priority level.
TEST_F(Port, UnexpectedSourceIsSwitchedOffWithoutWedgingTheController) {
  start(kScenarioUnexpectedIrq);
  board.run_for(ms(50));
  const auto log = [&](UnexpField f) { return board.u32("UnexpLog", f); };
  ASSERT_EQ(log(kUnexpDone), 1u);
  const uint32_t unexpected = 1u << kUnexpectedSource, expected = 1u << kExpectedSource;
  EXPECT_EQ(log(kUnexpImrBefore) & (unexpected | expected), unexpected | expected);
  EXPECT_EQ(log(kUnexpImrAfter) & (unexpected | expected), expected);
  EXPECT_EQ(log(kUnexpExpectedCalls), 1u) << "the same priority level is served again";
  EXPECT_GE(board.u32("OSTime"), 45u) << "the tick goes on";
}

}  // namespace
}  // namespace torvanex::system
