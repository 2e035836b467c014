// Thumb state: the ALU, load/store and stack formats, PC-relative values,
// branches including the two-halfword BL, and the state changes (only BX
// changes state).
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

constexpr uint32_t N = 8, Z = 4, C = 2, V = 1;

class ThumbTest : public CoreFixture {
 protected:
  static constexpr uint32_t kSp = kData - 4;

  void SetUp() override {
    set_word(kData, 0x8833'A211);
    set_word(kData + 4, 0x0000'00C0);
    ASSERT_TRUE(cpu_.set_cpsr(0x1F));
  }
  void execute(uint16_t instr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t flags_in) {
    load_thumb({instr});
    cpu_.set_reg(0, r0);
    cpu_.set_reg(1, r1);
    cpu_.set_reg(2, r2);
    cpu_.set_reg(8, 0x100);
    cpu_.set_reg(13, kSp);
    ASSERT_TRUE(cpu_.set_cpsr((flags_in << 28) | 0x3F));
    cpu_.step();
    ASSERT_EQ(cpu_.pc(), kCode + 2);
    ASSERT_TRUE(cpu_.thumb());
  }
};

TEST_F(ThumbTest, ArithmeticAndLogicFormats) {
  struct Case {
    const char* what;
    uint16_t instr;
    uint32_t r0, r1, r2, flags_in;
    unsigned reg;  // where the result goes
    uint32_t result, flags_out;
  };
  const Case cases[] = {
      {"lsls #4", 0x0108, 0, 0x1000'000F, 0, 0, 0, 0xF0, C},
      {"lsrs #32 (encoded 0)", 0x0808, 0, 0x8000'0000, 0, 0, 0, 0, Z | C},
      {"asrs #1", 0x1048, 0, 0x8000'0001, 0, 0, 0, 0xC000'0000, N | C},
      {"adds register", 0x1888, 0, 0x7FFF'FFFF, 1, 0, 0, 0x8000'0000, N | V},
      {"subs #imm3", 0x1ec8, 0, 3, 0, 0, 0, 0, Z | C},
      {"movs #imm8 keeps C and V", 0x20c8, 0, 0, 0, N | C | V, 0, 200, C | V},
      {"cmp #imm8", 0x2905, 7, 3, 0, 0, 0, 7, N},
      {"adds #imm8", 0x31ff, 0, 1, 0, 0, 1, 0x100, 0},
      {"subs #imm8", 0x3901, 0, 1, 0, 0, 1, 0, Z | C},
      {"ands keeps C", 0x4008, 0xF0, 0x3C, 0, C, 0, 0x30, C},
      {"eors", 0x4048, 0xFF, 0xFF, 0, 0, 0, 0, Z},
      {"lsls by register 32", 0x4090, 1, 0, 32, 0, 0, 0, Z | C},
      {"lsrs by register 33", 0x40d0, 0x8000'0000, 0, 33, C, 0, 0, Z},
      {"asrs by register 40", 0x4110, 0x8000'0000, 0, 40, 0, 0, 0xFFFF'FFFF, N | C},
      {"rors by register", 0x41d0, 0xF, 0, 4, 0, 0, 0xF000'0000, N | C},
      {"adcs", 0x4148, 1, 1, 0, C, 0, 3, 0},
      {"sbcs without carry", 0x4188, 5, 3, 0, 0, 0, 1, C},
      {"tst", 0x4208, 0xF0, 0x0F, 0, 0, 0, 0xF0, Z},
      {"negs", 0x4248, 0, 1, 0, 0, 0, 0xFFFF'FFFF, N},
      {"cmp register", 0x4288, 0x8000'0000, 1, 0, 0, 0, 0x8000'0000, C | V},
      {"cmn register", 0x42c8, 0xFFFF'FFFF, 1, 0, 0, 0, 0xFFFF'FFFF, Z | C},
      {"orrs", 0x4308, 0x8000'0000, 0, 0, 0, 0, 0x8000'0000, N},
      {"muls keeps C and V", 0x4348, 6, 7, 0, C | V, 0, 42, C | V},
      {"bics", 0x4388, 0xFF, 0x0F, 0, 0, 0, 0xF0, 0},
      {"mvns", 0x43c8, 0, 0xFFFF'FFFF, 0, 0, 0, 0, Z},
      {"add high register, no flags", 0x4440, 1, 0, 0, N, 0, 0x101, N},
      {"cmp high register", 0x4540, 0x100, 0, 0, 0, 0, 0x100, Z | C},
      {"mov to high register", 0x4680, 0x55, 0, 0, 0, 8, 0x55, 0},
      {"add r0, sp, #8", 0xa802, 0, 0, 0, 0, 0, kSp + 8, 0},
      {"add sp, #16", 0xb004, 0, 0, 0, 0, 13, kSp + 16, 0},
      {"sub sp, #16", 0xb084, 0, 0, 0, 0, 13, kSp - 16, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    execute(k.instr, k.r0, k.r1, k.r2, k.flags_in);
    EXPECT_EQ(cpu_.reg(k.reg), k.result);
    EXPECT_EQ(nzcv(), k.flags_out);
  }
}

TEST_F(ThumbTest, LoadAndStoreFormats) {
  constexpr uint32_t kValue = 0x1234'5678;
  struct Case {
    const char* what;
    uint16_t instr;
    uint32_t r2;  // register offset
    uint32_t r0, word0, word1;
  };
  const Case cases[] = {
      {"str [Rb, Ro]", 0x5088, 4, kValue, 0x8833'A211, kValue},
      {"strh [Rb, Ro]", 0x5288, 2, kValue, 0x5678'A211, 0xC0},
      {"strb [Rb, Ro]", 0x5488, 1, kValue, 0x8833'7811, 0xC0},
      {"ldrsb [Rb, Ro]", 0x5688, 1, 0xFFFF'FFA2, 0x8833'A211, 0xC0},
      {"ldr [Rb, Ro]", 0x5888, 4, 0xC0, 0x8833'A211, 0xC0},
      {"ldrh [Rb, Ro]", 0x5a88, 2, 0x8833, 0x8833'A211, 0xC0},
      {"ldrb [Rb, Ro]", 0x5c88, 3, 0x88, 0x8833'A211, 0xC0},
      {"ldrsh [Rb, Ro]", 0x5e88, 2, 0xFFFF'8833, 0x8833'A211, 0xC0},
      {"str [Rb, #4]", 0x6048, 0, kValue, 0x8833'A211, kValue},
      {"ldr [Rb, #4]", 0x6848, 0, 0xC0, 0x8833'A211, 0xC0},
      {"strb [Rb, #3]", 0x70c8, 0, kValue, 0x7833'A211, 0xC0},
      {"ldrb [Rb, #3]", 0x78c8, 0, 0x88, 0x8833'A211, 0xC0},
      {"strh [Rb, #2]", 0x8048, 0, kValue, 0x5678'A211, 0xC0},
      {"ldrh [Rb, #2]", 0x8848, 0, 0x8833, 0x8833'A211, 0xC0},
      {"str [sp, #8]", 0x9002, 0, kValue, 0x8833'A211, kValue},
      {"ldr [sp, #8]", 0x9802, 0, 0xC0, 0x8833'A211, 0xC0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    execute(k.instr, kValue, kData, k.r2, 0);
    EXPECT_EQ(cpu_.reg(0), k.r0);
    EXPECT_EQ(word(kData), k.word0);
    EXPECT_EQ(word(kData + 4), k.word1);
  }
}

TEST_F(ThumbTest, PcRelativeValuesUseTheWordAlignedPc) {
  set_word(kCode + 8, 0xCAFE);
  load_thumb({0x46c0, 0x4801, 0xa102});  // nop ; ldr r0, [pc, #4] ; add r1, pc, #8
  cpu_.step();
  cpu_.step();  // at kCode + 2: (kCode + 6) & ~3 = kCode + 4, + 4
  EXPECT_EQ(cpu_.reg(0), 0xCAFEu);
  cpu_.step();  // at kCode + 4: kCode + 8 + 8
  EXPECT_EQ(cpu_.reg(1), kCode + 16);
}

TEST_F(ThumbTest, PushPopAndMultipleTransfers) {
  load_thumb({0xb503, 0xbd03});  // push {r0, r1, lr} ; pop {r0, r1, pc}
  const uint32_t back = kCode + 0x40;
  ASSERT_TRUE(bus_.poke(back, 2, kBranchToSelfThumb));
  cpu_.set_reg(0, 0xA0);
  cpu_.set_reg(1, 0xA1);
  cpu_.set_reg(13, kData + 0x20);
  cpu_.set_reg(14, back);  // even: POP {pc} still stays in Thumb state
  cpu_.step();
  EXPECT_EQ(cpu_.reg(13), kData + 0x14);
  EXPECT_EQ(word(kData + 0x14), 0xA0u);
  EXPECT_EQ(word(kData + 0x18), 0xA1u);
  EXPECT_EQ(word(kData + 0x1C), back);
  cpu_.set_reg(0, 0);
  set_word(kData + 0x1C, back + 1);
  EXPECT_EQ(run_to_stop(), back);
  EXPECT_TRUE(cpu_.thumb());
  EXPECT_EQ(cpu_.reg(0), 0xA0u);
  EXPECT_EQ(cpu_.reg(13), kData + 0x20);

  load_thumb({0xc105, 0xc905});  // stmia r1!, {r0, r2} ; ldmia r1!, {r0, r2}
  cpu_.set_reg(0, 0xB0);
  cpu_.set_reg(1, kData);
  cpu_.set_reg(2, 0xB2);
  cpu_.step();
  EXPECT_EQ(word(kData), 0xB0u);
  EXPECT_EQ(word(kData + 4), 0xB2u);
  EXPECT_EQ(cpu_.reg(1), kData + 8);
  set_word(kData + 8, 0xC0);
  set_word(kData + 12, 0xC2);
  cpu_.step();
  EXPECT_EQ(cpu_.reg(0), 0xC0u);
  EXPECT_EQ(cpu_.reg(2), 0xC2u);
  EXPECT_EQ(cpu_.reg(1), kData + 16);
}

TEST_F(ThumbTest, BranchesAndTheTwoHalfBranchWithLink) {
  struct Case {
    const char* what;
    std::initializer_list<uint16_t> code;
    uint32_t flags;
    uint32_t stop;
    uint32_t lr;  // 0: not checked
  };
  const Case cases[] = {
      {"beq taken", {0xd002}, Z, kCode + 8, 0},
      {"bne not taken", {0xd102}, Z, kCode + 2, 0},
      {"b", {0xe002}, 0, kCode + 8, 0},
      {"bl forward", {0xf000, 0xfffe}, 0, kCode + 0x1000, (kCode + 4) | 1},
      {"bl backward", {0x46c0, 0x46c0, 0xf7ff, 0xff7e}, 0, kCode + 4 - 0x100, (kCode + 8) | 1},
  };
  for (uint32_t t : {kCode + 8, kCode + 0x1000, kCode + 4 - 0x100}) ASSERT_TRUE(bus_.poke(t, 2, kBranchToSelfThumb));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_thumb(k.code);
    ASSERT_TRUE(cpu_.set_cpsr((k.flags << 28) | 0x3F));
    cpu_.set_reg(14, 0);
    EXPECT_EQ(run_to_stop(), k.stop);
    if (k.lr != 0) {
      EXPECT_EQ(cpu_.reg(14), k.lr);
    }
  }
  // The halves are two instructions: an interrupt may come between them.
  load_thumb({0xf000, 0xfffe});
  ASSERT_TRUE(cpu_.set_cpsr(0x3F));
  cpu_.step();
  EXPECT_EQ(cpu_.pc(), kCode + 2);
  EXPECT_EQ(cpu_.reg(14), kCode + 4);
  cpu_.set_irq_line(true);
  cpu_.step();
  EXPECT_EQ(cpu_.pc(), 0x18u);
  EXPECT_EQ(cpu_.reg(Mode::kIrq, 14), kCode + 2 + 4);
}

TEST_F(ThumbTest, OnlyBxChangesState) {
  const uint32_t arm_code = kCode + 0x100, thumb_target = kCode + 0x200;
  ASSERT_TRUE(bus_.poke(thumb_target, 2, kBranchToSelfThumb));
  struct Case {
    const char* what;
    uint16_t instr;
    uint32_t r1;
    uint32_t stop;
    bool thumb;
  };
  const Case cases[] = {
      {"bx to an even address goes to ARM", 0x4708, arm_code, arm_code, false},
      {"bx to an odd address stays in Thumb", 0x4708, thumb_target + 1, thumb_target, true},
      {"mov pc stays in Thumb", 0x468f, thumb_target, thumb_target, true},
      {"add pc stays in Thumb", 0x448f, thumb_target - kCode - 4 + 1, thumb_target, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    set_word(arm_code, kBranchToSelfArm);
    load_thumb({k.instr});
    cpu_.set_reg(1, k.r1);
    EXPECT_EQ(run_to_stop(), k.stop);
    EXPECT_EQ(cpu_.thumb(), k.thumb);
  }
  // bx pc at a word-aligned address: ARM at the address + 4; from ARM,
  // bx to an odd address comes back.
  load_thumb({0x4778, 0x46c0});
  set_word(kCode + 4, 0xe12fff12);  // bx r2
  cpu_.set_reg(2, thumb_target + 1);
  cpu_.step();
  EXPECT_FALSE(cpu_.thumb());
  EXPECT_EQ(cpu_.pc(), kCode + 4);
  EXPECT_EQ(run_to_stop(), thumb_target);
  EXPECT_TRUE(cpu_.thumb());
}

}  // namespace
}  // namespace sam7sim::test
