// The observation hooks tools build on: memory watches, probes, the
// instruction hook, the stack floor and mode changes. Each must see exactly
// what the program did and leave its timing alone.
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

class ObserveTest : public CoreFixture {
 protected:
  struct Seen {
    uint32_t addr, value;
    unsigned size;
    bool write;
    uint64_t instructions;  // executed before the access's instruction completed
  };

  unsigned watch(uint32_t addr, uint32_t len, uint8_t kinds) {
    return bus_.add_watch(
        addr, len, kinds,
        [](void* self, const Bus::MemoryAccess& a) {
          auto* t = static_cast<ObserveTest*>(self);
          t->seen_.push_back({a.addr, a.value, a.size, a.write, t->cpu_.instructions()});
          if (t->stop_on_watch_) t->cpu_.request_exit(StopReason::kWatchpoint);
        },
        this);
  }

  // The same code run without any hook: its cycle count.
  uint64_t plain_cycles(std::initializer_list<uint32_t> code) {
    Bus bus(BusOptions{false});
    Cpu cpu(bus);
    cpu.set_self_branch_hook([](void*, Cpu&, uint32_t) { return true; }, nullptr);
    uint32_t a = kCode;
    for (uint32_t w : code) bus.poke(a, 4, w), a += 4;
    bus.poke(a, 4, kBranchToSelfArm);
    for (uint32_t v = 0; v < 0x20; v += 4) bus.poke(v, 4, word(v));  // the same vectors
    cpu.set_pc(kCode);
    cpu.set_cpsr(cpu_.cpsr());
    for (unsigned n = 0; n < 15; ++n) cpu.set_reg(n, cpu_.reg(n));
    EXPECT_EQ(cpu.run(1'000'000), StopReason::kSelfBranch);
    return cpu.cycles();
  }

  std::vector<Seen> seen_;
  bool stop_on_watch_ = false;
};

const std::initializer_list<uint32_t> kStoresAndLoads = {
    0xe5810000,  // str r0, [r1]          the watched word
    0xe5c20000,  // strb r0, [r2]         its byte through the mirror
    0xe5913000,  // ldr r3, [r1]
    0xe5814004,  // str r4, [r1, #4]      the next word: not watched
    0xe1d140b0,  // ldrh r4, [r1]
};

// A watch sees every access to its cells, through any alias, with the value
// as made; an access beside it is not seen; the kinds filter.
TEST_F(ObserveTest, WatchSeesAccessesToItsCellsThroughEveryAlias) {
  struct Case {
    uint8_t kinds;
    std::vector<bool> writes;  // the accesses seen, in order
  } cases[] = {
      {Bus::kWatchWrite, {true, true}},
      {Bus::kWatchRead, {false, false}},
      {Bus::kWatchAccess, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.kinds});
    seen_.clear();
    cpu_.reset();
    bus_.clear_watches();
    ASSERT_NE(watch(kData, 4, c.kinds), 0u);
    cpu_.set_reg(0, 0x11223344);
    cpu_.set_reg(1, kData);
    cpu_.set_reg(2, kData + kSramSize);  // the same cell, one mirror up
    cpu_.set_reg(4, 0x55);
    load_arm(kStoresAndLoads);
    cpu_.set_cpsr(0x1F);
    run_to_stop();
    ASSERT_EQ(seen_.size(), c.writes.size());
    for (size_t i = 0; i < seen_.size(); ++i) EXPECT_EQ(seen_[i].write, c.writes[i]) << i;
    if (c.kinds == Bus::kWatchAccess) {
      EXPECT_EQ(seen_[1].addr, kData + kSramSize);
      EXPECT_EQ(seen_[1].value, 0x44u);
      EXPECT_EQ(seen_[1].size, 1u);
      EXPECT_EQ(seen_[2].value, 0x11223344u) << "the byte store wrote the same 0x44";
      EXPECT_EQ(seen_[3].size, 2u);
    }
  }
}

