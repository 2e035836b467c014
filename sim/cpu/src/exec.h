// What the instruction handlers share: the handler type, the decode tables,
// and Exec, the handlers' door into the Cpu (state, bus, PC writes,
// exception entry, CPSR writes).
//
// A handler executes one instruction whose condition has passed. On entry
// R15 holds the PC as the instruction reads it (address + 8 in ARM state,
// + 4 in Thumb state) and the next PC is already the following instruction.
// It returns the cycles it costs beyond its own prefetch, which the run loop
// charges: I cycles, data accesses, and the target fetch and refill when it
// writes the PC.
#pragma once

#include <array>
#include <cstdint>

#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>

namespace sam7sim {

using Handler = uint32_t (*)(Cpu& cpu, uint32_t instr);

// ARM: indexed by instruction bits 27..20 and 7..4; Thumb: by bits 15..6.
inline constexpr uint32_t arm_index(uint32_t instr) { return ((instr >> 16) & 0xFF0) | ((instr >> 4) & 0xF); }
inline constexpr uint32_t thumb_index(uint32_t instr) { return (instr >> 6) & 0x3FF; }
extern const std::array<Handler, 4096> kArmTable;
extern const std::array<Handler, 1024> kThumbTable;

// A decoded instruction of the block engine (blocks.cpp). fn executes it as
// the handler of the same encoding does, returning the same cycles; the
// engine checks the condition first (cond_mask has bit f set when the
// condition passes with NZCV = f; 0xFFFF in Thumb state but for conditional
// branches). A record with fn == nullptr is not decoded yet (or its memory
// was written since).
//
// The kind says how much of the Cpu the instruction reaches (OpKind). A
// general record may reach anything: the engine stores the PC, the counters
// and the operand PC first, as the interpreter has them, and looks at the
// next PC and the loop's limit after it. The other kinds are run without
// that; the engine itself does the branches.
enum OpKind : uint8_t {
  kGeneral,
  // Reads and writes only registers other than R15 and the flags; never
  // reaches the bus, a hook or the loop.
  kRegisterOnly,
  // A load or store whose accesses, if they all fall where the bus's fast
  // path serves them (flash or SRAM, no watch, aligned if they must be),
  // reach nothing else and do not write the PC: then fn runs with only the
  // operand PC stored; otherwise the record is run as a general one. The
  // accesses are [base + imm (+/- Rm << shift), + span) with base Rn (or
  // Rn before the offset if not pre-indexed; see OpFlags).
  kMemory,
  kBranch,             // B (not to itself), Thumb B<cond>: to PC operand + imm
  kBranchLink,         // ARM BL: LR = the next instruction
  kThumbLinkHigh,      // first half of a Thumb BL: LR = PC operand + imm
  kThumbLinkLow,       // second half: to LR + imm, LR = the next instruction | 1
  // BX Rm (Rm in m) to the state it is in; the other state: general.
  kBranchExchange,
  // MSR CPSR (register Rm in m, or an immediate in imm) changing neither
  // the mode nor T; otherwise general.
  kStatusWrite,
  // A cell an execution breakpoint's or a probe's address reaches
  // (cond_mask 0xFFFF: both act whatever the condition): the engine stops
  // if the address executed is a breakpoint, calls the probe hook if it is
  // a probe, and then runs the record as a general one.
  kMarkedCell,
};
enum OpFlags : uint8_t {
  kPreIndexed = 1,  // the access is at base + offset (else at base)
  kSubtract = 2,    // the register offset is subtracted
  kWrite = 4,       // a store
  kAlignBase = 8,   // the base (the PC operand) has bits 1..0 cleared
  kWriteback = 32,  // a single transfer writes base + offset back to the base register
  // The instruction may change R13 (register-only and kMemory records): the
  // engine compares SP with the stack floor after it.
  kWritesSp = 64,
};
inline constexpr uint8_t kNoRegister = 0xFF;
// The single transfers the engine makes itself, as the handlers do (word,
// byte and halfword stores; loads of each kind); kAccessBlock: fn does it.
enum AccessForm : uint8_t {
  kAccessBlock,
  kAccessWord,
  kAccessByte,
  kAccessHalfword,
  kAccessSignedByte,
  kAccessSignedHalfword,
};

struct Op;
using OpFn = uint32_t (*)(Cpu& cpu, const Op& op);
// A record's part in a chain (see blocks.cpp): runs it and the records
// after it, adding their cycles beyond the fetches to extra.
using ChainFn = uint32_t (*)(Cpu& cpu, const Op* op, uint32_t extra);
// What a record does to a chain that reaches it.
enum ChainClass : uint8_t {
  kChainGoes,  // runs and the chain goes on (or leaves, if taken, for a conditional branch)
  kChainEnds,  // an unconditional branch: runs and the chain ends
  kChainStops, // the chain stops before it: a general record, a marked cell, not decoded
};
struct alignas(64) Op {
  OpFn fn;
  ChainFn chain;  // the record in a chain; stops the chain if not decoded
  uint32_t instr;
  uint32_t imm;
  // At the start of a chain: the most cycles its records can add beyond
  // their fetches (known when chain_length is not 0).
  uint32_t chain_extra;
  // B, BL, Thumb B and B<cond>: how many records on the target's record
  // is, if the target is in the same memory (else 0).
  int32_t link;
  uint16_t cond_mask;
  // At the start of a chain: how many records it runs at most, itself
  // included; 0 not counted yet, kNoChain: the record stops a chain.
  uint16_t chain_length;
  uint8_t kind;  // OpKind
  uint8_t chain_class;  // ChainClass
  // kMemory: base and offset register, LSL amount of the offset register,
  // bytes per access, bytes in all, OpFlags.
  uint8_t n, m, shift, size, span, flags;
  // kMemory, a single load or store the engine makes itself (AccessForm):
  // the register loaded or stored.
  uint8_t access, d;
  // A Thumb record at an address with bit 1 set (fetched with the cost of
  // the upper halfword), and the code slot of its cell: where a cycle
  // profile charges it.
  uint8_t odd;
  uint32_t slot;
  // The translating tier (translate.h): how often the loop entered the
  // chain here, and the record's own link while a translation stands in
  // for it in chain (nullptr: none does).
  uint16_t heat;
  ChainFn linked;
};
static_assert(sizeof(Op) == 64);
inline constexpr uint16_t kNoChain = 0xFFFF;
// The longest chain counted; code with longer straight runs is run in
// chains from further on.
inline constexpr unsigned kMaxChain = 256;
// How many chains a taken branch may go on into before the loop looks
// again. Nothing outside the chains changes meanwhile (the budget keeps the
// instruction boundaries where the loop's limit falls), so this bounds only
// the host stack where the compiler does not make the links' calls jumps
// (an unoptimised or sanitizer build): a frame each, well within a thread's
// stack. 32 made the loop look again every few turns of a busy idle loop.
inline constexpr unsigned kMaxLinks = 1024;
// The most cycles a register-only instruction adds to its fetch (UMLAL and
// the other accumulating long multiplies: 4 steps and 2 more cycles).
inline constexpr uint32_t kMaxRegisterOnlyExtra = 6;
// The most a data access costs (flash with three wait states).
inline constexpr uint32_t kMaxAccessCost = 4;

// Where the records of each memory and state lie in the Cpu's records_:
// the flash's ARM, then its Thumb, then the SRAM's, each with one record
// past the memory's last cell.
inline constexpr uint32_t records_at(bool sram, bool thumb) {
  const uint32_t flash = kFlashSize / 4 + 1 + kFlashSize / 2 + 1;
  return (sram ? flash : 0) + (thumb ? (sram ? kSramSize : kFlashSize) / 4 + 1 : 0);
}
inline constexpr uint32_t kAllRecords = records_at(true, true) + kSramSize / 2 + 1;

inline void Cpu::mark_run(const Op* first, const Op* end) {
  ++run_marks_[first - records_.get()];
  --run_marks_[end - records_.get()];
}

// The code window a state's loop ran in last, with its records: kept while
// run_blocks() runs (the map does not change meanwhile), so that a branch
// to the other state and back finds its window again.
struct CodeView {
  Op* ops = nullptr;
  const uint8_t* base = nullptr;
  uint32_t mask = 0, window = ~0u, fetch_cost = 0, odd_cost = 0, records = 0;
  bool sram = false;
};

// The general records: the handler of each encoding, taking the instruction
// from the record.
extern const std::array<OpFn, 4096> kArmOps;
extern const std::array<OpFn, 1024> kThumbOps;
template <Handler H>
[[gnu::flatten]] uint32_t general_op(Cpu& c, const Op& op) {
  return H(c, op.instr);
}

// Condition field against the flags: bit f of kConditionPasses[cond] is set
// if cond passes with NZCV = f. NV (1111) never passes.
inline constexpr std::array<uint16_t, 16> kConditionPasses = [] {
  std::array<uint16_t, 16> t{};
  for (unsigned cond = 0; cond < 16; ++cond) {
    for (unsigned f = 0; f < 16; ++f) {
      const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
      bool pass = false;
      switch (cond) {
        case 0x0: pass = z; break;                 // EQ
        case 0x1: pass = !z; break;                // NE
        case 0x2: pass = c; break;                 // CS
        case 0x3: pass = !c; break;                // CC
        case 0x4: pass = n; break;                 // MI
        case 0x5: pass = !n; break;                // PL
        case 0x6: pass = v; break;                 // VS
        case 0x7: pass = !v; break;                // VC
        case 0x8: pass = c && !z; break;           // HI
        case 0x9: pass = !c || z; break;           // LS
        case 0xA: pass = n == v; break;            // GE
        case 0xB: pass = n != v; break;            // LT
        case 0xC: pass = !z && n == v; break;      // GT
        case 0xD: pass = z || n != v; break;       // LE
        case 0xE: pass = true; break;              // AL
        default: pass = false; break;              // NV
      }
      if (pass) t[cond] |= static_cast<uint16_t>(1u << f);
    }
  }
  return t;
}();

inline bool condition_passes(uint32_t cond, uint32_t cpsr) {
  return (kConditionPasses[cond & 15] >> (cpsr >> 28)) & 1;
}

// Bank index of each M[4:0] value (0 User/System, 1 FIQ, 2 IRQ, 3 Supervisor,
// 4 Abort, 5 Undefined); kNoBank for values that are not a mode.
inline constexpr uint8_t kNoBank = 0xFF;
inline constexpr std::array<uint8_t, 32> kModeBank = [] {
  std::array<uint8_t, 32> t{};
  t.fill(kNoBank);
  t[0x10] = 0;
  t[0x1F] = 0;
  t[0x11] = 1;
  t[0x12] = 2;
  t[0x13] = 3;
  t[0x17] = 4;
  t[0x1B] = 5;
  return t;
}();

struct Exec {
  static CpuState& s(Cpu& c) { return c.state_; }
  static Bus& bus(Cpu& c) { return c.bus_; }
  static uint32_t pc_of_instruction(const Cpu& c) { return c.current_pc_; }
  static bool thumb(const Cpu& c) { return c.state_.cpsr & kPsrT; }
  static bool privileged(const Cpu& c) { return (c.state_.cpsr & kPsrModeMask) != 0x10; }
  // User and System mode have no SPSR.
  static bool has_spsr(const Cpu& c) { return kModeBank[c.state_.cpsr & kPsrModeMask] != 0; }

