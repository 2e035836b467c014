// Cycle counts of each instruction class, from flash with FWS = 0 and 1 and
// from SRAM: S, N and I cycles, with the wait states of the memory each bus
// cycle hits (flash 1 + FWS, SRAM 1, latch writes 2/3).
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

constexpr uint32_t kFlashCode = kFlashBase + 0x100;
constexpr uint32_t kFlashTarget = kFlashBase + 0x400;
constexpr uint32_t kSramTarget = kCode + 0x400;

class TimingTest : public CoreFixture {
 protected:
  // Cycles of the first instruction of `code` placed at `at`.
  uint32_t cycles_of(std::initializer_list<uint32_t> code, bool thumb, uint32_t at, unsigned fws,
                     uint32_t r2 = 1, uint32_t r3 = kFlashTarget) {
    bus_.set_flash_wait_states(fws);
    EXPECT_TRUE(cpu_.set_cpsr(0x1F | (thumb ? kPsrT : 0)));
    uint32_t a = at;
    for (uint32_t w : code) {
      EXPECT_TRUE(bus_.poke(a, thumb ? 2 : 4, w));
      a += thumb ? 2 : 4;
    }
    cpu_.set_pc(at);
    cpu_.set_reg(1, kData);
    cpu_.set_reg(2, r2);
    cpu_.set_reg(3, r3);
    cpu_.set_reg(4, kFlashBase + 0x800);
    set_word(kData + 8, kFlashTarget);  // the PC that ldm {r2, r3, pc} loads
    set_word(kData, kFlashTarget);      // and ldr pc, [r1]
    return step_cost();
  }
  uint32_t step_cost() {
    const uint64_t before = cpu_.cycles();
    cpu_.step();
    return static_cast<uint32_t>(cpu_.cycles() - before);
  }
};

