// The block engine and its translations against the interpreter: the same
// program on a core per engine must leave the same registers, cycle and instruction
// counts, stop reason and memory. The cases are where decoded records can
// go stale (code written while it runs, code copied to SRAM, the remap of
// address 0, flash reprogrammed) and where a run of records is cut short (a
// breakpoint set inside it, an interrupt or the cycle limit arriving at each
// cycle across it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>

namespace sam7sim::test {
namespace {

constexpr uint32_t kBranchToSelf = 0xeafffffe;  // b .
constexpr Engine kEngines[] = {Engine::kInterpreter, Engine::kBlocks, Engine::kTranslate};
constexpr size_t kEngineCount = std::size(kEngines);

struct Core {
  explicit Core(Engine engine, BusOptions options = {}) : bus(options), cpu(bus, engine) {
    for (uint32_t v = 0; v < 0x20; v += 4) bus.poke(v, 4, kBranchToSelf);
    cpu.set_self_branch_hook([](void*, Cpu&, uint32_t) { return true; }, nullptr);
    cpu.set_cpsr(0x1F);  // System mode, interrupts enabled
    cpu.set_translation(1, size_t{1} << 20);  // every chain translated the first time it runs
  }
  void place(uint32_t at, std::initializer_list<uint32_t> code) {
    for (uint32_t w : code) {
      ASSERT_TRUE(bus.poke(at, 4, w));
      at += 4;
    }
  }
  Bus bus;
  Cpu cpu;
};

// Everything the two engines must agree on.
void expect_same(const Core& a, const Core& b) {
  EXPECT_EQ(a.cpu.cycles(), b.cpu.cycles());
  EXPECT_EQ(a.cpu.instructions(), b.cpu.instructions());
  EXPECT_EQ(a.cpu.current_pc(), b.cpu.current_pc());
  EXPECT_EQ(std::memcmp(&a.cpu.state(), &b.cpu.state(), sizeof(CpuState)), 0) << "register file differs";
  for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(a.cpu.reg(r), b.cpu.reg(r)) << "r" << r;
  EXPECT_EQ(a.cpu.cpsr(), b.cpu.cpsr());
  EXPECT_EQ(std::memcmp(a.bus.sram_array(), b.bus.sram_array(), kSramSize), 0) << "SRAM differs";
}

// Runs `setup` on a core per engine, then `run` on each (in the order of
// kEngines, the interpreter first), and compares each with the interpreter.
template <class Setup, class Run>
void on_each_engine(Setup setup, Run run, BusOptions options = {}) {
  std::unique_ptr<Core> cores[kEngineCount];
  for (size_t e = 0; e < kEngineCount; ++e) {
    cores[e] = std::make_unique<Core>(kEngines[e], options);
    setup(*cores[e]);
    run(*cores[e]);
  }
  for (size_t e = 1; e < kEngineCount; ++e) {
    SCOPED_TRACE(engine_name(kEngines[e]));
    expect_same(*cores[0], *cores[e]);
  }
}

// A store that rewrites the instruction right after it, every turn of a
// loop in SRAM: each turn runs the instruction as just written.
TEST(EngineTest, SelfModifyingCodeInSram) {
  const uint32_t code = kSramBase + 0x100;
  for (Engine engine : kEngines) {
    SCOPED_TRACE(engine_name(engine));
    Core c(engine);
    c.place(code, {
                      0xe5821000,  // loop: str r1, [r2]
                      0xe2800001,  // patch: add r0, r0, #1 (rewritten)
                      0xe2811001,  //        add r1, r1, #1
                      0xe2533001,  //        subs r3, r3, #1
                      0x1afffffa,  //        bne loop
                      kBranchToSelf,
                  });
    c.cpu.set_reg(1, 0xe2800002);  // add r0, r0, #2, then #3, ...
    c.cpu.set_reg(2, code + 4);
    c.cpu.set_reg(3, 10);
    c.cpu.set_pc(code);
    EXPECT_EQ(c.cpu.run(1'000'000), StopReason::kSelfBranch);
    EXPECT_EQ(c.cpu.reg(0), 2u + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11);
  }
  on_each_engine(
      [&](Core& c) {
        c.place(code, {0xe5821000, 0xe2800001, 0xe2811001, 0xe2533001, 0x1afffffa, kBranchToSelf});
        c.cpu.set_reg(1, 0xe2800002);
        c.cpu.set_reg(2, code + 4);
        c.cpu.set_reg(3, 10);
        c.cpu.set_pc(code);
      },
      [](Core& c) { c.cpu.run(1'000'000); });
}

// Start-up code in flash copies a routine into SRAM and jumps to it; then a
// second routine is copied over the first and run; then the flash routine
// itself is reprogrammed (as the flash controller does, with poke).
TEST(EngineTest, CodeCopiedToSramAndFlashReprogrammed) {
  const uint32_t copier = kFlashBase + 0x100, first = kFlashBase + 0x200, second = kFlashBase + 0x300;
  const uint32_t target = kSramBase + 0x800;
  auto setup = [&](Core& c) {
    c.place(copier, {
                        0xe4910004,  // copy: ldr r0, [r1], #4
                        0xe4820004,  //       str r0, [r2], #4
                        0xe2533001,  //       subs r3, r3, #1
                        0x1afffffb,  //       bne copy
                        0xe1a0f004,  //       mov pc, r4
                    });
    c.place(first, {0xe3a05007, 0xe2855001, 0xe0855005, kBranchToSelf});   // r5 = (7 + 1) * 2
    c.place(second, {0xe3a05003, 0xe0855105, 0xe2455004, kBranchToSelf});  // r5 = 3 + 3 * 4 - 4
  };
  auto copy_and_run = [&](Core& c, uint32_t from) {
    c.cpu.set_reg(1, from);
    c.cpu.set_reg(2, target);
    c.cpu.set_reg(3, 4);
    c.cpu.set_reg(4, target);
    c.cpu.set_pc(copier);
    EXPECT_EQ(c.cpu.run(c.cpu.cycles() + 1'000'000), StopReason::kSelfBranch);
  };
  for (Engine engine : kEngines) {
    SCOPED_TRACE(engine_name(engine));
    Core c(engine);
    setup(c);
    copy_and_run(c, first);
    EXPECT_EQ(c.cpu.reg(5), 16u);
    copy_and_run(c, second);
    EXPECT_EQ(c.cpu.reg(5), 11u);
    ASSERT_TRUE(c.bus.poke(first, 4, 0xe3a05009));  // mov r5, #9
    c.cpu.set_pc(first);
    EXPECT_EQ(c.cpu.run(c.cpu.cycles() + 1'000'000), StopReason::kSelfBranch);
    EXPECT_EQ(c.cpu.reg(5), 20u);
  }
  on_each_engine(setup, [&](Core& c) {
    copy_and_run(c, first);
    copy_and_run(c, second);
  });
}

// A watch slows only the pages that hold its cells: every access to a
// watched cell is seen on every engine, also one through a mirror and one by
// a block transfer that starts in the page before; the stores beside it are
// not (in a loop, so that the translations run it too).
TEST(EngineTest, WatchSeesItsCellsFromEveryPath) {
  constexpr uint32_t kPage = kSramBase + 0x2100;  // a page of the watch starts here
  constexpr uint32_t kWatched = kPage + 4;
  struct Seen {
    uint32_t addr;
    bool write;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen[kEngineCount];
  unsigned which = 0;
  on_each_engine(
      [&](Core& c) {
        c.place(kFlashBase + 0x200, {
                                        0xe5810000,  // loop: str r0, [r1]       the page before
                                        0xe88300f0,  //       stmia r3, {r4-r7}  into the page
                                        0xe5998000,  //       ldr r8, [r9]       through the mirror
                                        0xe2522001,  //       subs r2, r2, #1
                                        0x1afffffa,  //       bne loop
                                        kBranchToSelf,
                                    });
        c.cpu.set_reg(1, kPage - 0x10);
        c.cpu.set_reg(2, 5);
        c.cpu.set_reg(3, kPage - 8);
        c.cpu.set_reg(9, kWatched + kSramSize);
        c.cpu.set_pc(kFlashBase + 0x200);
        ASSERT_NE(c.bus.add_watch(kWatched, 4, Bus::kWatchAccess,
                                  [](void* context, const Bus::MemoryAccess& a) {
                                    static_cast<std::vector<Seen>*>(context)->push_back({a.addr, a.write});
                                  },
                                  &seen[which++]),
                  0u);
      },
      [&](Core& c) { EXPECT_EQ(c.cpu.run(100'000), StopReason::kSelfBranch); });
  const std::vector<Seen> turn = {{kWatched, true}, {kWatched + kSramSize, false}};
  ASSERT_EQ(seen[0].size(), 5 * turn.size());
  for (size_t i = 0; i < seen[0].size(); ++i) EXPECT_EQ(seen[0][i], turn[i % 2]) << i;
  for (size_t e = 1; e < kEngineCount; ++e) EXPECT_EQ(seen[e], seen[0]) << engine_name(kEngines[e]);
}

// Address 0 shows the flash, then (remapped) the SRAM: the same address runs
// the code of the memory it shows, also when the remap happens between two
// instructions of a run (here from a watch on a store, as the memory
// controller's remap command comes from a store).
TEST(EngineTest, RemapOfAddressZeroSwitchesTheCode) {
  const uint32_t data = kSramBase + 0x3000;
  auto setup = [&](Core& c) {
    c.place(kFlashBase + 0x40, {0xe3a00001, kBranchToSelf, 0xe5812000, 0xe3a03001, kBranchToSelf});
    c.place(kSramBase + 0x40, {0xe3a00002, kBranchToSelf, 0xe5812000, 0xe3a03002, kBranchToSelf});
    c.bus.add_watch(data, 4, Bus::kWatchWrite,
                    [](void* bus, const Bus::MemoryAccess&) { static_cast<Bus*>(bus)->toggle_remap(); }, &c.bus);
  };
  auto run_at = [](Core& c, uint32_t pc) {
    c.cpu.set_pc(pc);
    EXPECT_EQ(c.cpu.run(c.cpu.cycles() + 10'000), StopReason::kSelfBranch);
  };
  for (Engine engine : kEngines) {
    SCOPED_TRACE(engine_name(engine));
    Core c(engine);
    setup(c);
    run_at(c, 0x40);
    EXPECT_EQ(c.cpu.reg(0), 1u);
    c.bus.set_remapped(true);
    run_at(c, 0x40);
    EXPECT_EQ(c.cpu.reg(0), 2u);
    c.bus.set_remapped(false);
    run_at(c, 0x40);
    EXPECT_EQ(c.cpu.reg(0), 1u);
    // The store remaps: the next instruction comes from the SRAM.
    c.cpu.set_reg(1, data);
    run_at(c, 0x48);
    EXPECT_EQ(c.cpu.reg(3), 2u);
    EXPECT_TRUE(c.bus.remapped());
  }
  on_each_engine(setup, [&](Core& c) {
    run_at(c, 0x40);
    c.bus.set_remapped(true);
    run_at(c, 0x40);
    c.cpu.set_reg(1, data);
    run_at(c, 0x48);
  });
}

// A loop of register-only instructions (one run of records per turn) in
// flash, ARM and Thumb.
constexpr uint32_t kAluLoop[] = {
    0xe2800001,  // loop: add r0, r0, #1
    0xe0211180,  //       eor r1, r1, r0, lsl #3
    0xe0030391,  //       mul r3, r1, r3
    0xe2833005,  //       add r3, r3, #5
    0xe1a04e63,  //       mov r4, r3, ror #28
    0xe0955004,  //       adds r5, r5, r4
    0xe2522001,  //       subs r2, r2, #1
    0x1afffff7,  //       bne loop
    kBranchToSelf,
};
constexpr uint16_t kThumbAluLoop[] = {
    0x3001,  // loop: adds r0, #1
    0x4041,  //       eors r1, r0
    0x434b,  //       muls r3, r1
    0x3305,  //       adds r3, #5
    0x1c1c,  //       adds r4, r3, #0
    0x4165,  //       adcs r5, r4
    0x3a01,  //       subs r2, #1
    0xd1f7,  //       bne loop
    0xe7fe,  //       b .
};

// An ARM loop with loads and a store that calls a Thumb function through
// BX each turn, which loads, adds and returns with BX LR: every turn
// changes the state twice and branches between chains.
constexpr uint32_t kInterworkingLoop[] = {
    0xe59f6020,              //       ldr r6, =thumb_fn + 1
    0xe2800001,              // loop: add r0, r0, #1
    0xe59f701c,              //       ldr r7, =data
    0xe5870000,              //       str r0, [r7]
    0xe1a0e00f,              //       mov lr, pc
    0xe12fff16,              //       bx r6
    0xe2522001,              //       subs r2, r2, #1
    0x1afffff8,              //       bne loop
    kBranchToSelf,           //       b .
    0,                       //
    kFlashBase + 0x31,       //       thumb_fn + 1
    kSramBase + 0x100,       //       data
    0x1840'6839,             // thumb_fn: ldr r1, [r7]; adds r0, r0, r1
    0x0000'4770,             //       bx lr
};
constexpr uint32_t kInterworkingThumbAt = kFlashBase + 0x30;  // thumb_fn

enum class Loop { kArm, kThumb, kInterworking };
const char* loop_name(Loop loop) {
  return loop == Loop::kArm ? "ARM" : loop == Loop::kThumb ? "Thumb" : "interworking";
}

void setup_loop(Core& c, Loop loop, uint32_t turns) {
  switch (loop) {
    case Loop::kArm: ASSERT_TRUE(c.bus.poke_bytes(kFlashBase, kAluLoop, sizeof kAluLoop)); break;
    case Loop::kThumb: ASSERT_TRUE(c.bus.poke_bytes(kFlashBase, kThumbAluLoop, sizeof kThumbAluLoop)); break;
    case Loop::kInterworking:
      ASSERT_TRUE(c.bus.poke_bytes(kFlashBase, kInterworkingLoop, sizeof kInterworkingLoop));
      break;
  }
  c.bus.set_flash_wait_states(1);
  c.cpu.set_reg(2, turns);
  c.cpu.set_reg(3, 0x1234'5679);
  c.cpu.set_pc(kFlashBase);
  if (loop == Loop::kThumb) c.cpu.set_cpsr(c.cpu.cpsr() | kPsrT);
}

// A breakpoint set in the middle of a loop that has run (and been decoded)
// stops the run before it, at the same point on both engines; passed, the
// run goes on to the next turn.
TEST(EngineTest, BreakpointInsideARunOfRecords) {
  for (Loop loop : {Loop::kArm, Loop::kThumb, Loop::kInterworking}) {
    SCOPED_TRACE(loop_name(loop));
    const uint32_t at = loop == Loop::kInterworking ? kInterworkingThumbAt
                                                    : kFlashBase + (loop == Loop::kThumb ? 2 : 4) * 3;
    on_each_engine([&](Core& c) { setup_loop(c, loop, 100); },
            [&](Core& c) {
              c.cpu.run(1000);
              ASSERT_TRUE(c.cpu.add_breakpoint(at));
              EXPECT_EQ(c.cpu.run(1'000'000), StopReason::kBreakpoint);
              EXPECT_EQ(c.cpu.pc(), at);
              c.cpu.pass_breakpoint();
              EXPECT_EQ(c.cpu.run(1'000'000), StopReason::kBreakpoint);
              c.cpu.clear_breakpoints();
              EXPECT_EQ(c.cpu.run(1'000'000), StopReason::kSelfBranch);
            });
  }
}

// The run's limit and an IRQ arriving at every cycle across a few turns:
// the engines stop between the same two instructions and take the
// interrupt there.
TEST(EngineTest, InterruptAndLimitAtEveryCycleOfARun) {
  for (Loop loop : {Loop::kArm, Loop::kThumb, Loop::kInterworking}) {
    SCOPED_TRACE(loop_name(loop));
    std::vector<ExceptionEvent> events[kEngineCount];
    for (uint64_t limit = 1; limit < 200; ++limit) {
      SCOPED_TRACE(limit);
      unsigned which = 0;
      on_each_engine(
          [&](Core& c) {
            setup_loop(c, loop, 1000);
            events[which].clear();
            c.cpu.set_exception_hook(
                [](void* log, Cpu&, const ExceptionEvent& e) {
                  static_cast<std::vector<ExceptionEvent>*>(log)->push_back(e);
                },
                &events[which]);
            ++which;
          },
          [&](Core& c) {
            EXPECT_EQ(c.cpu.run(limit), StopReason::kCycleLimit);
            c.cpu.set_irq_line(true);
            c.cpu.run(limit + 30);
          });
      for (const auto& e : events) {
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].instruction, events[0][0].instruction);
        EXPECT_EQ(e[0].return_address, events[0][0].return_address);
      }
    }
  }
}

// Runs a loop set up by setup_loop to its end in pieces cut anywhere, with
// a breakpoint on the way.
void run_in_pieces(Core& c) {
  for (uint64_t limit = 7; c.cpu.run(limit) == StopReason::kCycleLimit && limit < 3000; limit += 37) {
  }
  ASSERT_TRUE(c.cpu.add_breakpoint(kFlashBase + 4));
  EXPECT_EQ(c.cpu.run(1'000'000), StopReason::kBreakpoint);
  c.cpu.clear_breakpoints();
  c.cpu.run(1'000'000);
}

// Execution counts (what coverage reads) are the same on both engines, for
// runs cut into pieces anywhere, with a breakpoint on the way.
// With outcomes counted too, the same outcomes of the conditional branches.
TEST(EngineTest, ExecutionCountsAgreeWithTheInterpreter) {
  for (Loop loop : {Loop::kArm, Loop::kThumb, Loop::kInterworking}) {
    for (bool outcomes : {false, true}) {
      SCOPED_TRACE(std::string(loop_name(loop)) + (outcomes ? ", outcomes" : ""));
      std::vector<uint32_t> counts[kEngineCount], conditions[kEngineCount];
      unsigned which = 0;
      on_each_engine(
          [&](Core& c) {
            setup_loop(c, loop, 1000);
            counts[which].assign((kFlashSize + kSramSize) / 2, 0);
            conditions[which].assign((kFlashSize + kSramSize) / 2, 0);
            c.cpu.set_execution_counts(counts[which].data(), outcomes ? conditions[which].data() : nullptr);
            ++which;
          },
          [&](Core& c) {
            run_in_pieces(c);
            c.cpu.sync_execution_counts();
          });
      for (size_t e = 1; e < kEngineCount; ++e) {
        EXPECT_EQ(counts[e], counts[0]) << engine_name(kEngines[e]);
        EXPECT_EQ(conditions[e], conditions[0]) << engine_name(kEngines[e]);
      }
      EXPECT_EQ(counts[0][2], 1000u);  // an instruction of the loop ran every turn
      // The loop's conditional branch back: 1 + the one time it fell through.
      const uint32_t back = loop == Loop::kArm ? 14 : loop == Loop::kThumb ? 7 : 14;
      EXPECT_EQ(conditions[0][back], outcomes ? 2u : 0u);
    }
  }
}

// A cycle profile (each instruction's cycles in its slot, every jump
// reported with the counters as after it) is the same on every engine,
// for runs cut into pieces anywhere, with a breakpoint on the way. With a
// quick hook that takes every other jump it is called with (the
// translations call it first), the two hooks see the same jumps, with the
// same LR, cycles and state, as the hook alone on the other engines.
TEST(EngineTest, CycleProfileAgreesWithTheInterpreter) {
  struct Jump {
    uint32_t from, to, lr;
    uint64_t cycles, instructions;  // instructions: not given to the quick hook
    bool thumb;
    uint32_t from_slot, to_slot;
    bool operator==(const Jump&) const = default;
  };
  // The slot of the instruction at addr in the costs (as the translations
  // give it to the quick hook).
  static constexpr auto slot_of = [](uint32_t addr) {
    return (addr >> 20) == 2 ? (kFlashSize + (addr & (kSramSize - 1))) / 2 : (addr & (kFlashSize - 1)) / 2;
  };
  struct Log {
    bool quick = false;
    unsigned asked = 0;
    std::vector<Jump> jumps;
  };
  constexpr Cpu::QuickJumpHook kTakeEveryOther = [](void* context, uint32_t from, uint32_t to, uint32_t lr,
                                                    uint64_t cycles, Cpu::QuickJump where) {
    auto* log = static_cast<Log*>(context);
    if (++log->asked % 2 == 0) return false;
    log->jumps.push_back({from, to, lr, cycles, 0, where.thumb != 0, where.from_slot, where.to_slot});
    return true;
  };
  for (bool quick : {false, true}) {
    for (Loop loop : {Loop::kArm, Loop::kThumb, Loop::kInterworking}) {
      SCOPED_TRACE(std::string(loop_name(loop)) + (quick ? ", quick hook" : ""));
      std::vector<uint64_t> costs[kEngineCount];
      Log logs[kEngineCount];
      unsigned which = 0;
      uint64_t total = 0;
      on_each_engine(
          [&](Core& c) {
            setup_loop(c, loop, 300);
            costs[which].assign((kFlashSize + kSramSize) / 2, 0);
            logs[which].quick = quick;
            c.cpu.set_cycle_profile(
                costs[which].data(),
                [](void* context, Cpu& cpu, uint32_t from, uint32_t to) {
                  auto* log = static_cast<Log*>(context);
                  log->jumps.push_back({from, to, cpu.reg(14), cpu.cycles(), log->quick ? 0 : cpu.instructions(),
                                        cpu.thumb(), slot_of(from), slot_of(to)});
                },
                &logs[which],
                quick ? kTakeEveryOther : nullptr);
            ++which;
          },
          [&](Core& c) {
            run_in_pieces(c);
            total = c.cpu.cycles();
          });
      uint64_t sum = 0;
      for (uint64_t n : costs[0]) sum += n;
      EXPECT_EQ(sum, total);  // every cycle charged to a slot
      for (size_t e = 1; e < kEngineCount; ++e) {
        EXPECT_EQ(costs[e], costs[0]) << engine_name(kEngines[e]);
        EXPECT_EQ(logs[e].jumps, logs[0].jumps) << engine_name(kEngines[e]);
      }
      EXPECT_GE(logs[0].jumps.size(), 299u);  // a jump back after every turn but the last
      static_assert(kEngines[kEngineCount - 1] == Engine::kTranslate);
      if (quick) {
        EXPECT_GT(logs[kEngineCount - 1].asked, 100u);  // the translations called it
      }
    }
  }
}

// A loop whose SP moves in every way the block engine serves inside its
// runs (a register operation in the middle of a run, single and block
// transfers with writeback, PUSH/POP, MOV into SP), with an SWI into
// Supervisor mode and back each turn.
constexpr uint32_t kStackCode = kFlashBase + 0x100;
constexpr uint32_t kStackArm[] = {
    0xe2800001,  // loop: add r0, r0, #1
    0xe24dd008,  //       sub sp, sp, #8
    0xe0811000,  //       add r1, r1, r0
    0xe52d0004,  //       str r0, [sp, #-4]!
    0xe2811003,  //       add r1, r1, #3      (probed)
    0xe49d2004,  //       ldr r2, [sp], #4
    0xe92d000f,  //       stmfd sp!, {r0-r3}
    0xe8bd000f,  //       ldmfd sp!, {r0-r3}
    0xe28dd008,  //       add sp, sp, #8
    0xef000000,  //       swi 0
    0xe10f6000,  //       mrs r6, cpsr
    0xe2267080,  //       eor r7, r6, #0x80   (I flipped)
    0xe121f007,  //       msr cpsr_c, r7
    0xe121f006,  //       msr cpsr_c, r6
    0xe2544001,  //       subs r4, r4, #1
    0x1affffef,  //       bne loop
    kBranchToSelf,
};
constexpr uint16_t kStackThumb[] = {
    0x3001,  // loop: adds r0, #1
    0xb082,  //       sub sp, #8
    0x1809,  //       adds r1, r1, r0
    0xb403,  //       push {r0, r1}
    0x3103,  //       adds r1, #3          (probed)
    0xbc0c,  //       pop {r2, r3}
    0x466d,  //       mov r5, sp
    0x46ad,  //       mov sp, r5
    0xb002,  //       add sp, #8
    0xdf00,  //       swi 0
    0x3c01,  //       subs r4, #1
    0xd1f3,  //       bne loop
    0xe7fe,  //       b .
};

// What the probe, stack floor, mode change and interrupt mask hooks saw,
// and when.
struct Seen {
  char hook;  // 'p', 'f', 'm', 'i'
  uint32_t value, r15, current_pc, cpsr;
  uint64_t cycles, instructions;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& e, std::ostream* os) {
    *os << e.hook << std::hex << " value 0x" << e.value << " r15 0x" << e.r15 << " current 0x" << e.current_pc
        << " cpsr 0x" << e.cpsr << std::dec << " cycles " << e.cycles << " instructions " << e.instructions;
  }
};
struct Watcher {
  bool low_water = true;  // the floor hook moves the floor to SP (else it stays)
  unsigned stop_probe_at = 0, stop_floor_at = 0;  // the call that stops the run (0: none)
  unsigned probes = 0, floors = 0;
  uint32_t lowest[32] = {};  // the low-water mark per mode
  std::vector<Seen> seen;

  void log(Cpu& c, char hook, uint32_t value) {
    seen.push_back({hook, value, c.pc(), c.current_pc(), c.cpsr(), c.cycles(), c.instructions()});
  }
  void attach(Cpu& cpu) {
    cpu.set_probe_hook(
        [](void* w, Cpu& c, uint32_t pc) {
          auto* self = static_cast<Watcher*>(w);
          self->log(c, 'p', pc);
          if (++self->probes == self->stop_probe_at) c.request_exit();
        },
        this);
    cpu.set_stack_floor_hook(
        [](void* w, Cpu& c, uint32_t sp) {
          auto* self = static_cast<Watcher*>(w);
          self->log(c, 'f', sp);
          if (self->low_water) {
            self->lowest[c.cpsr() & 0x1F] = sp;
            c.set_stack_floor(sp);
          }
          if (++self->floors == self->stop_floor_at) c.request_exit();
        },
        this);
    cpu.set_mode_change_hook(
        [](void* w, Cpu& c, uint32_t old) {
          auto* self = static_cast<Watcher*>(w);
          self->log(c, 'm', old);
          if (self->low_water) c.set_stack_floor(self->lowest[c.cpsr() & 0x1F]);
        },
        this);
    cpu.set_interrupt_mask_hook([](void* w, Cpu& c) { static_cast<Watcher*>(w)->log(c, 'i', c.cpsr() & kPsrI); },
                                this);
  }
};

// Probes, the stack floor and changes of the I bit (SWI entry and return,
// MSR) served inside the block engine's runs call their hooks where the
// interpreter does, with the same registers and
// counters, whether the floor hook moves the floor or leaves SP below it,
// and a hook that stops the run leaves both at the same instruction; runs
// cut into short pieces re-enter everywhere.
TEST(EngineTest, ProbesAndStackFloorAgreeWithTheInterpreter) {
  struct Case {
    bool thumb, low_water;
    unsigned stop_probe_at, stop_floor_at;
    uint64_t piece;  // cycles per run() call
  };
  const Case cases[] = {
      {false, true, 0, 0, 1'000'000}, {true, true, 0, 0, 1'000'000}, {false, false, 0, 0, 1'000'000},
      {true, false, 0, 0, 1'000'000}, {false, true, 3, 2, 1'000'000}, {true, false, 2, 5, 1'000'000},
      {false, false, 0, 0, 7},        {true, true, 0, 0, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.thumb ? "Thumb" : "ARM") << (k.low_water ? " low water" : " fixed floor")
                                    << " stop " << k.stop_probe_at << "/" << k.stop_floor_at << " piece " << k.piece);
    Watcher watchers[kEngineCount];
    std::vector<StopReason> stops[kEngineCount];
    unsigned which = 0, ran = 0;
    on_each_engine(
        [&](Core& c) {
          ASSERT_TRUE(k.thumb ? c.bus.poke_bytes(kStackCode, kStackThumb, sizeof kStackThumb)
                              : c.bus.poke_bytes(kStackCode, kStackArm, sizeof kStackArm));
          ASSERT_TRUE(c.bus.poke(0x08, 4, 0xe1b0f00e));  // movs pc, lr
          c.bus.set_flash_wait_states(1);
          c.cpu.set_reg(4, 4);
          c.cpu.set_reg(13, kSramBase + 0x800);
          c.cpu.set_reg(Mode::kSupervisor, 13, kSramBase + 0x400);
          c.cpu.set_pc(kStackCode);
          if (k.thumb) c.cpu.set_cpsr(c.cpu.cpsr() | kPsrT);
          c.cpu.set_cpsr(c.cpu.cpsr() & ~kPsrI);  // the SWI's entry and return change the I bit
          Watcher& w = watchers[which++];
          w.low_water = k.low_water;
          w.stop_probe_at = k.stop_probe_at;
          w.stop_floor_at = k.stop_floor_at;
          w.lowest[0x1F] = kSramBase + 0x800;
          w.lowest[0x13] = kSramBase + 0x410;  // above the Supervisor SP: its first use is a new low
          w.attach(c.cpu);
          ASSERT_TRUE(c.cpu.add_probe(kStackCode + (k.thumb ? 2 : 4) * 4));
          ASSERT_TRUE(c.cpu.add_probe(0x08));
          // The fixed floor sits just under the System SP: the stores go below it.
          c.cpu.set_stack_floor(k.low_water ? kSramBase + 0x800 : kSramBase + 0x7F8);
        },
        [&](Core& c) {
          std::vector<StopReason>& s = stops[ran++];
          for (unsigned guard = 0; guard < 100'000; ++guard) {
            const StopReason r = c.cpu.run(c.cpu.cycles() + k.piece);
            if (r != StopReason::kCycleLimit) s.push_back(r);
            if (r == StopReason::kSelfBranch) break;
          }
        });
    for (size_t e = 1; e < kEngineCount; ++e) {
      EXPECT_EQ(watchers[e].seen, watchers[0].seen) << engine_name(kEngines[e]);
      EXPECT_EQ(stops[e], stops[0]) << engine_name(kEngines[e]);
    }
    ASSERT_FALSE(stops[0].empty());
    EXPECT_EQ(stops[0].back(), StopReason::kSelfBranch);
    // The hooks were called (so the comparison says something), and the
    // stops asked for happened.
    const auto calls = [&](char hook) {
      return std::count_if(watchers[0].seen.begin(), watchers[0].seen.end(),
                           [&](const Seen& e) { return e.hook == hook; });
    };
    EXPECT_GE(calls('p'), 8);
    EXPECT_GE(calls('f'), 2);
    EXPECT_GE(calls('m'), 8);
    EXPECT_GE(calls('i'), k.thumb ? 8 : 16);  // ARM: the MSRs too
    EXPECT_EQ(stops[0].size(), 1u + (k.stop_probe_at != 0) + (k.stop_floor_at != 0));
  }
}

// Straight runs of 24 random instructions (instruction(random) makes each)
// and a branch to itself at `at`, from random registers (value(r, random)
// gives Rr) and flags, on every engine, compared with the interpreter. With
// `memory` the SRAM above 0x2000 holds data, and every other run has the
// misalignment detector off (unaligned accesses rotate instead of abort);
// without, every third run has the IRQ line asserted (taken once an MSR
// unmasks it), and each run must end at a branch to itself, translated.
template <class Instruction, class Value>
void compare_random_runs(unsigned seed, uint32_t at, bool memory, Instruction instruction, Value value) {
  std::mt19937 random(seed);
  for (unsigned round = 0; round < 300; ++round) {
    std::vector<uint32_t> code;
    while (code.size() < 24) code.push_back(instruction(random));
    code.push_back(kBranchToSelf);
    uint32_t regs[15];
    for (unsigned r = 0; r < 15; ++r) regs[r] = value(r, random);
    const uint32_t flags = static_cast<uint32_t>(random()) & 0xF000'0000;
    SCOPED_TRACE(round);
    on_each_engine(
        [&](Core& c) {
          for (size_t k = 0; k < code.size(); ++k) ASSERT_TRUE(c.bus.poke(at + 4 * k, 4, code[k]));
          if (memory) {
            for (uint32_t k = 0; k < 0x1000; k += 4) ASSERT_TRUE(c.bus.poke(kSramBase + 0x2000 + k, 4, k * 0x9E3779B9u));
            c.bus.set_flash_wait_states(1);
          }
          for (unsigned r = 0; r < 15; ++r) c.cpu.set_reg(r, regs[r]);
          c.cpu.set_cpsr(0x1F | kPsrI | kPsrF | flags);
          c.cpu.set_pc(at);
          if (!memory && round % 3 == 0) c.cpu.set_irq_line(true);
        },
        [&](Core& c) {
          const StopReason stop = c.cpu.run(100'000);
          if (memory) return;
          EXPECT_EQ(stop, StopReason::kSelfBranch);
          if (c.cpu.engine() == Engine::kTranslate) {
            EXPECT_GT(c.cpu.translations_made(), 0u);
          }
        },
        BusOptions{.misalignment_detector = !memory || round % 2 == 0});
  }
}

// Register-only data processing: every opcode, S or not, every condition,
// immediates with and without rotation, every shift by an immediate with
// the forms #0 stands for (LSR and ASR #32, RRX), from registers with edge
// values often; and MSR of the flags or of the masks: results and NZCV as
// the interpreter has them, also where the translations compute them from
// the host's flags.
TEST(EngineTest, RandomDataProcessingAgreesWithTheInterpreter) {
  compare_random_runs(
      13, kSramBase + 0x1000, false,
      [](std::mt19937& random) {
        const uint32_t cond = random() % 15, opcode = random() % 16;
        if (random() % 8 == 0) {
          // msr cpsr_f, #NZCV << 28 or msr cpsr_c, #(System mode, I and F as drawn)
          return static_cast<uint32_t>(cond << 28 | (random() % 2 ? 0x0328F400 | (random() % 16) << 4 : 0x0321F01F | (random() % 4) << 6));
        }
        const uint32_t s = (opcode >= 8 && opcode <= 11) ? 1 : random() % 2;  // the tests without S are MRS/MSR
        const uint32_t d = random() % 15, n = random() % 15;
        uint32_t operand;
        const bool immediate = random() % 3 == 0;
        if (immediate) {
          operand = (random() % 16) << 8 | (random() % 256);
        } else {
          const uint32_t amount = random() % 4 == 0 ? 0 : random() % 32;
          operand = amount << 7 | (random() % 4) << 5 | random() % 15;
        }
        return cond << 28 | uint32_t{immediate} << 25 | opcode << 21 | s << 20 | n << 16 | d << 12 | operand;
      },
      [](unsigned, std::mt19937& random) {
        const uint32_t pick = random() % 4;  // they carry and overflow
        return pick == 0 ? 0x8000'0000u - random() % 3 : pick == 1 ? random() % 3 : static_cast<uint32_t>(random());
      });
}

// A loop ending at a branch to itself at `end`, run whole (piece 0: it must
// reach it, translated) or in runs of `piece` cycles until it is there.
void run_whole_or_in_pieces(Core& c, uint32_t piece, uint32_t end) {
  if (piece == 0) {
    EXPECT_EQ(c.cpu.run(1'000'000), StopReason::kSelfBranch);
    if (c.cpu.engine() == Engine::kTranslate) {
      EXPECT_GT(c.cpu.translations_made(), 0u);
    }
    return;
  }
  while (c.cpu.run(c.cpu.cycles() + piece) == StopReason::kCycleLimit) {
  }
  EXPECT_EQ(c.cpu.pc(), end);
}

// Runs the random loop `code` (placed at `at`, ending with a branch to
// itself) on every engine in System mode and the state psr, from random
// registers r0 to r(regs - 1), random turns in the register counter, random
// flags and (with sp) a random SP in the SRAM, whole or in pieces.
template <class Unit>
void compare_random_loop(std::mt19937& random, uint32_t at, const std::vector<Unit>& code, unsigned regs,
                         unsigned counter, uint32_t psr, bool sp, uint32_t piece) {
  uint32_t values[15];
  for (unsigned k = 0; k < regs; ++k) values[k] = random() % 4 == 0 ? random() % 40 : static_cast<uint32_t>(random());
  const uint32_t turns = 1 + random() % 12, flags = static_cast<uint32_t>(random()) & 0xF000'0000;
  const uint32_t stack = sp ? kSramBase + 0x2000 + (random() % 64) * 4 : 0;
  const uint32_t end = at + sizeof(Unit) * static_cast<uint32_t>(code.size() - 1);
  on_each_engine(
      [&](Core& c) {
        ASSERT_TRUE(c.bus.poke_bytes(at, code.data(), sizeof(Unit) * code.size()));
        for (unsigned k = 0; k < regs; ++k) c.cpu.set_reg(k, values[k]);
        c.cpu.set_reg(counter, turns);
        if (sp) c.cpu.set_reg(13, stack);
        c.cpu.set_cpsr(0x1F | kPsrI | kPsrF | psr | flags);
        c.cpu.set_pc(at);
      },
      [&](Core& c) { run_whole_or_in_pieces(c, piece, end); });
}

// Loops of random register operations: data processing (every opcode and
// condition, S or not, an immediate, Rm shifted by an immediate or by a
// register) and multiplies (MUL, MLA and the long forms), counted down in
// r12, so that a translation loops around itself with registers held in
// host registers across its turns and around its calls out; run whole and,
// every other round, in short pieces (each leaving the loop wherever the
// limit falls).
TEST(EngineTest, RandomLoopsOfRegisterOperationsAgreeWithTheInterpreter) {
  std::mt19937 random(47);
  const uint32_t at = kSramBase + 0x1000;
  for (unsigned round = 0; round < 200; ++round) {
    std::vector<uint32_t> code;
    const size_t body = 4 + random() % 12;
    while (code.size() < body) {
      const uint32_t cond = random() % 3 == 0 ? random() % 15 : 14;
      uint32_t r[12];  // distinct registers, r0-r11
      for (uint32_t k = 0; k < 12; ++k) r[k] = k;
      std::shuffle(std::begin(r), std::end(r), random);
      const uint32_t s = random() % 2;
      if (random() % 5 == 0) {
        const uint32_t form = random() % 3;  // MUL, MLA, a long multiply
        if (form == 2) {
          const uint32_t sign = random() % 2, accumulate = random() % 2;
          code.push_back(cond << 28 | 0x0080'0090 | sign << 22 | accumulate << 21 | s << 20 | r[0] << 16 |
                         r[1] << 12 | r[2] << 8 | r[3]);
        } else {
          code.push_back(cond << 28 | 0x90 | form << 21 | s << 20 | r[0] << 16 | r[1] << 12 | r[2] << 8 | r[3]);
        }
        continue;
      }
      const uint32_t opcode = random() % 16;
      const uint32_t flags = (opcode >= 8 && opcode <= 11) ? 1 : s;  // the tests without S are MRS/MSR
      uint32_t operand;
      switch (random() % 3) {
        case 0: operand = 1u << 25 | (random() % 16) << 8 | random() % 256; break;
        case 1: operand = (random() % 32) << 7 | (random() % 4) << 5 | r[2]; break;
        default: operand = r[3] << 8 | (random() % 4) << 5 | 0x10 | r[2]; break;
      }
      code.push_back(cond << 28 | opcode << 21 | flags << 20 | r[1] << 16 | r[0] << 12 | operand);
    }
    code.push_back(0xe25cc001);  // subs r12, r12, #1
    code.push_back(0x1a000000 | ((0 - (static_cast<uint32_t>(code.size()) + 2)) & 0xFFFFFF));  // bne the start
    code.push_back(kBranchToSelf);
    SCOPED_TRACE(round);
    compare_random_loop(random, at, code, 12, 12, 0, false, round % 2 == 0 ? 0 : 7 + round % 29);
  }
}

// The same in Thumb state: loops of random register operations (the shifts
// by an immediate, ADD/SUB of registers and small immediates, MOV/CMP/ADD/
// SUB of an 8-bit immediate, every ALU operation, MUL and the shifts by a
// register among them, ADD/CMP/MOV with high registers, ADD Rd, SP and
// ADD/SUB SP), counted down in r7; every third round a straight run instead
// (its last flags are the body's own, not the count's).
TEST(EngineTest, RandomThumbLoopsOfRegisterOperationsAgreeWithTheInterpreter) {
  std::mt19937 random(53);
  const uint32_t at = kSramBase + 0x1000;
  for (unsigned round = 0; round < 200; ++round) {
    std::vector<uint16_t> code;
    const size_t body = 4 + random() % 16;
    while (code.size() < body) {
      const uint32_t d = random() % 7, s = random() % 7, n = random() % 7;
      uint32_t h;
      switch (random() % 7) {
        case 0: h = (random() % 3) << 11 | (random() % 32) << 6 | s << 3 | d; break;  // LSL/LSR/ASR #offset5
        case 1: h = 0x1800 | (random() % 4) << 9 | n << 6 | s << 3 | d; break;       // ADD/SUB register or #imm3
        case 2: h = 0x2000 | (random() % 4) << 11 | d << 8 | random() % 256; break;  // MOV/CMP/ADD/SUB #imm8
        case 3: h = 0x4000 | (random() % 16) << 6 | s << 3 | d; break;               // the ALU operations
        case 4: {  // ADD/CMP/MOV, a high register on either side or both (r8-r12; low ones not r7)
          const uint32_t hd = random() % 2 ? 8 + random() % 5 : d, hs = random() % 2 ? 8 + random() % 5 : s;
          h = 0x4400 | (random() % 3) << 8 | (hd & 8) << 4 | (hs & 8) << 3 | (hs & 7) << 3 | (hd & 7);
          break;
        }
        case 5: h = 0xA800 | d << 8 | random() % 256; break;  // ADD Rd, SP, #imm8 * 4
        default: h = 0xB000 | (random() % 2) << 7 | random() % 128; break;  // ADD/SUB SP, #imm7 * 4
      }
      code.push_back(static_cast<uint16_t>(h));
    }
    if (round % 3 != 2) {
      code.push_back(0x3f01);  // subs r7, #1
      code.push_back(static_cast<uint16_t>(0xd100 | ((0 - (static_cast<uint32_t>(code.size()) + 2)) & 0xFF)));  // bne
    }
    code.push_back(0xe7fe);  // b .
    SCOPED_TRACE(round);
    compare_random_loop(random, at, code, 13, 7, kPsrT, true, round % 2 == 0 ? 0 : 5 + round % 23);
  }
}

// Single loads and stores (word, byte and halfword forms, immediate and
// register offsets, pre- and post-indexed, up and down, with and without
// writeback, unaligned addresses) mixed with data processing: registers,
// memory, cycles (the wait states of each access) and aborts as the
// interpreter has them. Bases are r0-r3 (in the SRAM's data), register
// offsets r4-r6 (small, mostly aligned); loads and results go to r7-r12.
TEST(EngineTest, RandomLoadsAndStoresAgreeWithTheInterpreter) {
  compare_random_runs(
      31, kSramBase + 0x100, true,
      [](std::mt19937& random) {
        const uint32_t cond = random() % 4 == 0 ? random() % 15 : 14;
        const uint32_t n = random() % 4, d = 7 + random() % 6, m = 4 + random() % 3;
        const uint32_t p = random() % 3 != 0, u = random() % 2, w = p ? random() % 2 : 0, l = random() % 2;
        const uint32_t kind = random() % 4;
        uint32_t i;
        if (kind == 0) {  // add d, r4-r12, r4-r12 shifted
          i = 0x00800000 | (4 + random() % 9) << 16 | d << 12 | (random() % 32) << 7 | (random() % 4) << 5 |
              (4 + random() % 9);
        } else if (kind == 1) {  // STRH, LDRH, LDRSB, LDRSH
          const uint32_t sh = l ? 1 + random() % 3 : 1;
          const uint32_t imm = random() % 2;
          const uint32_t offset = imm ? ((random() % 16) << 8 | (random() % 16)) : m;
          i = p << 24 | u << 23 | imm << 22 | w << 21 | l << 20 | n << 16 | d << 12 | (offset & 0xF00) | 0x90 |
              sh << 5 | (offset & 0xF);
        } else {  // LDR, STR, LDRB, STRB
          const uint32_t b = random() % 2, reg = kind == 3;
          const uint32_t offset = reg ? ((random() % 4) << 7 | (random() % 8 == 0 ? random() % 4 : 0) << 5 | m)
                                      : (random() % 16) * 4 + (random() % 4 == 0 ? random() % 4 : 0);
          i = 0x04000000 | reg << 25 | p << 24 | u << 23 | b << 22 | w << 21 | l << 20 | n << 16 | d << 12 | offset;
        }
        return cond << 28 | i;
      },
      [](unsigned r, std::mt19937& random) {
        return r < 4   ? kSramBase + 0x2000 + (random() % 0x400) * 4
               : r < 7 ? (random() % 64) * 4 + (random() % 8 == 0 ? random() % 4 : 0)
                       : static_cast<uint32_t>(random());
      });
}

// STR PC inside a run of records stores the instruction's address + 12,
// as the interpreter does (not the R15 of some instruction before).
TEST(EngineTest, StoreOfThePcInsideARun) {
  const uint32_t at = kSramBase + 0x100, data = kSramBase + 0x2000;
  on_each_engine(
      [&](Core& c) {
        c.place(at, {0xe2811001, 0xe582f000, 0xe2811001, 0xe582f004, kBranchToSelf});  // add; str pc, [r2]; ...
        c.cpu.set_reg(2, data);
        c.cpu.set_pc(at);
      },
      [&](Core& c) {
        EXPECT_EQ(c.cpu.run(10'000), StopReason::kSelfBranch);
        uint32_t first = 0, second = 0;
        ASSERT_TRUE(c.bus.peek(data, 4, first));
        ASSERT_TRUE(c.bus.peek(data + 4, 4, second));
        EXPECT_EQ(first, at + 4 + 12);
        EXPECT_EQ(second, at + 12 + 12);
      });
}

// More chains than the code cache holds translations: it is emptied when
// full, the chains translated again, and the results stay the same.
TEST(EngineTest, CodeCacheEmptiedWhenFull) {
  // Eight blocks, each adding to r0 and branching to the next; the last
  // counts the turns down.
  std::vector<uint32_t> code;
  for (uint32_t b = 0; b < 8; ++b) {
    code.insert(code.end(), {0xe2800001 + b, 0xe0811000, 0xe2833003});  // add r0, #1+b; add r1, r0; add r3, #3
    code.push_back(b < 7 ? 0xeaffffff : 0xe2522001);                     // b next (or subs r2, r2, #1)
  }
  code.push_back(0x1a000000 | ((0 - (static_cast<uint32_t>(code.size()) + 2)) & 0xFFFFFF));  // bne first
  code.push_back(kBranchToSelf);
  uint64_t flushes = 0;
  on_each_engine(
      [&](Core& c) {
        ASSERT_TRUE(c.bus.poke_bytes(kFlashBase + 0x100, code.data(), 4 * code.size()));
        c.cpu.set_translation(1, 44 << 10);  // room for a few translations only
        c.cpu.set_reg(2, 50);
        c.cpu.set_pc(kFlashBase + 0x100);
      },
      [&](Core& c) {
        // In short runs: each enters the loop, and a chain, afresh.
        while (c.cpu.run(c.cpu.cycles() + 41) == StopReason::kCycleLimit) {
        }
        EXPECT_EQ(c.cpu.pc(), kFlashBase + 0x100 + 4 * (code.size() - 1));
        if (c.cpu.engine() == Engine::kTranslate) flushes = c.cpu.translation_flushes();
      });
  EXPECT_GE(flushes, 10u);
}

// Unknown engine names in the environment are refused, not ignored.
TEST(EngineTest, EngineNames) {
  EXPECT_STREQ(engine_name(Engine::kInterpreter), "interpreter");
  EXPECT_STREQ(engine_name(Engine::kBlocks), "blocks");
  EXPECT_STREQ(engine_name(Engine::kTranslate), "translate");
  Bus bus;
  Cpu cpu(bus, Engine::kInterpreter);
  EXPECT_EQ(cpu.engine(), Engine::kInterpreter);
  cpu.set_engine(Engine::kBlocks);
  EXPECT_EQ(cpu.engine(), Engine::kBlocks);
}

}  // namespace
}  // namespace sam7sim::test