  // Cost of a code fetch at addr (1 + wait states; 1 where nothing answers:
  // the aborted bus cycle). seq_half: a Thumb fetch of the second halfword
  // of the word fetched just before, served by the flash prefetch buffer.
  static uint32_t fetch_cost(Cpu& c, uint32_t addr, bool seq_half) {
    const Bus::CodeWindow w = c.bus_.code_window(addr);
    if (w.base == nullptr) return 1;
    return (seq_half && w.flash) ? 1 : w.fetch_cost;
  }
  // The two fetches that follow a PC write: the target (non-sequential) and
  // the next instruction, both charged at the target's memory. In Thumb
  // state from flash the second is the other half of the target's word
  // unless the target has bit 1 set.
  // The cycles of an exception's entry outside an instruction.
  static void entry_cycles(Cpu& c, uint64_t n) { c.entry_cycles(n); }
  static uint32_t refill_cost(Cpu& c, uint32_t target, bool thumb_state) {
    const Bus::CodeWindow w = c.bus_.code_window(target);
    const uint32_t n = w.base != nullptr ? w.fetch_cost : 1;
    return n + ((thumb_state && w.flash && (target & 2) == 0) ? 1 : n);
  }

  // Continue at target in the current state (bit 0, and in ARM state bit 1,
  // cleared: only BX changes state). Returns the refill cost.
  static uint32_t branch(Cpu& c, uint32_t target) {
    const bool t = thumb(c);
    target &= t ? ~1u : ~3u;
    c.next_pc_ = target;
    return refill_cost(c, target, t);
  }