TEST_F(TimingTest, ArmInstructionClasses) {
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t fws0, fws1, sram;  // from flash with FWS 0, 1; from SRAM (FWS 1)
    uint32_t r2 = 1;
    uint32_t r3 = kFlashTarget;
  };
  const Case cases[] = {
      {"data processing, immediate: 1S", 0xe3a00001, 1, 2, 1},
      {"data processing, register shift: 1S + 1I", 0xe1a00211, 2, 3, 2},
      {"condition fails: 1S", 0x03a00001, 1, 2, 1},
      {"mov pc to flash: 2S + 1N", 0xe1a0f003, 3, 6, 5},
      {"mov pc to SRAM", 0xe1a0f003, 3, 4, 3, 1, kSramTarget},
      {"mrs: 1S", 0xe10f0000, 1, 2, 1},
      {"msr: 1S", 0xe128f000, 1, 2, 1},
      {"ldr from SRAM: 1S + 1N + 1I", 0xe5910000, 3, 4, 3},
      {"ldr pc-relative (from flash when the code is there)", 0xe59f0000, 3, 5, 3},
      {"ldr pc: 2S + 2N + 1I", 0xe591f000, 5, 8, 7},
      {"str to SRAM: 2N", 0xe5810000, 2, 3, 2},
      {"str to flash: the latch write", 0xe5840000, 3, 5, 4},
      {"ldm 3 registers: 3S + 1N + 1I", 0xe891002c, 5, 6, 5},
      {"ldm 2 registers and pc: 3S + 2N + 1I + refill", 0xe891800c, 7, 10, 9},
      {"stm 3 registers: 2S + 2N", 0xe881002c, 4, 5, 4},
      {"swp: 1S + 2N + 1I", 0xe1010092, 4, 5, 4},
      {"b: 2S + 1N", 0xea00000e, 3, 6, 3},
      {"bl", 0xeb00000e, 3, 6, 3},
      {"bx to Thumb in flash: the second halfword comes from the prefetch buffer", 0xe12fff13, 3, 5, 4, 1,
       kFlashTarget | 1},
      {"swi: 2S + 1N to the vector in flash", 0xef000000, 3, 6, 5},
      {"undefined: 2S + 1I + 1N", 0xe7f000f0, 4, 7, 6},
      {"mul, 8-bit multiplier: 1S + 1I", 0xe0000291, 2, 3, 2, 0xFF},
      {"mul, negative 8-bit multiplier", 0xe0000291, 2, 3, 2, 0xFFFF'FF80},
      {"mul, 16-bit multiplier", 0xe0000291, 3, 4, 3, 0x1234},
      {"mul, 32-bit multiplier: 1S + 4I", 0xe0000291, 5, 6, 5, 0x1234'5678},
      {"mla: 1S + (m+1)I", 0xe0203291, 3, 4, 3, 0x12},
      {"umull does not stop on leading ones", 0xe0810392, 6, 7, 6, 0xFFFF'FFFF},
      {"smull stops on leading ones: 1S + (m+1)I", 0xe0c10392, 3, 4, 3, 0xFFFF'FFFF},
      {"umlal, 24-bit multiplier: 1S + (m+2)I", 0xe0a10392, 6, 7, 6, 0x12'3456},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The long multiplies take their multiplier from r3.
    const bool long_multiply = (k.instr & 0x0F80'00F0) == 0x0080'0090;
    const uint32_t r2 = long_multiply ? 1 : k.r2, r3 = long_multiply ? k.r2 : k.r3;
    EXPECT_EQ(cycles_of({k.instr}, false, kFlashCode, 0, r2, r3), k.fws0);
    EXPECT_EQ(cycles_of({k.instr}, false, kFlashCode, 1, r2, r3), k.fws1);
    EXPECT_EQ(cycles_of({k.instr}, false, kCode, 1, r2, r3), k.sram);
  }
}

TEST_F(TimingTest, ThumbFetchesUseTheFlashPrefetchBuffer) {
  // movs r0, #1 four times from a word-aligned flash address, FWS = 1: the
  // second halfword of each word costs 1.
  const std::initializer_list<uint32_t> movs = {0x2001, 0x2001, 0x2001, 0x2001};
  std::vector<uint32_t> costs{cycles_of(movs, true, kFlashCode, 1)};
  for (int i = 1; i < 4; ++i) costs.push_back(step_cost());
  EXPECT_EQ(costs, (std::vector<uint32_t>{2, 1, 2, 1}));
  EXPECT_EQ(cycles_of(movs, true, kFlashCode + 2, 1), 1u);
  EXPECT_EQ(cycles_of(movs, true, kFlashCode, 0), 1u);
  EXPECT_EQ(cycles_of(movs, true, kCode, 1), 1u);  // SRAM

  struct Case {
    const char* what;
    uint16_t instr;
    uint32_t at;
    uint32_t cycles;
  };
  // b .+0x40: own fetch, target (non-sequential) and the next halfword.
  const Case cases[] = {
      {"b from an aligned address to an aligned target", 0xe01e, kFlashCode, 2 + 2 + 1},
      {"b to a target with bit 1 set: the refill starts a new word", 0xe01e, kFlashCode + 2, 1 + 2 + 2},
      {"ldr from SRAM: 1S + 1N + 1I", 0x6808, kFlashCode, 2 + 1 + 1},
      {"bl, first half: 1S", 0xf000, kFlashCode, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(cycles_of({k.instr}, true, k.at, 1), k.cycles);
  }
}

TEST_F(TimingTest, ExceptionEntryCosts) {
  // IRQ between instructions: the discarded fetch, then the vector and the
  // refill, all in flash here.
  for (unsigned fws : {0u, 1u}) {
    SCOPED_TRACE(fws);
    bus_.set_flash_wait_states(fws);
    ASSERT_TRUE(cpu_.set_cpsr(0x1F));
    ASSERT_TRUE(bus_.poke(kFlashCode, 4, 0xe5910000));  // ldr r0, [r1]
    cpu_.set_pc(kFlashCode);
    cpu_.set_irq_line(true);
    EXPECT_EQ(step_cost(), 3 * (1 + fws));
    cpu_.set_irq_line(false);
    EXPECT_EQ(cpu_.pc(), 0x18u);

    // A data abort: the load's fetch, its aborted access and internal cycle,
    // then the vector and the refill.
    ASSERT_TRUE(cpu_.set_cpsr(0x1F));
    cpu_.set_pc(kFlashCode);
    cpu_.set_reg(1, kUndefinedAddress);
    EXPECT_EQ(step_cost(), (1 + fws) + 1 + 1 + 2 * (1 + fws));
    EXPECT_EQ(cpu_.pc(), 0x10u);

    // A prefetch abort: the aborted fetch, then the vector and the refill.
    ASSERT_TRUE(cpu_.set_cpsr(0x1F));
    cpu_.set_pc(kUndefinedAddress);
    EXPECT_EQ(step_cost(), 1 + 2 * (1 + fws));
    EXPECT_EQ(cpu_.pc(), 0x0Cu);
  }
}

}  // namespace
}  // namespace sam7sim::test