// A hook that stops ends the run after the instruction that made the access;
// timing with watches set is the timing without.
TEST_F(ObserveTest, WatchStopsAfterTheAccessAndKeepsTheCycles) {
  cpu_.set_reg(1, kData);
  cpu_.set_reg(2, kData + kSramSize);
  cpu_.set_cpsr(0x1F);
  const uint64_t expected = plain_cycles(kStoresAndLoads);
  watch(kData, 4, Bus::kWatchRead);
  stop_on_watch_ = true;
  load_arm(kStoresAndLoads);
  EXPECT_EQ(cpu_.run(1'000'000), StopReason::kWatchpoint);
  EXPECT_EQ(cpu_.instructions(), 3u) << "stopped after the ldr";
  EXPECT_EQ(cpu_.pc(), kCode + 12);
  stop_on_watch_ = false;
  run_to_stop();
  EXPECT_EQ(cpu_.cycles(), expected);
  EXPECT_TRUE(bus_.remove_watch(1));
  EXPECT_FALSE(bus_.remove_watch(1));
  EXPECT_EQ(bus_.add_watch(kData, 0, Bus::kWatchRead, [](void*, const Bus::MemoryAccess&) {}, nullptr), 0u);
  EXPECT_EQ(bus_.add_watch(0xFFFF'FFF0, 0x20, Bus::kWatchRead, [](void*, const Bus::MemoryAccess&) {}, nullptr),
            0u);
}

// The instruction hook sees each instruction once, before it runs, in order;
// a probe only its own address, at every pass; the stack floor hook each SP
// below the floor; the mode change hook an exception entry and its return.
// None of it changes the cycle count.
// The probe, stack floor and mode change hooks, with the instruction hook
// (the observed loop on either engine) or without it (the block engine
// serves probes and the floor in its runs): the same calls either way.
class HooksTest : public ObserveTest, public testing::WithParamInterface<bool> {};

TEST_P(HooksTest, ProbeStackFloorAndModeHooks) {
  const bool instruction_hook = GetParam();
  const std::initializer_list<uint32_t> code = {
      0xe3a00003,  // mov r0, #3
      0xe92d4000,  // loop: push {lr}
      0xe8bd4000,  //       pop {lr}
      0xe2500001,  //       subs r0, r0, #1
      0x1afffffb,  //       bne loop
      0xef000000,  // swi 0             (vector 8: movs pc, lr)
      0xe3a01001,  // mov r1, #1
  };
  set_word(0x08, 0xe1b0f00e);  // movs pc, lr
  cpu_.set_cpsr(0x1F);
  cpu_.set_reg(13, kData + 0x100);
  const uint64_t expected = plain_cycles(code);

  struct Log {
    std::vector<uint32_t> pcs, probes, sps, modes;
    uint64_t cycles_at_probe = 0;
  } log;
  if (instruction_hook) {
    cpu_.set_instruction_hook([](void* l, Cpu&, uint32_t pc) { static_cast<Log*>(l)->pcs.push_back(pc); }, &log);
  }
  cpu_.set_probe_hook(
      [](void* l, Cpu& c, uint32_t pc) {
        static_cast<Log*>(l)->probes.push_back(pc);
        EXPECT_EQ(c.pc(), pc);
      },
      &log);
  cpu_.set_stack_floor_hook(
      [](void* l, Cpu& c, uint32_t sp) {
        static_cast<Log*>(l)->sps.push_back(sp);
        c.set_stack_floor(sp);  // a low-water mark
      },
      &log);
  cpu_.set_mode_change_hook(
      [](void* l, Cpu& c, uint32_t old) {
        static_cast<Log*>(l)->modes.push_back((old & 0x1F) << 8 | (c.cpsr() & 0x1F));
      },
      &log);
  ASSERT_TRUE(cpu_.add_probe(kCode + 4));
  cpu_.set_stack_floor(kData + 0x100);
  load_arm(code);
  run_to_stop();

  if (instruction_hook) {
    ASSERT_EQ(log.pcs.size(), cpu_.instructions());
    EXPECT_EQ(log.pcs[0], kCode);
    EXPECT_EQ(log.pcs[1], kCode + 4);
  }
  EXPECT_EQ(log.probes, (std::vector<uint32_t>{kCode + 4, kCode + 4, kCode + 4}));
  // Only the first push goes below the mark; then the Supervisor SP (0) of
  // the SWI: the floor is the current mode's.
  EXPECT_EQ(log.sps, (std::vector<uint32_t>{kData + 0xFC, 0}));
  EXPECT_EQ(log.modes, (std::vector<uint32_t>{0x1F13, 0x131F}));
  EXPECT_EQ(cpu_.reg(1), 1u);
  EXPECT_EQ(cpu_.cycles(), expected);
}

INSTANTIATE_TEST_SUITE_P(ObserveTest, HooksTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithInstructionHook" : "WithoutInstructionHook";
                         });

}  // namespace
}  // namespace sam7sim::test