  // B or B<cond> to target; a branch to itself may stop the run (self_branch).
  static uint32_t relative_branch(Cpu& c, uint32_t target) {
    const uint32_t cost = branch(c, target);
    if (target == c.current_pc_) [[unlikely]] self_branch(c, cost);
    return cost;
  }

  // The outer run loop must look before the next instruction: the state (T)
  // changed, or an interrupt may have become pending.
  static void attention(Cpu& c) { c.attention(); }
  // After a CPSR write that may have changed T or the masks.
  static void cpsr_written(Cpu& c, uint32_t old_cpsr) {
    if (((old_cpsr ^ c.state_.cpsr) & kPsrT) || (c.lines_ & ~c.state_.cpsr & (kPsrI | kPsrF))) c.attention();
    c.mask_written(old_cpsr);
  }

  // After a CPSR write: the mode change hook, if the mode bits changed. R15
  // is the next instruction's address while it runs.
  static void mode_changed(Cpu& c, uint32_t old_cpsr) {
    if (c.mode_change_hook_ == nullptr || ((old_cpsr ^ c.state_.cpsr) & kPsrModeMask) == 0) return;
    const uint32_t operand_pc = c.state_.r[15];
    c.state_.r[15] = c.next_pc_;
    c.mode_change_hook_(c.mode_change_context_, c, old_cpsr);
    c.state_.r[15] = operand_pc;
  }
  // Bank swap on a mode change; cpsr is not touched.
  static void switch_mode(CpuState& st, uint32_t to_mode);
  // Full CPSR write with the bank swap. An unimplemented mode changes nothing,
  // stops the run and leaves the PC at this instruction; returns false then.
  static bool write_cpsr(Cpu& c, uint32_t value);
  // SPSR -> CPSR of an exception return. In User/System mode (no SPSR) the
  // CPSR is kept. Returns false if the run stops (invalid mode).
  static bool restore_cpsr(Cpu& c);

