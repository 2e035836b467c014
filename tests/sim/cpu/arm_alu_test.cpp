// ARM data processing, the barrel shifter and the multiplier, run as real
// instructions.
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

class ArmAluTest : public CoreFixture {
 protected:
  // One instruction with r0 (0xDEADBEEF unless given), r1, r2, r3 and the
  // given flags.
  void execute(uint32_t instr, uint32_t r1, uint32_t r2, uint32_t flags_in, uint32_t r3 = 0,
               uint32_t r0 = 0xDEAD'BEEF) {
    load_arm({instr});
    cpu_.set_reg(0, r0);
    cpu_.set_reg(1, r1);
    cpu_.set_reg(2, r2);
    cpu_.set_reg(3, r3);
    // flags_in has N in bit 3 and V in bit 0, so the shift puts them at CPSR bits 31 to 28: Z | C
    // is 6 and becomes 0x6000'0000.
    set_mode(kModeSvc, flags_in << 28);
    cpu_.step();
    // A branch or an exception would leave pc elsewhere. The ASSERT leaves execute() but not the
    // calling test, which goes on to its own checks.
    ASSERT_EQ(cpu_.pc(), kCode + 4);
  }
};

constexpr uint32_t N = 8, Z = 4, C = 2, V = 1;

// r1, r2 and flags_in go in; r0 and flags_out are expected after the step. For the compare
// instructions r0 is the 0xDEAD'BEEF that execute() put there, which shows that no result was
// written.
struct FlagCase {
  const char* what;
  uint32_t instr;
  uint32_t r1, r2, flags_in;
  uint32_t r0, flags_out;
};

