// Modes, banked registers, MSR/MRS, the seven exceptions (entry, return,
// priority, masking), the undefined-instruction trap, the SWI hook and the
// self-branch stop.
#include "cpu_fixture.h"

namespace sam7sim::test {
namespace {

// B from `from` to `to`, for vectors that lead to a handler in SRAM.
constexpr uint32_t arm_branch(uint32_t from, uint32_t to) {
  return 0xEA00'0000 | (((to - from - 8) >> 2) & 0x00FF'FFFF);
}

class ExceptionTest : public CoreFixture {
 protected:
  ExceptionTest() {
    cpu_.set_exception_hook(
        [](void* self, Cpu&, const ExceptionEvent& e) {
          auto* t = static_cast<ExceptionTest*>(self);
          t->events_.push_back(e);
          if (t->drop_lines_on_entry_) {
            t->cpu_.set_irq_line(false);
            t->cpu_.set_fiq_line(false);
          }
        },
        this);
    cpu_.set_unpredictable_hook(
        [](void* self, Cpu&, Unpredictable what, uint32_t) {
          static_cast<ExceptionTest*>(self)->unpredictable_.push_back(what);
        },
        this);
  }
  void set_vector(Exception e, uint32_t instr) { ASSERT_TRUE(bus_.poke(4 * static_cast<uint32_t>(e), 4, instr)); }