  // Exception entry from the instruction being executed (or, for IRQ/FIQ and
  // prefetch aborts, the one about to be); returns the cycles of the vector
  // fetch and refill.
  static uint32_t enter_exception(Cpu& c, Exception e, uint32_t return_address, uint32_t instruction,
                                  uint32_t fault_address);
  // The instruction at a could not be fetched: it "executes" as a prefetch
  // abort. The aborted fetch takes one bus cycle.
  static void prefetch_abort(Cpu& c, uint32_t a, bool thumb_state);
  static uint32_t undefined(Cpu& c);                     // undefined instruction trap
  static uint32_t data_abort(Cpu& c, uint32_t address);  // the last access aborted
  static uint32_t swi(Cpu& c, uint32_t comment);
  // A B to itself: asks the hook, and either stops or fast-forwards the spin.
  static void self_branch(Cpu& c, uint32_t refill);
  static void unpredictable(Cpu& c, Unpredictable what);

  // User-bank registers (LDM/STM with ^ outside User/System mode).
  static uint32_t user_reg(const Cpu& c, unsigned n) { return c.reg(Mode::kUser, n); }
  static void set_user_reg(Cpu& c, unsigned n, uint32_t v) { c.set_reg(Mode::kUser, n, v); }
};

// ----------------------------------------------------------- ALU helpers

inline uint32_t ror32(uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

inline void set_nz(CpuState& st, uint32_t result) {
  st.cpsr = (st.cpsr & ~(kPsrN | kPsrZ)) | (result & kPsrN) | (result == 0 ? kPsrZ : 0);
}
inline void set_nzc(CpuState& st, uint32_t result, uint32_t carry) {
  st.cpsr = (st.cpsr & ~(kPsrN | kPsrZ | kPsrC)) | (result & kPsrN) | (result == 0 ? kPsrZ : 0) |
            (carry ? kPsrC : 0);
}
inline void set_nzcv(CpuState& st, uint32_t result, uint32_t carry, uint32_t overflow) {
  st.cpsr = (st.cpsr & 0x0FFF'FFFF) | (result & kPsrN) | (result == 0 ? kPsrZ : 0) | (carry ? kPsrC : 0) |
            (overflow ? kPsrV : 0);
}
inline uint32_t carry_flag(const CpuState& st) { return (st.cpsr >> 29) & 1; }

// a + b + carry_in, with the carry out and signed overflow.
inline uint32_t add_with_carry(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& carry, uint32_t& overflow) {
  const uint64_t wide = uint64_t{a} + b + carry_in;
  const uint32_t r = static_cast<uint32_t>(wide);
  carry = static_cast<uint32_t>(wide >> 32);
  overflow = ((a ^ r) & (b ^ r)) >> 31;
  return r;
}

enum ShiftType : unsigned { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3 };

// Shift by an immediate amount (0..31) as the instruction encodes it: LSR #0
// and ASR #0 mean #32, ROR #0 means RRX. carry: in = C flag, out = shifter carry.
template <unsigned Type>
inline uint32_t shift_immediate(uint32_t v, unsigned amount, uint32_t& carry) {
  if constexpr (Type == kLsl) {
    if (amount == 0) return v;
    carry = (v >> (32 - amount)) & 1;
    return v << amount;
  } else if constexpr (Type == kLsr) {
    if (amount == 0) {
      carry = v >> 31;
      return 0;
    }
    carry = (v >> (amount - 1)) & 1;
    return v >> amount;
  } else if constexpr (Type == kAsr) {
    if (amount == 0) {
      carry = v >> 31;
      return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
    }
    carry = (v >> (amount - 1)) & 1;
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
  } else {
    if (amount == 0) {  // RRX
      const uint32_t r = (carry << 31) | (v >> 1);
      carry = v & 1;
      return r;
    }
    carry = (v >> (amount - 1)) & 1;
    return ror32(v, amount);
  }
}

// Shift by a register: amount is Rs[7:0], 0..255.
template <unsigned Type>
inline uint32_t shift_register(uint32_t v, unsigned amount, uint32_t& carry) {
  if (amount == 0) return v;
  if constexpr (Type == kLsl) {
    if (amount < 32) {
      carry = (v >> (32 - amount)) & 1;
      return v << amount;
    }
    carry = amount == 32 ? (v & 1) : 0;
    return 0;
  } else if constexpr (Type == kLsr) {
    if (amount < 32) {
      carry = (v >> (amount - 1)) & 1;
      return v >> amount;
    }
    carry = amount == 32 ? (v >> 31) : 0;
    return 0;
  } else if constexpr (Type == kAsr) {
    if (amount < 32) {
      carry = (v >> (amount - 1)) & 1;
      return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
    }
    carry = v >> 31;
    return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
  } else {
    amount &= 31;
    if (amount == 0) {
      carry = v >> 31;
      return v;
    }
    carry = (v >> (amount - 1)) & 1;
    return ror32(v, amount);
  }
}

inline uint32_t shift_register(unsigned type, uint32_t v, unsigned amount, uint32_t& carry) {
  switch (type & 3) {
    case kLsl: return shift_register<kLsl>(v, amount, carry);
    case kLsr: return shift_register<kLsr>(v, amount, carry);
    case kAsr: return shift_register<kAsr>(v, amount, carry);
    default: return shift_register<kRor>(v, amount, carry);
  }
}

// Multiplier early termination: the number of 8-bit steps the multiplier
// takes for multiplier operand rs. Signed forms stop early on leading ones too.
inline uint32_t multiply_steps(uint32_t rs, bool is_signed) {
  const uint32_t x = is_signed ? rs ^ static_cast<uint32_t>(static_cast<int32_t>(rs) >> 31) : rs;
  if ((x >> 8) == 0) return 1;
  if ((x >> 16) == 0) return 2;
  if ((x >> 24) == 0) return 3;
  return 4;
}

// Word load result for an unaligned address: the aligned word rotated so the
// addressed byte is in bits 7..0.
inline uint32_t rotate_unaligned(uint32_t word, uint32_t addr) { return ror32(word, (addr & 3) * 8); }

}  // namespace sam7sim