TEST_F(ArmAluTest, DataProcessingSetsFlags) {
  // C after a subtraction means no borrow: 3 - 5 gives 0xFFFF'FFFE with C clear, 5 - 5 gives 0
  // with C set. SBC takes off one more when C is clear, so 5 - 3 gives 1. Logical instructions
  // take C from the shifter and leave V alone: 0x8000'0001 lsl #1 is 2 with bit 31 moved into C,
  // and the immediate 0xFF rotated right by 8 is 0xFF00'0000, whose bit 31 sets C.
  const FlagCase cases[] = {
      {"adds wraps to zero", 0xe0910002, 0xFFFF'FFFF, 1, 0, 0, Z | C},
      {"adds overflows", 0xe0910002, 0x7FFF'FFFF, 1, 0, 0x8000'0000, N | V},
      {"subs equal", 0xe0510002, 5, 5, 0, 0, Z | C},
      {"subs borrows", 0xe0510002, 3, 5, C, 0xFFFF'FFFE, N},
      {"subs overflows", 0xe0510002, 0x8000'0000, 1, 0, 0x7FFF'FFFF, C | V},
      {"adcs adds the carry", 0xe0b10002, 1, 1, C, 3, 0},
      {"adcs carries out", 0xe0b10002, 0xFFFF'FFFF, 0, C, 0, Z | C},
      {"sbcs without carry subtracts one more", 0xe0d10002, 5, 3, 0, 1, C},
      {"sbcs borrows", 0xe0d10002, 5, 5, 0, 0xFFFF'FFFF, N},
      {"rsbs reverses", 0xe0710002, 1, 0, 0, 0xFFFF'FFFF, N},
      {"rscs with carry", 0xe0f10002, 1, 3, C, 2, C},
      {"ands takes the shifter carry, keeps V", 0xe0110082, 0xFFFF'FFFF, 0x8000'0001, V, 2, C | V},
      {"movs lsr #1 shifts out into C", 0xe1b000a1, 1, 0, 0, 0, Z | C},
      {"ands with a rotated immediate sets C from bit 31", 0xe21104ff, 0x1234'5678, 0, 0, 0x1200'0000, C},
      {"movs with an unrotated immediate keeps C", 0xe3b00001, 0, 0, N | C, 1, C},
      {"cmp writes no register", 0xe1510002, 1, 2, 0, 0xDEAD'BEEF, N},
      {"cmn carries and overflows", 0xe1710002, 0x8000'0000, 0x8000'0000, 0, 0xDEAD'BEEF, Z | C | V},
      {"teq equal keeps C", 0xe1310002, 7, 7, C, 0xDEAD'BEEF, Z | C},
      {"tst with a rotated immediate", 0xe3110102, 0x8000'0000, 0, 0, 0xDEAD'BEEF, N | C},
      {"bics", 0xe1d10002, 0xFF, 0x0F, 0, 0xF0, 0},
      {"mvns", 0xe1f00001, 0, 0, 0, 0xFFFF'FFFF, N},
      {"eors to zero", 0xe0310002, 0xF0F0, 0xF0F0, 0, 0, Z},
      {"orrs negative", 0xe1910002, 0x8000'0000, 1, 0, 0x8000'0001, N},
  };
  for (const FlagCase& k : cases) {
    SCOPED_TRACE(k.what);
    execute(k.instr, k.r1, k.r2, k.flags_in);
    EXPECT_EQ(cpu_.reg(0), k.r0);
    EXPECT_EQ(nzcv(), k.flags_out);
  }
}

// For shifts by register, amount goes to r2. The immediate forms have their amount in the
// instruction and do not read r2.
struct ShiftCase {
  const char* what;
  uint32_t instr;
  uint32_t r1, amount, carry_in;
  uint32_t result, carry_out;
};

TEST_F(ArmAluTest, ShifterEdgeAmounts) {
  constexpr uint32_t kLslReg = 0xe1b00211;  // movs r0, r1, lsl r2
  constexpr uint32_t kLsrReg = 0xe1b00231;  // movs r0, r1, lsr r2
  constexpr uint32_t kAsrReg = 0xe1b00251;  // movs r0, r1, asr r2
  constexpr uint32_t kRorReg = 0xe1b00271;  // movs r0, r1, ror r2
  // Except for rrx, a case in which the shifter must produce C starts with the opposite carry, so
  // a carry left untouched fails. Rrx moves the old carry into bit 31: 3 with C set becomes
  // 0x8000'0001, and bit 0 goes to C. Amount 0x101 counts as 1, so 3 becomes 1 with a 1 shifted
  // out.
  const ShiftCase cases[] = {
      {"lsl by register 0 keeps C", kLslReg, 0x8000'0001, 0, 1, 0x8000'0001, 1},
      {"lsl by 1", kLslReg, 0x8000'0001, 1, 0, 2, 1},
      {"lsl by 32: C = bit 0", kLslReg, 1, 32, 0, 0, 1},
      {"lsl by 33: C = 0", kLslReg, 0xFFFF'FFFF, 33, 1, 0, 0},
      {"lsr by 32: C = bit 31", kLsrReg, 0x8000'0000, 32, 0, 0, 1},
      {"lsr by 33: C = 0", kLsrReg, 0x8000'0000, 33, 1, 0, 0},
      {"only Rs[7:0] counts", kLsrReg, 3, 0x101, 0, 1, 1},
      {"asr by 32 fills with bit 31", kAsrReg, 0x8000'0000, 32, 0, 0xFFFF'FFFF, 1},
      {"asr by 200", kAsrReg, 0x7FFF'FFFF, 200, 1, 0, 0},
      {"ror by register 0 keeps C", kRorReg, 0x8000'0001, 0, 0, 0x8000'0001, 0},
      {"ror by 32: unchanged, C = bit 31", kRorReg, 0x8000'0001, 32, 0, 0x8000'0001, 1},
      {"ror by 36 is ror by 4", kRorReg, 0xF, 36, 0, 0xF000'0000, 1},
      {"lsl #0 is no shift", 0xe1b00001, 0x8000'0000, 0, 0, 0x8000'0000, 0},
      {"lsr #32 (encoded #0)", 0xe1b00021, 0x8000'0000, 0, 0, 0, 1},
      {"asr #32 (encoded #0)", 0xe1b00041, 0x8000'0000, 0, 0, 0xFFFF'FFFF, 1},
      {"rrx (ror #0)", 0xe1b00061, 3, 0, 1, 0x8000'0001, 1},
      {"lsl #31", 0xe1b00f81, 3, 0, 0, 0x8000'0000, 1},
      {"asr #1", 0xe1b000c1, 0x8000'0001, 0, 0, 0xC000'0000, 1},
      {"ror #4", 0xe1b00261, 0x1F, 0, 0, 0xF000'0001, 1},
  };
  for (const ShiftCase& k : cases) {
    SCOPED_TRACE(k.what);
    execute(k.instr, k.r1, k.amount, k.carry_in ? C : 0);
    EXPECT_EQ(cpu_.reg(0), k.result);
    EXPECT_EQ((nzcv() & C) != 0, k.carry_out != 0);
  }
}

TEST_F(ArmAluTest, PcReadsAheadOfTheInstruction) {
  struct Case {
    const char* what;
    uint32_t instr;
    bool stored;  // the value lands in memory at r1, not in r0
    uint32_t offset;
  };
  const Case cases[] = {
      {"operand: address + 8", 0xe28f0000, false, 8},                // add r0, pc, #0
      {"register-shifted operand: + 12", 0xe081021f, false, 12},     // add r0, r1, pc, lsl r2
      {"str pc: + 12", 0xe581f000, true, 12},                        // str pc, [r1]
      {"stm with pc: + 12", 0xe8818000, true, 12},                   // stmia r1, {pc}
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // r1 is the store address or a zero addend, and r2 is 0, so the register shift leaves pc
    // unchanged and the result is pc as the instruction saw it.
    execute(k.instr, k.stored ? kData : 0, 0, 0);
    EXPECT_EQ(k.stored ? word(kData) : cpu_.reg(0), kCode + k.offset);
  }
}

TEST_F(ArmAluTest, Multiplies) {
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t r0_in, r1_in, r2, r3;
    uint32_t r0, r1;
    uint32_t flags_in, flags_out;
  };
  // The long forms multiply r2 by r3 and keep the low word in r0 and the high word in r1. The
  // umlal case adds 1 to a low word of 0xFFFF'FFFF, so the carry takes r1 from 1 to 2. N and Z
  // come from all 64 bits; the smulls case with a zero result starts with N set to see it cleared.
  const Case cases[] = {
      {"muls keeps C and V, sets N", 0xe0100291, 0, 0xFFFF'FFFF, 2, 0, 0xFFFF'FFFE, 0xFFFF'FFFF, C | V, N | C | V},
      {"muls zero", 0xe0100291, 0, 0, 12345, 0, 0, 0, 0, Z},
      {"mla", 0xe0203291, 0, 7, 6, 100, 142, 7, 0, 0},
      {"umulls", 0xe0910392, 0, 0, 0xFFFF'FFFF, 0xFFFF'FFFF, 1, 0xFFFF'FFFE, 0, N},
      {"umlal accumulates 64 bits", 0xe0a10392, 0xFFFF'FFFF, 1, 1, 1, 0, 2, 0, 0},
      {"smulls negative", 0xe0d10392, 0, 0, 0xFFFF'FFFF, 3, 0xFFFF'FFFD, 0xFFFF'FFFF, 0, N},
      {"smulls zero from a 64-bit result", 0xe0d10392, 1, 1, 0, 5, 0, 0, N, Z},
      {"smlal", 0xe0e10392, 10, 0, 0xFFFF'FFFE, 4, 2, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    execute(k.instr, k.r1_in, k.r2, k.flags_in, k.r3, k.r0_in);
    EXPECT_EQ(cpu_.reg(0), k.r0);
    EXPECT_EQ(cpu_.reg(1), k.r1);
    EXPECT_EQ(nzcv(), k.flags_out);
  }
}

}  // namespace
}  // namespace sam7sim::test