  std::vector<ExceptionEvent> events_;
  std::vector<Unpredictable> unpredictable_;
  bool drop_lines_on_entry_ = false;
};

TEST_F(ExceptionTest, ResetEntersSupervisorModeInArmStateWithInterruptsMasked) {
  load_thumb({0x2001});
  ASSERT_TRUE(cpu_.set_cpsr(0x3F));
  cpu_.run(100);
  cpu_.set_irq_line(true);
  cpu_.reset();
  EXPECT_EQ(cpu_.cpsr(), 0xD3u);
  EXPECT_EQ(cpu_.pc(), 0u);
  EXPECT_EQ(cpu_.cycles(), 0u);
  EXPECT_EQ(run_to_stop(), 0u);  // the reset vector, with the IRQ line still up
}

TEST_F(ExceptionTest, EachModeHasItsOwnBankedRegisters) {
  load_arm({
      0xe321f0d1, 0xe3a08081, 0xe3a0d08d, 0xe3a0e08e, 0xe368f201,  // FIQ: r8, sp, lr, spsr_f
      0xe321f0d2, 0xe3a08091, 0xe3a0d09d, 0xe3a0e09e, 0xe368f202,  // IRQ: r8 is the User r8
      0xe321f0d3, 0xe3a0d0ad, 0xe3a0e0ae, 0xe368f203,              // SVC
      0xe321f0d7, 0xe3a0d0bd, 0xe3a0e0be, 0xe368f101,              // ABT
      0xe321f0db, 0xe3a0d0cd, 0xe3a0e0ce, 0xe368f205,              // UND
      0xe321f0df, 0xe3a0d0fd, 0xe3a0e0fe,                          // SYS
      0xe321f0d1, 0xe1a00008, 0xe1a0100d, 0xe1a0200e, 0xe14f3000,  // FIQ again: r0-r3 = r8, sp, lr, spsr
  });
  run_to_stop();
  struct Bank {
    Mode mode;
    uint32_t r8, r13, r14, spsr;
  };
  const Bank banks[] = {
      {Mode::kFiq, 0x81, 0x8D, 0x8E, 0x1000'0000},        {Mode::kIrq, 0x91, 0x9D, 0x9E, 0x2000'0000},
      {Mode::kSupervisor, 0x91, 0xAD, 0xAE, 0x3000'0000}, {Mode::kAbort, 0x91, 0xBD, 0xBE, 0x4000'0000},
      {Mode::kUndefined, 0x91, 0xCD, 0xCE, 0x5000'0000},  {Mode::kSystem, 0x91, 0xFD, 0xFE, 0},
      {Mode::kUser, 0x91, 0xFD, 0xFE, 0},
  };
  for (const Bank& b : banks) {
    SCOPED_TRACE(mode_name(b.mode));
    EXPECT_EQ(cpu_.reg(b.mode, 8), b.r8);
    EXPECT_EQ(cpu_.reg(b.mode, 13), b.r13);
    EXPECT_EQ(cpu_.reg(b.mode, 14), b.r14);
    EXPECT_EQ(cpu_.spsr(b.mode), b.spsr);
  }
  EXPECT_EQ(cpu_.reg(0), 0x81u);
  EXPECT_EQ(cpu_.reg(1), 0x8Du);
  EXPECT_EQ(cpu_.reg(2), 0x8Eu);
  EXPECT_EQ(cpu_.reg(3), 0x1000'0000u);
}

TEST_F(ExceptionTest, MsrFieldMasksAndUserModeLimits) {
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t cpsr_in, r1;
    uint32_t cpsr, spsr_svc;
    bool unpredictable;
  };
  const Case cases[] = {
      {"f field sets the flags only", 0xe128f001, 0xD3, 0xF000'00FF, 0xF000'00D3, 0, false},
      {"c field switches mode and masks", 0xe121f001, 0x2000'00D3, 0xF000'0011, 0x2000'0011, 0, false},
      {"fc", 0xe129f001, 0xD3, 0x8000'00DF, 0x8000'00DF, 0, false},
      {"reserved bits stay 0", 0xe12ff001, 0xD3, 0xFFFF'FFD3, 0xF000'00D3, 0, false},
      {"User mode can change the flags only", 0xe129f001, 0x10, 0x4000'00D3, 0x4000'0010, 0, false},
      {"T is never changed by MSR", 0xe121f001, 0xD3, 0xF3, 0xD3, 0, true},
      {"SPSR may hold T", 0xe169f001, 0xD3, 0x2000'003F, 0xD3, 0x2000'003F, false},
      {"no SPSR in User mode", 0xe169f001, 0x10, 0x3F, 0x10, 0, true},
      {"mrs spsr in User mode reads the CPSR", 0xe14f0000, 0x8000'0010, 0, 0x8000'0010, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    unpredictable_.clear();
    ASSERT_TRUE(cpu_.set_cpsr(0xD3));
    cpu_.set_spsr(Mode::kSupervisor, 0);
    ASSERT_TRUE(cpu_.set_cpsr(k.cpsr_in));
    load_arm({k.instr});
    cpu_.set_reg(0, 0);
    cpu_.set_reg(1, k.r1);
    cpu_.step();
    EXPECT_EQ(cpu_.cpsr(), k.cpsr);
    EXPECT_EQ(cpu_.spsr(Mode::kSupervisor), k.spsr_svc);
    EXPECT_EQ(!unpredictable_.empty(), k.unpredictable);
  }
  EXPECT_EQ(cpu_.reg(0), 0x8000'0010u);
}

TEST_F(ExceptionTest, InvalidModeStopsTheRunAndChangesNothing) {
  load_arm({0xe321f0d5});  // msr cpsr_c, #0xD5 (mode 0x15)
  EXPECT_EQ(cpu_.run(1000), StopReason::kInvalidMode);
  EXPECT_EQ(cpu_.pc(), kCode);
  EXPECT_EQ(cpu_.cpsr(), 0xD3u);
  EXPECT_FALSE(cpu_.set_cpsr(0x15));
  EXPECT_FALSE(cpu_.set_cpsr(0x00));
  EXPECT_EQ(cpu_.cpsr(), 0xD3u);
}

TEST_F(ExceptionTest, EntrySetsModeLinkMasksAndVector) {
  constexpr uint32_t kCpsrIn = 0xA000'001F;  // System, N and C, IRQ and FIQ enabled
  enum Trigger { kRun, kIrqLine, kFiqLine };
  struct Case {
    const char* what;
    bool thumb;
    uint32_t code;  // one instruction (a halfword in Thumb state), then nops
    uint32_t r1;
    Trigger trigger;
    Exception kind;
    uint32_t instruction, lr, fault;
  };
  constexpr uint32_t kThumbCode = kCode;
  const Case cases[] = {
      {"undefined, ARM", false, 0xe7f000f0, 0, kRun, Exception::kUndefined, kCode, kCode + 4, 0},
      {"undefined, Thumb", true, 0xde00, 0, kRun, Exception::kUndefined, kThumbCode, kThumbCode + 2, 0},
      {"SWI, ARM", false, 0xef000012, 0, kRun, Exception::kSwi, kCode, kCode + 4, 0},
      {"SWI, Thumb", true, 0xdf12, 0, kRun, Exception::kSwi, kThumbCode, kThumbCode + 2, 0},
      {"prefetch abort, ARM", false, 0xe1a0f001, kUndefinedAddress, kRun, Exception::kPrefetchAbort,
       kUndefinedAddress, kUndefinedAddress + 4, kUndefinedAddress},
      {"prefetch abort, Thumb", true, 0x4708, kUndefinedAddress + 1, kRun, Exception::kPrefetchAbort,
       kUndefinedAddress, kUndefinedAddress + 4, kUndefinedAddress},
      {"data abort, ARM", false, 0xe5910000, kUndefinedAddress, kRun, Exception::kDataAbort, kCode, kCode + 8,
       kUndefinedAddress},
      {"data abort, Thumb", true, 0x6808, kUndefinedAddress, kRun, Exception::kDataAbort, kThumbCode,
       kThumbCode + 8, kUndefinedAddress},
      {"IRQ, ARM", false, 0xe1a01002, 0, kIrqLine, Exception::kIrq, kCode + 4, kCode + 8, 0},
      {"IRQ, Thumb", true, 0x46c0, 0, kIrqLine, Exception::kIrq, kThumbCode + 2, kThumbCode + 6, 0},
      {"FIQ, ARM", false, 0xe1a01002, 0, kFiqLine, Exception::kFiq, kCode + 4, kCode + 8, 0},
      {"FIQ, Thumb", true, 0x46c0, 0, kFiqLine, Exception::kFiq, kThumbCode + 2, kThumbCode + 6, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(cpu_.set_cpsr(kCpsrIn));
    if (k.thumb) {
      load_thumb({static_cast<uint16_t>(k.code), 0x46c0, 0x46c0});  // ... ; mov r8, r8 (no flags)
    } else {
      load_arm({k.code, 0xe1a01002, 0xe1a01002});
    }
    cpu_.set_reg(1, k.r1);
    events_.clear();
    if (k.trigger != kRun) {
      cpu_.step();  // the interrupt comes before the second instruction
      if (k.trigger == kIrqLine) {
        cpu_.set_irq_line(true);
      } else {
        cpu_.set_fiq_line(true);
      }
    }
    EXPECT_EQ(run_to_stop(), 4 * static_cast<uint32_t>(k.kind));
    cpu_.set_irq_line(false);
    cpu_.set_fiq_line(false);
    const Mode mode = k.kind == Exception::kUndefined ? Mode::kUndefined
                      : k.kind == Exception::kSwi     ? Mode::kSupervisor
                      : k.kind == Exception::kIrq     ? Mode::kIrq
                      : k.kind == Exception::kFiq     ? Mode::kFiq
                                                      : Mode::kAbort;
    EXPECT_EQ(cpu_.mode(), mode);
    EXPECT_EQ(cpu_.reg(14), k.lr);
    EXPECT_EQ(cpu_.spsr(mode), kCpsrIn | (k.thumb ? kPsrT : 0));
    EXPECT_EQ(cpu_.cpsr(), (kCpsrIn & 0xF000'0000) | kPsrI | (k.kind == Exception::kFiq ? kPsrF : 0) |
                               static_cast<uint32_t>(mode));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, k.kind);
    EXPECT_EQ(events_[0].from_mode, Mode::kSystem);
    EXPECT_EQ(events_[0].from_thumb, k.thumb);
    EXPECT_EQ(events_[0].instruction, k.instruction);
    EXPECT_EQ(events_[0].return_address, k.lr);
    EXPECT_EQ(events_[0].fault_address, k.fault);
  }
}

TEST_F(ExceptionTest, HandlersReturnToTheInterruptedModeAndState) {
  constexpr uint32_t kHandler = kCode + 0x200;
  set_vector(Exception::kUndefined, 0xe1b0f00e);  // movs pc, lr
  set_vector(Exception::kSwi, 0xe1b0f00e);        // movs pc, lr
  set_vector(Exception::kIrq, 0xe25ef004);        // subs pc, lr, #4
  set_vector(Exception::kDataAbort, arm_branch(0x10, kHandler));
  drop_lines_on_entry_ = true;
  struct Case {
    const char* what;
    bool thumb;
    uint32_t first;  // the instruction that traps
    bool irq;        // the IRQ line rises after the first instruction
  };
  const Case cases[] = {
      {"undefined returns after the instruction", false, 0xe7f000f0, false},
      {"SWI from Thumb returns to Thumb", true, 0xdf12, false},
      {"a data abort is retried", false, 0xe5910000, false},  // the handler fixes r1
      {"IRQ returns to the interrupted instruction", true, 0x2001, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_arm({0xe1a01002, 0xe25ef008}, kHandler);  // mov r1, r2 ; subs pc, lr, #8
    ASSERT_TRUE(cpu_.set_cpsr(0x6000'001F | (k.thumb ? kPsrT : 0)));
    if (k.thumb) {
      load_thumb({static_cast<uint16_t>(k.first), 0x2102});  // ... ; movs r1, #2
    } else {
      load_arm({k.first, 0xe3a01002});  // ... ; mov r1, #2
    }
    cpu_.set_reg(0, 0);
    cpu_.set_reg(1, kUndefinedAddress);
    cpu_.set_reg(2, kData);
    if (k.irq) {
      cpu_.step();
      cpu_.set_irq_line(true);
    }
    EXPECT_EQ(run_to_stop(), kCode + (k.thumb ? 4 : 8));
    // The Thumb movs clear Z and keep C.
    EXPECT_EQ(cpu_.cpsr(), k.thumb ? 0x2000'003Fu : 0x6000'001Fu);
    EXPECT_EQ(cpu_.reg(1), 2u);
  }
}

TEST_F(ExceptionTest, InterruptPriorityAndMasks) {
  struct Case {
    const char* what;
    uint32_t cpsr;
    bool irq, fiq;
    uint32_t stop;  // where the run stops
  };
  const Case cases[] = {
      {"FIQ before IRQ", 0x1F, true, true, 0x1C},
      {"IRQ while FIQ is masked", kPsrF | 0x1F, true, true, 0x18},
      {"nothing while both are masked", kPsrI | kPsrF | 0x1F, true, true, kCode + 4},
      {"FIQ while IRQ is masked", kPsrI | 0x1F, true, true, 0x1C},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_arm({0xe1a01002});
    ASSERT_TRUE(cpu_.set_cpsr(k.cpsr));
    cpu_.set_irq_line(k.irq);
    cpu_.set_fiq_line(k.fiq);
    EXPECT_EQ(run_to_stop(), k.stop);
  }
}

TEST_F(ExceptionTest, FiqRaisedDuringADataAbortIsTakenBeforeTheAbortHandler) {
  // The abort entry leaves F clear, so the FIQ comes in right behind it.
  cpu_.set_exception_hook(
      [](void*, Cpu& cpu, const ExceptionEvent& e) {
        if (e.kind == Exception::kDataAbort) cpu.set_fiq_line(true);
      },
      nullptr);
  load_arm({0xe5910000});  // ldr r0, [r1]
  ASSERT_TRUE(cpu_.set_cpsr(0x1F));
  cpu_.set_reg(1, kUndefinedAddress);
  EXPECT_EQ(run_to_stop(), 0x1Cu);
  EXPECT_EQ(cpu_.reg(Mode::kFiq, 14), 0x10u + 4);
  EXPECT_EQ(cpu_.spsr(Mode::kFiq) & kPsrModeMask, 0x17u);
  EXPECT_EQ(cpu_.reg(Mode::kAbort, 14), kCode + 8);
}

TEST_F(ExceptionTest, UndefinedAndCoprocessorEncodingsTrap) {
  struct Case {
    const char* what;
    uint32_t instr;
    bool thumb;
  };
  const Case cases[] = {
      {"undefined space", 0xe7f000f0, false},
      {"MCR p14 (no debug channel)", 0xee010e10, false},
      {"MRC p15 (no CP15)", 0xee100f10, false},
      {"CDP", 0xee000100, false},
      {"LDC", 0xed910200, false},
      {"STC", 0xed811300, false},
      {"CLZ", 0xe16f0f11, false},
      {"BLX register", 0xe12fff31, false},
      {"BKPT", 0xe1200070, false},
      {"LDRD", 0xe1c100d0, false},
      {"STRD", 0xe1c100f0, false},
      {"QADD", 0xe1020051, false},
      {"SMLABB", 0xe1000080, false},
      {"BX with nonzero should-be-one bits", 0xe12f0011, false},
      {"Thumb undefined", 0xde00, true},
      {"Thumb BKPT", 0xbe00, true},
      {"Thumb BLX suffix", 0xe800, true},
      {"Thumb 1011 0110", 0xb600, true},
      {"Thumb BLX register", 0x4788, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(cpu_.set_cpsr(0xD3));
    if (k.thumb) {
      load_thumb({static_cast<uint16_t>(k.instr)});
    } else {
      load_arm({k.instr});
    }
    EXPECT_EQ(run_to_stop(), 0x04u);
    EXPECT_EQ(cpu_.reg(14), kCode + (k.thumb ? 2 : 4));
  }
  load_arm({0xfa000000});  // condition NV: never executes
  ASSERT_TRUE(cpu_.set_cpsr(0xD3));
  EXPECT_EQ(run_to_stop(), kCode + 4);
}

TEST_F(ExceptionTest, SwiHookServesCallsInsteadOfTheException) {
  struct Seen {
    uint32_t comment = 0;
    bool thumb = false;
    uint32_t pc = 0;
  } seen;
  cpu_.set_swi_hook(
      [](void* context, Cpu& cpu, uint32_t comment, bool thumb) {
        auto* s = static_cast<Seen*>(context);
        *s = {comment, thumb, cpu.pc()};
        if (comment != 0x123456 && comment != 0xAB) return false;
        cpu.set_reg(0, 42);
        return true;
      },
      &seen);
  load_arm({0xef123456, 0xe3a01002});  // swi 0x123456 ; mov r1, #2
  EXPECT_EQ(run_to_stop(), kCode + 8);
  EXPECT_EQ(seen.comment, 0x123456u);
  EXPECT_FALSE(seen.thumb);
  EXPECT_EQ(seen.pc, kCode + 4);
  EXPECT_EQ(cpu_.reg(0), 42u);
  EXPECT_EQ(cpu_.reg(1), 2u);
  EXPECT_TRUE(events_.empty());

  load_thumb({0xdfab});
  EXPECT_EQ(run_to_stop(), kCode + 2);
  EXPECT_EQ(seen.comment, 0xABu);
  EXPECT_TRUE(seen.thumb);

  load_arm({0xef000012});  // not a call the hook serves: the SWI exception
  ASSERT_TRUE(cpu_.set_cpsr(0xD3));
  EXPECT_EQ(run_to_stop(), 0x08u);
  EXPECT_EQ(cpu_.reg(14), kCode + 4);
}

TEST_F(ExceptionTest, SpinningOnASelfBranchRunsToTheLimitInWholeTurns) {
  bool asked = false;
  cpu_.set_self_branch_hook(
      [](void* a, Cpu&, uint32_t) {
        *static_cast<bool*>(a) = true;
        return false;
      },
      &asked);
  load_arm({});
  ASSERT_TRUE(cpu_.set_cpsr(0x1F));
  EXPECT_EQ(cpu_.run(1000), StopReason::kCycleLimit);
  EXPECT_TRUE(asked);
  // b . from SRAM: 3 cycles a turn.
  EXPECT_EQ(cpu_.cycles(), 1002u);
  EXPECT_EQ(cpu_.instructions(), 334u);
  EXPECT_EQ(cpu_.pc(), kCode);

  cpu_.set_irq_line(true);  // an interrupt ends the spin
  cpu_.run(2000);
  EXPECT_EQ(cpu_.mode(), Mode::kIrq);
  EXPECT_EQ(cpu_.reg(14), kCode + 4);
}

TEST_F(ExceptionTest, UnmaskingTakesAPendingInterruptBeforeTheNextInstruction) {
  struct Case {
    const char* what;
    uint32_t instr;
    uint32_t mode;
    uint32_t resume;  // where the unmasked code goes on
  };
  const Case cases[] = {
      {"msr cpsr_c, #0x1F", 0xe321f01f, kModeSys, kCode + 4},
      {"movs pc, lr with an unmasked SPSR", 0xe1b0f00e, kModeSvc, kCode + 0x40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load_arm({k.instr, 0xe3a00001});  // ... ; mov r0, #1
    ASSERT_TRUE(cpu_.set_cpsr(kPsrI | kPsrF | k.mode));
    cpu_.set_spsr(Mode::kSupervisor, 0x1F);
    cpu_.set_reg(14, kCode + 0x40);
    set_word(kCode + 0x40, 0xe3a00001);
    cpu_.set_reg(0, 0);
    cpu_.set_irq_line(true);
    EXPECT_EQ(run_to_stop(), 0x18u);
    cpu_.set_irq_line(false);
    EXPECT_EQ(cpu_.reg(14), k.resume + 4);
    EXPECT_EQ(cpu_.reg(0), 0u);  // the mov did not run
  }
}

TEST_F(ExceptionTest, RemapTakesEffectAtTheNextFetch) {
  // Code at 0x100 in the boot area: the flash copy and the SRAM copy differ
  // in their second instruction. A hook remaps in between.
  ASSERT_TRUE(bus_.poke(kFlashBase + 0x100, 4, 0xef123456));  // swi 0x123456
  ASSERT_TRUE(bus_.poke(kFlashBase + 0x104, 4, 0xe3a00001));  // mov r0, #1
  ASSERT_TRUE(bus_.poke(kSramBase + 0x104, 4, 0xe3a00002));   // mov r0, #2
  ASSERT_TRUE(bus_.poke(kSramBase + 0x108, 4, kBranchToSelfArm));
  cpu_.set_swi_hook(
      [](void* bus, Cpu&, uint32_t, bool) {
        static_cast<Bus*>(bus)->toggle_remap();
        return true;
      },
      &bus_);
  cpu_.set_pc(0x100);
  EXPECT_EQ(run_to_stop(), 0x108u);
  EXPECT_EQ(cpu_.reg(0), 2u);
}

TEST_F(ExceptionTest, RequestExitEndsTheRunAfterTheCurrentInstruction) {
  cpu_.set_exception_hook([](void*, Cpu& cpu, const ExceptionEvent&) { cpu.request_exit(); }, nullptr);
  load_arm({0xef000012});
  EXPECT_EQ(cpu_.run(1000), StopReason::kExitRequested);
  EXPECT_EQ(cpu_.pc(), 0x08u);
  EXPECT_EQ(cpu_.instructions(), 1u);
  EXPECT_EQ(cpu_.run(1000), StopReason::kSelfBranch);  // the next run goes on
}

}  // namespace
}  // namespace sam7sim::test
