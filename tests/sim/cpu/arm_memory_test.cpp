// ARM loads and stores: addressing forms, halfword and signed transfers,
// unaligned accesses on the bare core and on the chip's bus, block transfers
// with writeback and ^, SWP, and aborts.
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

constexpr uint32_t kKeep = 0xDEAD'BEEF;  // the value r0 starts with

class ArmMemoryTest : public CoreFixture {
 protected:
  // The halfword 0x8833 and the byte 0xA2 have their top bit set, so sign and zero extension give
  // different results. The addressing test also calls this before each case to undo earlier
  // stores.
  void SetUp() override {
    set_word(kData - 4, 0x8001'00A0);
    set_word(kData, 0x8833'A211);
    set_word(kData + 4, 0x0000'00C0);
    set_word(kData + 16, 0x0000'00E0);
  }
  void execute(uint32_t instr, uint32_t r0, uint32_t r1, uint32_t r2) {
    load_arm({instr});
    cpu_.set_reg(0, r0);
    cpu_.set_reg(1, r1);
    cpu_.set_reg(2, r2);
    cpu_.step();
  }
};

TEST_F(ArmMemoryTest, SingleTransferAddressingForms) {
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t r0_in;
    uint32_t r0, r1;
    uint32_t check_addr, check_value;  // a word to check afterwards (0: none)
  };
  // Each case starts with r1 = kData and r2 = 4. Memory is little-endian: 0x8833'A211 lies as 11
  // A2 33 88, so ldrsb at +1 gets 0xA2 and extends it to 0xFFFF'FFA2, and strb at +1 turns the
  // word into 0x8833'7811. The scaled offset is r2 lsl #2 = 16. The post-indexed forms access
  // kData itself and move r1 afterwards.
  const Case cases[] = {
      {"ldr offset", 0xe5910004, kKeep, 0xC0, kData, 0, 0},
      {"ldr pre-indexed with writeback", 0xe5310004, kKeep, 0x8001'00A0, kData - 4, 0, 0},
      {"ldr post-indexed", 0xe4910004, kKeep, 0x8833'A211, kData + 4, 0, 0},
      {"ldr scaled register offset", 0xe7910102, kKeep, 0xE0, kData, 0, 0},
      {"ldr negative register offset", 0xe7110002, kKeep, 0x8001'00A0, kData, 0, 0},
      {"ldrb", 0xe5d10003, kKeep, 0x88, kData, 0, 0},
      {"ldrt is a post-indexed ldr", 0xe4b10004, kKeep, 0x8833'A211, kData + 4, 0, 0},
      {"ldrh", 0xe1d100b2, kKeep, 0x8833, kData, 0, 0},
      {"ldrsh", 0xe1d100f2, kKeep, 0xFFFF'8833, kData, 0, 0},
      {"ldrsb", 0xe1d100d1, kKeep, 0xFFFF'FFA2, kData, 0, 0},
      {"ldrh register offset", 0xe19100b2, kKeep, 0xC0, kData, 0, 0},
      {"ldrh post-indexed down", 0xe05100b2, kKeep, 0xA211, kData - 2, 0, 0},
      {"ldrsh pre-indexed with writeback", 0xe17100f2, kKeep, 0xFFFF'8001, kData - 2, 0, 0},
      {"ldr into its own base: the loaded value wins", 0xe5b11004, kKeep, kKeep, 0xC0, 0, 0},
      {"strb", 0xe5c10001, 0x1234'5678, 0x1234'5678, kData, kData, 0x8833'7811},
      {"str pre-indexed with writeback", 0xe5a10008, 0x1234'5678, 0x1234'5678, kData + 8, kData + 8, 0x1234'5678},
      {"strh", 0xe1c100b2, 0x1234'5678, 0x1234'5678, kData, kData, 0x5678'A211},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    execute(k.instr, k.r0_in, kData, 4);
    EXPECT_EQ(cpu_.reg(0), k.r0);
    EXPECT_EQ(cpu_.reg(1), k.r1);
    if (k.check_addr != 0) {
      EXPECT_EQ(word(k.check_addr), k.check_value);
    }
  }
}

TEST_F(ArmMemoryTest, UnalignedAccessesOnTheBareCore) {
  set_word(kData, 0x4433'A211);
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t offset;
    uint32_t r0;
  };
  // The bare core reads the aligned word and rotates it so that the addressed byte ends up lowest:
  // 0x4433'A211 at +1 becomes 0x1144'33A2. For ldrh the aligned halfword is rotated by 8 within 32
  // bits: 0xA211 becomes 0x1100'00A2.
  const Case loads[] = {
      {"ldr +1 rotates by 8", 0xe5910000, 1, 0x1144'33A2},
      {"ldr +2 rotates by 16", 0xe5910000, 2, 0xA211'4433},
      {"ldr +3 rotates by 24", 0xe5910000, 3, 0x33A2'1144},
      {"ldrh +1 gets the aligned halfword rotated", 0xe1d100b0, 1, 0x1100'00A2},
      {"ldrsh +1 gets the addressed byte", 0xe1d100f0, 1, 0xFFFF'FFA2},
  };
  for (const Case& k : loads) {
    SCOPED_TRACE(k.what);
    execute(k.instr, 0, kData + k.offset, 0);
    EXPECT_EQ(cpu_.reg(0), k.r0);
  }
  execute(0xe5810000, 0x0102'0304, kData + 2, 0);  // str r0, [r1]: the aligned word
  EXPECT_EQ(word(kData), 0x0102'0304u);
  // Stores do not rotate; the low address bits are dropped. kData + 3 means the halfword at kData
  // + 2, so the lower half 0x0304 stays.
  execute(0xe1c100b0, 0xFFFF'5566, kData + 3, 0);  // strh r0, [r1]: the aligned halfword
  EXPECT_EQ(word(kData), 0x5566'0304u);
}

class ChipBusMemoryTest : public ChipBusFixture {};

TEST_F(ChipBusMemoryTest, UnalignedAndUndefinedAccessesTakeADataAbort) {
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t r1;
    uint32_t cause;
    uint32_t r1_after;
  };
  const Case cases[] = {
      {"ldr", 0xe5910000, kData + 2, kAsrMisadd, kData + 2},
      {"ldrh", 0xe1d100b0, kData + 1, kAsrMisadd, kData + 1},
      {"ldrsh", 0xe1d100f0, kData + 3, kAsrMisadd, kData + 3},
      {"str", 0xe5810000, kData + 1, kAsrMisadd, kData + 1},
      {"strh", 0xe1c100b0, kData + 1, kAsrMisadd, kData + 1},
      {"ldr from an undefined address", 0xe5910000, kUndefinedAddress, kAsrUndadd, kUndefinedAddress},
      {"aborted post-indexed ldr still updates the base", 0xe4910004, kUndefinedAddress, kAsrUndadd,
       kUndefinedAddress + 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bus_.clear_abort_status();
    set_word(kData, 0x1122'3344);
    load_arm({k.instr});
    set_mode(kModeSys);
    cpu_.set_reg(0, kKeep);
    cpu_.set_reg(1, k.r1);
    EXPECT_EQ(run_to_stop(), 0x10u);  // the data abort vector
    EXPECT_EQ(cpu_.mode(), Mode::kAbort);
    // A data abort puts the address of the aborted instruction plus 8 into lr, so a handler can
    // retry it with subs pc, lr, #8.
    EXPECT_EQ(cpu_.reg(14), kCode + 8);
    EXPECT_EQ(cpu_.reg(0), kKeep);
    EXPECT_EQ(cpu_.reg(1), k.r1_after);
    // This matters for the str and strh cases, which must not change memory when they abort.
    EXPECT_EQ(word(kData), 0x1122'3344u);
    EXPECT_EQ(bus_.abort_status() & (kAsrUndadd | kAsrMisadd), k.cause);
    EXPECT_EQ(bus_.abort_address(), k.r1);
  }
}

TEST_F(ArmMemoryTest, BlockTransferAddressingModes) {
  // Starting in the middle of the 0x20 bytes leaves room both ways: the lowest word touched is at
  // kData + 4 (stmdb), the highest at kData + 0x1C (stmib).
  constexpr uint32_t base = kData + 0x10;
  struct Case {
    const char* what;
    uint32_t instr;
    bool load;
    uint32_t first;  // address of the lowest register
    uint32_t r0;
  };
  const Case cases[] = {
      {"stmia", 0xe880000e, false, base, base},
      {"stmib with writeback", 0xe9a0000e, false, base + 4, base + 12},
      {"stmda with writeback", 0xe820000e, false, base - 8, base - 12},
      {"stmdb with writeback", 0xe920000e, false, base - 12, base - 12},
      {"ldmia with writeback", 0xe8b0000e, true, base, base + 12},
      {"ldmib", 0xe990000e, true, base + 4, base},
      {"ldmda", 0xe810000e, true, base - 8, base},
      {"ldmdb with writeback", 0xe930000e, true, base - 12, base - 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Every word holds 0x100 plus its offset, so a loaded value tells where it came from. ldmda
    // starts at base - 8 = kData + 8, so r1 to r3 get 0x108, 0x10C and 0x110.
    for (uint32_t a = kData; a < kData + 0x20; a += 4) set_word(a, 0x100 + a - kData);
    load_arm({k.instr});
    cpu_.set_reg(0, base);
    for (unsigned r = 1; r <= 3; ++r) cpu_.set_reg(r, r);
    cpu_.step();
    EXPECT_EQ(cpu_.reg(0), k.r0);
    for (unsigned r = 1; r <= 3; ++r) {
      const uint32_t at = k.first + 4 * (r - 1);
      EXPECT_EQ(k.load ? cpu_.reg(r) : word(at), k.load ? 0x100 + at - kData : r) << "r" << r;
    }
  }
}

TEST_F(ArmMemoryTest, BaseInTheRegisterList) {
  struct Case {
    const char* what;
    uint32_t instr;
    unsigned base_reg;
    uint32_t stored0, stored1;  // words at kData, kData + 4 (0: a load)
    uint32_t base_after;
  };
  // The writeback takes effect after the first register is stored. stmia r1!, {r1, r2} thus stores
  // the old r1, while stmia r2!, {r1, r2} stores r2 as kData + 8.
  const Case cases[] = {
      {"stm, base stored first: original value", 0xe8a10006, 1, kData, 2, kData + 8},
      {"stm, base stored later: written-back value", 0xe8a20006, 2, 1, kData + 8, kData + 8},
      {"ldm: the loaded value wins over writeback", 0xe8b10006, 1, 0, 0, 0xAAAA},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    set_word(kData, 0xAAAA);
    set_word(kData + 4, 0xBBBB);
    load_arm({k.instr});
    cpu_.set_reg(1, 1);
    cpu_.set_reg(2, 2);
    // This must come after the two lines above, since it replaces one of their values.
    cpu_.set_reg(k.base_reg, kData);
    cpu_.step();
    EXPECT_EQ(cpu_.reg(k.base_reg), k.base_after);
    if (k.stored0 != 0) {
      EXPECT_EQ(word(kData), k.stored0);
      EXPECT_EQ(word(kData + 4), k.stored1);
    }
  }
}

TEST_F(ArmMemoryTest, EmptyRegisterListMovesR15AndTheBaseBy0x40) {
  int reports = 0;
  cpu_.set_unpredictable_hook(
      [](void* n, Cpu&, Unpredictable what, uint32_t) {
        if (what == Unpredictable::kEmptyRegisterList) ++*static_cast<int*>(n);
      },
      &reports);
  load_arm({0xe8a00000, 0xe8b00000});  // stmia r0!, {} ; ldmia r0!, {}
  // The store moves r0 up by 0x40, so the load takes the new pc from here and moves r0 by another
  // 0x40.
  set_word(kData + 0x40, kCode + 0x80);
  set_word(kCode + 0x80, kBranchToSelfArm);
  cpu_.set_reg(0, kData);
  EXPECT_EQ(run_to_stop(), kCode + 0x80);
  EXPECT_EQ(word(kData), kCode + 12);
  EXPECT_EQ(cpu_.reg(0), kData + 0x80);
  EXPECT_EQ(reports, 2);
}

TEST_F(ArmMemoryTest, AbortedLdmKeepsEarlierLoadsAndRestoresTheBase) {
  constexpr uint32_t last_sram_word = 0x002F'FFFC;  // the next word is undefined
  set_word(last_sram_word, 0x1111);
  load_arm({0xe8b0000e});  // ldmia r0!, {r1, r2, r3}
  set_mode(kModeSys);
  cpu_.set_reg(0, last_sram_word);
  cpu_.set_reg(2, 0x2222);
  EXPECT_EQ(run_to_stop(), 0x10u);
  // r1 comes from the last defined word. The access for r2 at 0x0030'0000 aborts, so r2 keeps its
  // old value.
  EXPECT_EQ(cpu_.reg(Mode::kSystem, 1), 0x1111u);
  EXPECT_EQ(cpu_.reg(Mode::kSystem, 2), 0x2222u);
  // The base has moved by the full 12 bytes for three registers, although just one was loaded.
  EXPECT_EQ(cpu_.reg(Mode::kSystem, 0), last_sram_word + 12);
  EXPECT_EQ(bus_.abort_address(), 0x0030'0000u);
}

TEST_F(ArmMemoryTest, CaretTransfersTheUserBank) {
  set_mode(kModeSys);
  // System mode uses the User registers, so these are the values that ^ must find. FIQ mode has
  // its own r8, r13 and r14, filled below with different values.
  cpu_.set_reg(8, 0x08);
  cpu_.set_reg(13, 0x0D);
  cpu_.set_reg(14, 0x0E);
  set_mode(kModeFiq);
  cpu_.set_reg(8, 0xF8);
  cpu_.set_reg(13, 0xFD);
  cpu_.set_reg(14, 0xFE);
  load_arm({0xe8c06100});  // stmia r0, {r8, sp, lr}^
  cpu_.set_reg(0, kData);
  cpu_.step();
  EXPECT_EQ(word(kData), 0x08u);
  EXPECT_EQ(word(kData + 4), 0x0Du);
  EXPECT_EQ(word(kData + 8), 0x0Eu);

  set_word(kData, 0x18);
  set_word(kData + 4, 0x1D);
  set_word(kData + 8, 0x1E);
  load_arm({0xe8d06100});  // ldmia r0, {r8, sp, lr}^
  // The stm had no writeback, so r0 still holds kData. The load must reach the User bank and leave
  // the FIQ registers as they were.
  cpu_.step();
  EXPECT_EQ(cpu_.reg(Mode::kUser, 8), 0x18u);
  EXPECT_EQ(cpu_.reg(Mode::kUser, 13), 0x1Du);
  EXPECT_EQ(cpu_.reg(Mode::kUser, 14), 0x1Eu);
  EXPECT_EQ(cpu_.reg(8), 0xF8u);
  EXPECT_EQ(cpu_.reg(13), 0xFDu);
  EXPECT_EQ(cpu_.reg(14), 0xFEu);
}

TEST_F(ArmMemoryTest, LdmWithPcAndCaretReturnsThroughTheSpsr) {
  set_mode(kModeIrq);
  cpu_.set_spsr(Mode::kIrq, 0x6000'003F);  // System, Thumb, Z and C
  // With pc in the list, ^ on a load copies the SPSR to the CPSR instead of selecting the User
  // bank.
  load_arm({0xe8f08002});                  // ldmia r0!, {r1, pc}^
  set_word(kData, 0x1111);
  // Bit 0 of the loaded address is dropped; Thumb state comes from the T bit (0x20) in the SPSR.
  set_word(kData + 4, kData + 0x21);  // a Thumb "b ." goes there
  ASSERT_TRUE(bus_.poke(kData + 0x20, 2, kBranchToSelfThumb));
  cpu_.set_reg(0, kData);
  EXPECT_EQ(run_to_stop(), kData + 0x20);
  EXPECT_EQ(cpu_.cpsr(), 0x6000'003Fu);
  EXPECT_EQ(cpu_.reg(1), 0x1111u);
  EXPECT_EQ(cpu_.reg(Mode::kIrq, 0), kData + 8);
}

TEST_F(ArmMemoryTest, LoadsIntoThePcDoNotChangeState) {
  const uint32_t target = kCode + 0x100;
  set_word(target, kBranchToSelfArm);
  // Bit 0 selects Thumb for BX, but not for the instructions below: they stay in ARM state and
  // drop the low two bits, so target + 1 and target + 3 both lead to target.
  set_word(kData, target + 1);
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t r1;
  };
  const Case cases[] = {
      {"ldr pc", 0xe591f000, kData},
      {"ldm with pc", 0xe8b18000, kData},  // ldmia r1!, {pc}
      {"mov pc", 0xe1a0f001, target + 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_arm({k.instr});
    cpu_.set_reg(1, k.r1);
    EXPECT_EQ(run_to_stop(), target);
    EXPECT_FALSE(cpu_.thumb());
  }
}

TEST_F(ArmMemoryTest, SwapExchangesRegisterAndMemory) {
  set_word(kData, 0x4433'2211);
  execute(0xe1010092, 0, kData, 0xAABB'CCDD);  // swp r0, r2, [r1]
  EXPECT_EQ(cpu_.reg(0), 0x4433'2211u);
  EXPECT_EQ(word(kData), 0xAABB'CCDDu);
  // At kData + 1 lies the byte 0xCC of 0xAABB'CCDD; swpb returns it zero-extended and replaces
  // just that byte with 0x99.
  execute(0xe1410092, 0, kData + 1, 0x99);  // swpb r0, r2, [r1]
  EXPECT_EQ(cpu_.reg(0), 0xCCu);
  EXPECT_EQ(word(kData), 0xAABB'99DDu);
}

}  // namespace
}  // namespace sam7sim::test
