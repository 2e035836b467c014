// The block engine: instructions decoded once into records, run as chains
// of records with their cycles and instructions charged per chain.
//
// Records are kept per memory cell: a record per word of the flash and of
// the SRAM for ARM state, a record per halfword for Thumb state. A fetch
// address reaches its memory through the code window it falls in, so the
// boot area (flash or SRAM as mapped), the windows and their mirrors share
// the records of the cells they show. A record is decoded the first time its
// cell is executed in its state and dropped (fn = nullptr, its link "stop")
// when the cell is written: by a program store into an SRAM page that holds
// decoded code, or by a tool or the flash controller through the bus (see
// the bus's code listener). A store that overwrites the next instruction is
// seen by it.
//
// A chain runs the records from where the loop enters it to the next
// unconditional branch, each record's link calling the next one's (see
// ChainOf). The loop enters a chain only where no instruction boundary
// inside it can reach the loop's limit, and a taken branch goes on into the
// chain at its target on the same condition; so the loop, and with it
// interrupts, peripherals and hooks, sees the same instruction boundaries
// as the interpreter. Records a chain cannot run (general records, marked
// cells, accesses the bus's fast path does not serve) the loop runs one at
// a time with the Cpu's PC and counters stored as the interpreter has them,
// so everything they reach (the bus, the peripherals, the hooks, the
// self-branch fast-forward) sees the same state at the same point. The
// loop stops where the interpreter's does: before the first instruction at
// which the cycle count has reached the limit, or after an instruction
// that called attention() (interrupt, state or map change, exit request).
#include <sam7sim/cpu/cpu.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "arm_data_processing.h"
#include "arm_single_transfer.h"
#include "arm_status_register.h"
#include "exec.h"
#include "translate.h"

namespace sam7sim {

namespace {

// Instructions that touch only registers below R15 and the flags, and never
// the bus, a hook or the loop (see Op). ARM: data processing that neither
// writes nor reads R15, multiplies without the register overlaps reported as
// unpredictable.
bool arm_register_only(uint32_t i) {
  const unsigned d = (i >> 12) & 15, n = (i >> 16) & 15, s = (i >> 8) & 15, m = i & 15;
  const unsigned opcode = (i >> 21) & 15;
  const bool misc = ((i >> 20) & 0x19) == 0x10;  // TST..CMN without S: status register space
  const bool test = opcode >= 8 && opcode <= 11;
  const bool uses_n = opcode != 13 && opcode != 15;  // not MOV, MVN
  switch ((i >> 25) & 7) {
    case 0: {
      const uint32_t low = (i >> 4) & 15;
      if (low == 0b1001) {
        const uint32_t b = (i >> 20) & 0xFF;
        if ((b & 0xFC) == 0) return !(n == m || n == 15 || d == 15 || s == 15 || m == 15);  // MUL: Rd is 19..16
        if ((b & 0xF8) == 0x08) return !(n == d || n == m || d == m || n == 15 || d == 15 || s == 15 || m == 15);
        return false;
      }
      if (misc) return low == 0 && (i & 0x0FFF'0FFF) == 0x010F'0000 && d != 15;  // MRS Rd, CPSR
      if ((low & 0b1001) == 0b1001) return false;
      if ((!test && d == 15) || (uses_n && n == 15) || m == 15) return false;
      return (low & 1) == 0 || s != 15;
    }
    case 1:
      return !misc && (test || d != 15) && (!uses_n || n != 15);
    default:
      return false;
  }
}

// Thumb: formats 1-4, the high-register ADD/CMP/MOV away from R15, ADD Rd,
// SP and ADD SP.
bool thumb_register_only(uint32_t h) {
  if ((h >> 13) <= 1 || (h >> 10) == 0b010000) return true;
  if ((h >> 10) == 0b010001) {
    const unsigned d = (h & 7) | ((h >> 4) & 8), s = ((h >> 3) & 7) | ((h >> 3) & 8);
    return ((h >> 8) & 3) != 3 && d != 15 && s != 15;
  }
  return (h >> 11) == 0b10101 || (h >> 8) == 0b1011'0000;
}

// Whether a register-only ARM instruction writes R13: data processing other
// than the tests with Rd = SP, MRS into SP, a multiply with SP as (one half
// of) its destination.
bool arm_register_only_writes_sp(uint32_t i) {
  const unsigned d = (i >> 12) & 15, n = (i >> 16) & 15;
  if ((i & 0x0E00'0090) == 0x0000'0090 && (i & 0x60) == 0) {  // MUL, MLA, the long forms
    return n == 13 || ((i & (1u << 23)) && d == 13);
  }
  if (((i >> 20) & 0x19) == 0x10) return d == 13;  // MRS
  const unsigned opcode = (i >> 21) & 15;
  return (opcode < 8 || opcode > 11) && d == 13;
}

// Thumb: ADD/SUB SP, #imm; the high-register ADD and MOV into SP.
bool thumb_register_only_writes_sp(uint32_t h) {
  if ((h >> 8) == 0b1011'0000) return true;
  if ((h >> 10) == 0b010001) return ((h >> 8) & 3) != 1 && ((h & 7) | ((h >> 4) & 8)) == 13;
  return false;
}

// The access of a kMemory record.
void set_memory(Op& op, unsigned n, uint32_t imm, unsigned m, unsigned shift, bool pre, bool subtract, bool write,
                unsigned size, unsigned span) {
  op.kind = kMemory;
  op.n = static_cast<uint8_t>(n);
  op.imm = imm;
  op.m = static_cast<uint8_t>(m);
  op.shift = static_cast<uint8_t>(shift);
  op.size = static_cast<uint8_t>(size);
  op.span = static_cast<uint8_t>(span);
  op.flags = static_cast<uint8_t>((pre ? kPreIndexed : 0) | (subtract ? kSubtract : 0) | (write ? kWrite : 0));
}

// A single transfer the engine makes itself.
void set_single(Op& op, AccessForm access, unsigned d, bool writeback) {
  op.access = access;
  op.d = static_cast<uint8_t>(d);
  if (writeback) op.flags |= kWriteback;
}

// Start of an LDM/STM's accesses relative to the base, and their bytes.
void set_block(Op& op, unsigned n, uint32_t list, bool p, bool u, bool write) {
  const uint32_t bytes = 4 * static_cast<uint32_t>(std::popcount(list));
  const uint32_t start = u ? (p ? 4 : 0) : (p ? 0 - bytes : 4 - bytes);
  set_memory(op, n, start, kNoRegister, 0, true, false, write, 4, bytes);
}

// The register-only data-processing handlers by opcode, S, and form: 0 an
// immediate, 1-4 a register shifted by an immediate (LSL, LSR, ASR, ROR).
template <unsigned Index>
constexpr OpFn select_register_data_processing() {
  constexpr unsigned opcode = Index / 10, s = (Index / 5) & 1, form = Index % 5;
  if constexpr (form == 0) return &arm::register_data_processing<opcode, s != 0, arm::kImmediate, 0>;
  return &arm::register_data_processing<opcode, s != 0, arm::kImmediateShift, form - 1>;
}
template <size_t... I>
constexpr std::array<OpFn, sizeof...(I)> make_register_data_processing(std::index_sequence<I...>) {
  return {select_register_data_processing<I>()...};
}
constexpr std::array<OpFn, 160> kRegisterDataProcessing = make_register_data_processing(std::make_index_sequence<160>{});

void classify_arm(Op& op, uint32_t i) {
  const unsigned d = (i >> 12) & 15, n = (i >> 16) & 15, m = i & 15;
  const bool p = i & (1u << 24), u = i & (1u << 23), w = i & (1u << 21), l = i & (1u << 20);
  const bool writeback = !p || w;
  if (arm_register_only(i)) {
    op.kind = kRegisterOnly;
    if (arm_register_only_writes_sp(i)) op.flags |= kWritesSp;
    const bool immediate = i & (1u << 25);
    const bool misc = ((i >> 20) & 0x19) == 0x10;  // MRS
    if (((i >> 26) & 3) == 0 && !misc && (immediate || (i & 0x10) == 0) && (i & 0x0E00'0090) != 0x0000'0090) {
      // Data processing without a register-specified shift.
      const unsigned opcode = (i >> 21) & 15, s = (i >> 20) & 1;
      const unsigned form = immediate ? 0 : 1 + ((i >> 5) & 3);
      op.fn = kRegisterDataProcessing[opcode * 10 + s * 5 + form];
      op.size = static_cast<uint8_t>(d);
      op.n = static_cast<uint8_t>(n);
      op.m = static_cast<uint8_t>(m);
      op.shift = static_cast<uint8_t>((i >> 7) & 31);
      const unsigned rotation = (i >> 7) & 0x1E;
      op.imm = ror32(i & 0xFF, rotation);
      op.span = rotation != 0;
    }
  } else if ((i & 0x0FFF'FFF0) == 0x012F'FF10) {  // BX
    if (m != 15) {
      op.kind = kBranchExchange;
      op.m = static_cast<uint8_t>(m);
    }
  } else if ((i & 0x0DF0'F000) == 0x0120'F000 && ((i & (1u << 25)) || (i & 0xFF0) == 0)) {  // MSR CPSR
    if (i & (1u << 25)) {
      op.kind = kStatusWrite;
      op.m = kNoRegister;
      op.imm = ror32(i & 0xFF, (i >> 7) & 0x1E);
    } else if (m != 15) {
      op.kind = kStatusWrite;
      op.m = static_cast<uint8_t>(m);
    }
  } else if ((i & 0x0E00'0000) == 0x0A00'0000) {  // B, BL
    op.imm = static_cast<uint32_t>(static_cast<int32_t>(i << 8) >> 6);
    if (i & (1u << 24)) {
      op.kind = kBranchLink;
    } else if (op.imm != 0u - 8) {  // a branch to itself stays general (the self-branch hook)
      op.kind = kBranch;
    }
  } else if ((i & 0x0C00'0000) == 0x0400'0000) {  // LDR, STR
    const bool reg = i & (1u << 25);
    if ((l && d == 15) || (writeback && n == 15) || (reg && (i & 0x70) != 0)) return;  // only LSL #amount
    const unsigned size = (i & (1u << 22)) ? 1 : 4;
    if (reg) {
      set_memory(op, n, 0, m, (i >> 7) & 31, p, !u, !l, size, size);
    } else {
      set_memory(op, n, u ? (i & 0xFFF) : 0 - (i & 0xFFF), kNoRegister, 0, p, false, !l, size, size);
    }
    set_single(op, size == 1 ? kAccessByte : kAccessWord, d, writeback);
    if ((writeback && n == 13) || (l && d == 13)) op.flags |= kWritesSp;
  } else if ((i & 0x0E00'0090) == 0x0000'0090 && (i & 0x60) != 0) {  // LDRH, STRH, LDRSB, LDRSH
    const unsigned sh = (i >> 5) & 3;
    if ((!l && sh != 1) || (l && d == 15) || (writeback && n == 15)) return;
    const unsigned size = sh == 2 ? 1 : 2;
    if (i & (1u << 22)) {
      const uint32_t imm = ((i >> 4) & 0xF0) | (i & 0xF);
      set_memory(op, n, u ? imm : 0 - imm, kNoRegister, 0, p, false, !l, size, size);
    } else {
      set_memory(op, n, 0, m, 0, p, !u, !l, size, size);
    }
    set_single(op, sh == 1 ? kAccessHalfword : sh == 2 ? kAccessSignedByte : kAccessSignedHalfword, d, writeback);
    if ((writeback && n == 13) || (l && d == 13)) op.flags |= kWritesSp;
  } else if ((i & 0x0E00'0000) == 0x0800'0000) {  // LDM, STM
    const uint32_t list = i & 0xFFFF;
    if (list == 0 || (i & (1u << 22)) || n == 15 || (l && (list & 0x8000))) return;
    set_block(op, n, list, p, u, !l);
    if ((w && n == 13) || (l && (list & (1u << 13)))) op.flags |= kWritesSp;
  }
}

void classify_thumb(Op& op, uint32_t h) {
  const unsigned rd = h & 7, rb = (h >> 3) & 7;
  if (thumb_register_only(h)) {
    op.kind = kRegisterOnly;
    if (thumb_register_only_writes_sp(h)) op.flags |= kWritesSp;
  } else if ((h & 0xFF87) == 0x4700) {  // BX Rs
    if (((h >> 3) & 15) != 15) {
      op.kind = kBranchExchange;
      op.m = static_cast<uint8_t>((h >> 3) & 15);
    }
  } else if ((h >> 11) == 0b01001) {  // LDR Rd, [PC, #imm]
    set_memory(op, 15, (h & 0xFF) * 4, kNoRegister, 0, true, false, false, 4, 4);
    op.flags |= kAlignBase;
    set_single(op, kAccessWord, (h >> 8) & 7, false);
  } else if ((h >> 12) == 0b0101) {  // [Rb, Ro]
    constexpr uint8_t kSizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};  // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    const unsigned op_code = (h >> 9) & 7;
    set_memory(op, rb, 0, (h >> 6) & 7, 0, true, false, op_code <= 2, kSizes[op_code], kSizes[op_code]);
    constexpr AccessForm kForms[8] = {kAccessWord, kAccessHalfword, kAccessByte, kAccessSignedByte,
                                      kAccessWord, kAccessHalfword, kAccessByte, kAccessSignedHalfword};
    set_single(op, kForms[op_code], rd, false);
  } else if ((h >> 13) == 0b011 || (h >> 12) == 0b1000) {  // [Rb, #offset5]
    const unsigned size = (h >> 13) == 0b011 ? ((h & 0x1000) ? 1 : 4) : 2;
    set_memory(op, rb, ((h >> 6) & 31) * size, kNoRegister, 0, true, false, !(h & 0x800), size, size);
    set_single(op, size == 4 ? kAccessWord : size == 2 ? kAccessHalfword : kAccessByte, rd, false);
  } else if ((h >> 12) == 0b1001) {  // [SP, #imm8]
    set_memory(op, 13, (h & 0xFF) * 4, kNoRegister, 0, true, false, !(h & 0x800), 4, 4);
    set_single(op, kAccessWord, (h >> 8) & 7, false);
  } else if ((h >> 12) == 0b1011 && ((h >> 9) & 3) == 2) {  // PUSH, POP
    const bool load = h & 0x800;
    if (load && (h & 0x100)) return;  // POP {PC}: a branch
    const uint32_t list = (h & 0xFF) | ((h & 0x100) ? 0x4000u : 0);
    if (list == 0) return;
    set_block(op, 13, list, !load, load, !load);
    op.flags |= kWritesSp;
  } else if ((h >> 12) == 0b1100) {  // STMIA, LDMIA
    if ((h & 0xFF) == 0) return;
    set_block(op, (h >> 8) & 7, h & 0xFF, false, true, !(h & 0x800));
  } else if ((h >> 12) == 0b1101 && ((h >> 8) & 15) < 14) {  // B<cond>
    op.imm = static_cast<uint32_t>(static_cast<int32_t>(h << 24) >> 23);
    if (op.imm == 0u - 4) return;  // to itself: the handler asks the self-branch hook
    op.kind = kBranch;
    op.cond_mask = kConditionPasses[(h >> 8) & 15];
  } else if ((h >> 11) == 0b11100) {  // B
    op.imm = static_cast<uint32_t>(static_cast<int32_t>(h << 21) >> 20);
    if (op.imm != 0u - 4) op.kind = kBranch;
  } else if ((h >> 11) == 0b11110) {
    op.kind = kThumbLinkHigh;
    op.imm = static_cast<uint32_t>(static_cast<int32_t>(h << 21) >> 9);
  } else if ((h >> 11) == 0b11111) {
    op.kind = kThumbLinkLow;
    op.imm = (h & 0x7FF) << 1;
  }
}

template <bool Thumb>
void decode(Op& op, const uint8_t* cell) {
  op = Op{};
  if constexpr (Thumb) {
    uint16_t h;
    std::memcpy(&h, cell, 2);
    op.fn = kThumbOps[thumb_index(h)];
    op.instr = h;
    op.cond_mask = 0xFFFF;
    classify_thumb(op, h);
  } else {
    uint32_t w;
    std::memcpy(&w, cell, 4);
    op.fn = kArmOps[arm_index(w)];
    op.instr = w;
    op.cond_mask = kConditionPasses[w >> 28];
    classify_arm(op, w);
  }
}


}  // namespace

// The records as links of a chain: each runs its instruction and calls the
// next record's link (a tail call: the chain is one jump per instruction),
// or leaves the chain, noting where (chain_exit_: the first record not
// run) and, after a taken branch, the target. The loop that entered the
// chain charges the fetches of the records run; the links return the
// cycles beyond them. Nothing a link reaches needs the Cpu's counters or
// PC: a record that would (a general record, an access the fast path does
// not serve, a state change) stops the chain before it, and the loop runs
// it as the interpreter does.
//
// Profiled: the links of a cycle profile, which also charge each record's
// cycles to its code slot (chains then do not go on into one another).
template <bool Profiled>
struct ChainOf {
  static uint32_t stop(Cpu& c, const Op* op, uint32_t extra) {
    c.chain_exit_ = op;
    c.chain_branched_ = false;
    return extra;
  }
  // op has run, adding own cycles beyond its fetch: a profile charges
  // them and the fetch to its slot.
  [[gnu::always_inline]] static void ran(Cpu& c, const Op* op, uint32_t own) {
    if constexpr (Profiled) {
      c.profile_costs_[op->slot] += (op->odd ? c.chain_odd_cost_ : c.chain_fetch_cost_) + own;
    }
  }
  // Leaves after op, which has run (extra: the cycles beyond the fetches so
  // far, own among them).
  [[gnu::always_inline]] static uint32_t leave(Cpu& c, const Op* op, uint32_t extra, uint32_t own = 0) {
    ran(c, op, own);
    return stop(c, op + 1, extra);
  }
  [[gnu::always_inline]] static uint32_t next(Cpu& c, const Op* op, uint32_t extra, uint32_t own = 0) {
    ran(c, op, own);
    return op[1].chain(c, op + 1, extra);
  }
  static bool passes(const Cpu& c, const Op* op) { return (op->cond_mask >> (c.state_.cpsr >> 28)) & 1; }
  // op's condition failed: it costs its fetch (and, counting outcomes, a
  // failure noted).
  static uint32_t failed(Cpu& c, const Op* op, uint32_t extra) {
    if (c.fail_marks_ != nullptr) [[unlikely]] ++c.fail_marks_[op - c.records_.get()];
    return next(c, op, extra);
  }
  template <bool Thumb>
  static uint32_t address_of(const Cpu& c, const Op* op) {
    return c.chain_pc_ + static_cast<uint32_t>(op - c.chain_first_) * (Thumb ? 2 : 4);
  }
  // After a record that may have moved SP: the loop compares it with the
  // stack floor.
  static uint32_t go_on_checking_sp(Cpu& c, const Op* op, uint32_t extra, uint32_t own) {
    if (c.state_.r[13] < c.stack_floor_) [[unlikely]] return leave(c, op, extra, own);
    return next(c, op, extra, own);
  }

  // A register-only record through its handler.
  template <bool Cond, bool Sp>
  static uint32_t call(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    const uint32_t own = op->fn(c, *op);
    extra += own;
    if constexpr (Sp) return go_on_checking_sp(c, op, extra, own);
    return next(c, op, extra, own);
  }
  // Register-only data processing with its handler inlined.
  template <OpFn F, bool Cond>
  static uint32_t direct(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    F(c, *op);  // no extra cycles
    return next(c, op, extra);
  }

  // MRS Rd, CPSR (Rd not SP), as arm::mrs does it.
  template <bool Cond>
  static uint32_t read_status(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    c.state_.r[(op->instr >> 12) & 15] = c.state_.cpsr;
    return next(c, op, extra);
  }

  template <bool Thumb, bool Cond, uint8_t Form, bool Write, bool Pc>
  static uint32_t memory(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    CpuState& st = c.state_;
    if constexpr (Pc) st.r[15] = address_of<Thumb>(c, op) + 2 * (Thumb ? 2 : 4);
    uint32_t moved;
    const uint32_t address = access_address<Thumb>(st, *op, moved);
    const Bus::FastView& fast = *c.chain_fast_;
    if (!fast.serves(address, op->span, kAccessSize[Form], Write)) return stop(c, op, extra);
    uint32_t own;
    if constexpr (Form == kAccessBlock) {
      own = op->fn(c, *op);
    } else {
      own = transfer<Form, Write>(c, *op, address, moved, fast);
    }
    extra += own;
    if (op->flags & kWritesSp) return go_on_checking_sp(c, op, extra, own);
    return next(c, op, extra, own);
  }
  template <bool Thumb, bool Cond, bool Pc>
  static ChainFn memory_link(uint8_t form, bool write) {
    switch (form) {
      case kAccessBlock:
        return write ? &memory<Thumb, Cond, kAccessBlock, true, Pc> : &memory<Thumb, Cond, kAccessBlock, false, Pc>;
      case kAccessWord:
        return write ? &memory<Thumb, Cond, kAccessWord, true, Pc> : &memory<Thumb, Cond, kAccessWord, false, Pc>;
      case kAccessByte:
        return write ? &memory<Thumb, Cond, kAccessByte, true, Pc> : &memory<Thumb, Cond, kAccessByte, false, Pc>;
      case kAccessHalfword:
        return write ? &memory<Thumb, Cond, kAccessHalfword, true, Pc>
                     : &memory<Thumb, Cond, kAccessHalfword, false, Pc>;
      case kAccessSignedByte:
        return &memory<Thumb, Cond, kAccessSignedByte, false, Pc>;
      default:
        return &memory<Thumb, Cond, kAccessSignedHalfword, false, Pc>;
    }
  }

  // Whether a kMemory record reads the PC: as the base or the offset, or
  // stored (by STR or an STM; the value stored is R15 + 4).
  template <bool Thumb>
  static bool uses_pc(const Op& op) {
    if (op.n == 15 || op.m == 15) return true;
    if (!(op.flags & kWrite)) return false;
    return op.access == kAccessBlock ? !Thumb && (op.instr & 0x8000) : op.d == 15;
  }
  // The address of a kMemory record's (first) access, with R15 stored;
  // moved: the base plus the offset (the writeback).
  template <bool Thumb>
  static uint32_t access_address(const CpuState& st, const Op& op, uint32_t& moved) {
    uint32_t address = st.r[op.n];
    if (Thumb && (op.flags & kAlignBase)) address &= ~3u;
    uint32_t offset_value = op.imm;
    if (op.m != kNoRegister) {
      const uint32_t r = st.r[op.m] << op.shift;
      offset_value = (op.flags & kSubtract) ? offset_value - r : offset_value + r;
    }
    moved = address + offset_value;
    return (op.flags & kPreIndexed) ? moved : address;
  }

  // A single transfer as arm::transfer and thumb::transfer make it, through
  // the bus's fast path: the value stored is read before the writeback, a
  // loaded value wins over it. Returns its cycles beyond the fetch.
  static constexpr uint8_t kAccessSize[] = {4, 4, 1, 2, 1, 2};  // by AccessForm
  template <uint8_t Form, bool Write>
  static uint32_t transfer(Cpu& c, const Op& op, uint32_t address, uint32_t moved, const Bus::FastView& fast) {
    constexpr uint32_t kSize = kAccessSize[Form];
    CpuState& st = c.state_;
    const uint32_t w = address >> 20;
    const uint32_t cell = address & fast.mask[w] & ~(kSize - 1u);
    uint8_t* const at = fast.base[w] + cell;
    if constexpr (Write) {
      write_cell<kSize>(at, st.r[op.d] + (op.d == 15 ? 4 : 0));  // a stored PC is the address + 12
      c.bus_.sram_stored(cell, kSize);
      if (op.flags & kWriteback) st.r[op.n] = moved;
      return 1;
    } else {
      const uint32_t raw = read_cell<kSize>(at);
      uint32_t value;
      if constexpr (Form == kAccessWord) value = loaded_value<kLoadWord>(raw, address);
      else if constexpr (Form == kAccessByte) value = raw;
      else if constexpr (Form == kAccessHalfword) value = loaded_value<kLoadHalfword>(raw, address);
      else if constexpr (Form == kAccessSignedByte) value = loaded_value<kLoadSignedByte>(raw, address);
      else value = loaded_value<kLoadSignedHalfword>(raw, address);
      if (op.flags & kWriteback) st.r[op.n] = moved;
      st.r[op.d] = value;  // a loaded base wins over the writeback
      return fast.read_cost[w] + 1;  // the access and the load's internal cycle
    }
  }
  // The same, by the record's form (the engine's single steps).
  static uint32_t transfer(Cpu& c, const Op& op, uint32_t address, uint32_t moved, bool write,
                           const Bus::FastView& fast) {
    switch (op.access) {
      case kAccessWord:
        return write ? transfer<kAccessWord, true>(c, op, address, moved, fast)
                     : transfer<kAccessWord, false>(c, op, address, moved, fast);
      case kAccessByte:
        return write ? transfer<kAccessByte, true>(c, op, address, moved, fast)
                     : transfer<kAccessByte, false>(c, op, address, moved, fast);
      case kAccessHalfword:
        return write ? transfer<kAccessHalfword, true>(c, op, address, moved, fast)
                     : transfer<kAccessHalfword, false>(c, op, address, moved, fast);
      case kAccessSignedByte:
        return transfer<kAccessSignedByte, false>(c, op, address, moved, fast);
      default:
        return transfer<kAccessSignedHalfword, false>(c, op, address, moved, fast);
    }
  }

  // The fetches after a branch to target (see Exec::refill_cost).
  template <bool Thumb>
  static uint32_t refill(Cpu& c, uint32_t target) {
    if ((target >> 20) != c.chain_window_) return Exec::refill_cost(c, target, Thumb);
    return refill_in<Thumb>(c.chain_fetch_cost_, c.chain_sram_, target);
  }
  // The same within a window of the given fetch cost, flash or SRAM: in
  // Thumb state from flash, a target in the upper half of a word comes with
  // the fetch of the lower half.
  template <bool Thumb>
  static uint32_t refill_in(uint32_t fetch, bool sram, uint32_t target) {
    return fetch + ((Thumb && !sram && (target & 2) == 0) ? 1 : fetch);
  }
  // The fetch cycles of the records from the chain's first to op.
  template <bool Thumb>
  static uint32_t fetches(const Cpu& c, uint32_t n) {
    if constexpr (Thumb) {
      const uint32_t odd = (n + ((c.chain_pc_ >> 1) & 1)) / 2;  // halfwords at addresses with bit 1 set
      return odd * c.chain_odd_cost_ + (n - odd) * c.chain_fetch_cost_;
    }
    return n * c.chain_fetch_cost_;
  }
  // A taken branch at op to target: on into the chain there if it is
  // counted, in the same window, and no instruction boundary up to its end
  // can reach the limit; else the chain ends.
  template <bool Thumb>
  static uint32_t taken(Cpu& c, const Op* op, uint32_t extra, uint32_t target) {
    if ((target >> 20) != c.chain_window_) {
      const uint32_t refill = Exec::refill_cost(c, target, Thumb);
      return leave_to(c, op, extra + refill, target, refill);
    }
    return taken_here<Thumb>(c, op, extra, target, c.chain_ops_ + (target & c.chain_mask_) / (Thumb ? 2 : 4));
  }
  // (own: the branch's refill, in extra.)
  static uint32_t leave_to(Cpu& c, const Op* op, uint32_t extra, uint32_t target, uint32_t own) {
    ran(c, op, own);
    c.chain_exit_ = op + 1;
    c.chain_branched_ = true;
    c.chain_target_ = target;
    return extra;
  }
  // Whether a taken branch at op may go on into the chain at to (at
  // target; to_fetch_cost: the fetch cost there): the chain there is
  // counted, links are left, and no instruction boundary up to its end can
  // reach the limit. If so, the chains so far are charged and to is the
  // chain now. SameState: the jump stays in the state (then the jump
  // filter may spare the hook it).
  template <bool Thumb, bool SameState = true>
  static bool go_on(Cpu& c, const Op* op, uint32_t extra, const Op* to, uint32_t to_fetch_cost, uint32_t target,
                    uint32_t own) {
    if (c.chain_links_ == 0) return false;
    const uint32_t n = static_cast<uint32_t>(op + 1 - c.chain_first_);
    const uint64_t spent = fetches<Thumb>(c, n) + extra;
    if (to->chain_length - 1u >= kNoChain - 1u ||
        c.chain_budget_ <= spent + uint64_t{to->chain_length} * to_fetch_cost + to->chain_extra)
      return false;
    const uint32_t from = address_of<Thumb>(c, op);
    if constexpr (Profiled) ran(c, op, own);
    c.chain_budget_ -= spent;
    c.chain_count_ += n;
    if (c.run_marks_ != nullptr) [[unlikely]] c.mark_run(c.chain_first_, op + 1);
    --c.chain_links_;
    c.chain_last_ = from;
    c.chain_first_ = to;
    c.chain_pc_ = target;
    if constexpr (Profiled) {
      // The jump, reported before its target starts, with the counters as
      // after the branch. (The hook may stop the run: see gone_on.)
      constexpr uint32_t kStep = Thumb ? 2 : 4;
      if (target != from + kStep && c.jump_hook_ != nullptr && (!SameState || reported(c, from + kStep, target, to))) {
        c.cycles_ = c.chain_start_cycles_ + (c.chain_start_budget_ - c.chain_budget_);
        c.instructions_ = c.chain_start_count_ + c.chain_count_;
        c.current_pc_ = from;
        c.state_.r[15] = target;
        c.jump_hook_(c.jump_context_, c, from, target);
      }
    }
    return true;
  }
  // Whether a jump within the state to target (the record to) is one the
  // jump filter does not spare.
  static bool reported(const Cpu& c, uint32_t after, uint32_t target, const Op* to) {
    const Cpu::JumpFilter* f = c.jump_filter_;
    return f == nullptr || f->all || (c.state_.r[14] & ~1u) == after || f->returns[(target >> 1) & 63] != 0 ||
           f->starts[to->slot] != 0;
  }
  // After go_on: into the chain at to, unless a profile's jump hook stopped
  // the run (then the chain stops there, nothing of it run).
  static uint32_t gone_on(Cpu& c, const Op* to) {
    if (Profiled && c.stop_at_ == 0) return stop(c, to, 0);
    return to->chain(c, to, 0);
  }
  // A taken branch to the record to, in the window of the chain.
  template <bool Thumb>
  static uint32_t taken_here(Cpu& c, const Op* op, uint32_t extra, uint32_t target, const Op* to) {
    const uint32_t fetch = c.chain_fetch_cost_;
    const uint32_t refill = refill_in<Thumb>(fetch, c.chain_sram_, target);
    extra += refill;
    if (go_on<Thumb>(c, op, extra, to, fetch, target, refill)) return gone_on(c, to);
    return leave_to(c, op, extra, target, refill);
  }
  // A BX to the other state at op, the state already changed: on into the
  // chain at target in the other state if its code window is the one that
  // state ran in last and the chain there is counted and fits the limit;
  // else the chain ends (and the loop of the other state goes on).
  template <bool Thumb>
  static uint32_t switch_state(Cpu& c, const Op* op, uint32_t extra, uint32_t target);

  template <bool Thumb, bool Link, bool Cond>
  static uint32_t branch(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    const uint32_t pc = address_of<Thumb>(c, op);
    if (!Thumb && Link) c.state_.r[14] = pc + 4;
    const uint32_t target = pc + 2 * (Thumb ? 2 : 4) + op->imm;
    if (op->link != 0) return taken_here<Thumb>(c, op, extra, target, op + op->link);
    return taken<Thumb>(c, op, extra, target);
  }
  template <bool Thumb, bool Cond>
  static uint32_t branch_exchange(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    CpuState& st = c.state_;
    const uint32_t target = st.r[op->m];
    if ((target & 1) != (Thumb ? 1u : 0u)) {
      // To the other state: the chain ends, and the loop of that state
      // goes on (as arm::branch_exchange and thumb::high_register do it).
      if constexpr (Thumb) {
        st.cpsr &= ~kPsrT;
      } else {
        st.cpsr |= kPsrT;
      }
      return switch_state<Thumb>(c, op, extra, target & (Thumb ? ~3u : ~1u));
    }
    return taken<Thumb>(c, op, extra, target & (Thumb ? ~1u : ~3u));
  }
  static uint32_t thumb_link_high(Cpu& c, const Op* op, uint32_t extra) {
    c.state_.r[14] = address_of<true>(c, op) + 4 + op->imm;
    return next(c, op, extra);
  }
  static uint32_t thumb_link_low(Cpu& c, const Op* op, uint32_t extra) {
    CpuState& st = c.state_;
    const uint32_t target = (st.r[14] + op->imm) & ~1u;
    st.r[14] = (address_of<true>(c, op) + 2) | 1;
    return taken<true>(c, op, extra, target);
  }
  // MSR as arm::msr does it, where it changes neither the mode nor T.
  template <bool Cond>
  static uint32_t status_write(Cpu& c, const Op* op, uint32_t extra) {
    if (Cond && !passes(c, op)) return failed(c, op, extra);
    CpuState& st = c.state_;
    const uint32_t value = op->m == kNoRegister ? op->imm : st.r[op->m];
    uint32_t field_mask = 0;
    if (op->instr & (1u << 19)) field_mask |= 0xFF00'0000;
    if (op->instr & (1u << 18)) field_mask |= 0x00FF'0000;
    if (op->instr & (1u << 17)) field_mask |= 0x0000'FF00;
    if (op->instr & (1u << 16)) field_mask |= 0x0000'00FF;
    field_mask &= arm::kPsrImplemented;
    if ((st.cpsr & kPsrModeMask) == 0x10) field_mask &= 0xFF00'0000;
    if (((value ^ st.cpsr) & field_mask & (kPsrT | kPsrModeMask)) != 0) return stop(c, op, extra);
    const uint32_t old = st.cpsr;
    st.cpsr = (st.cpsr & ~field_mask) | (value & field_mask);
    // The I bit changed under the interrupt mask hook: it is due (the loop
    // calls it). An interrupt unmasked while its line is asserted:
    // attention(). Either way the chain leaves.
    const bool hook_due = c.mask_hook_ != nullptr && ((old ^ st.cpsr) & kPsrI) != 0;
    if (hook_due) [[unlikely]] c.mask_pending_ = true;
    const bool unmasked = (c.lines_ & ~st.cpsr & (kPsrI | kPsrF)) != 0;
    if (unmasked) c.attention();
    if (hook_due || unmasked) return leave(c, op, extra);
    return next(c, op, extra);
  }

  // The link of a decoded record, and its part in a chain.
  template <bool Thumb>
  static void link(Op& op);
  // The most cycles a record running in a chain adds beyond its fetch
  // (a taken branch ends the chain: its refill is charged after the last
  // instruction boundary inside the chain).
  static uint32_t most_extra(const Op& op) {
    if (op.kind == kMemory) {
      if (op.access != kAccessBlock) return kMaxAccessCost + 1;
      return (op.span / 4) * kMaxAccessCost + 2;
    }
    return op.kind == kRegisterOnly ? kMaxRegisterOnlyExtra : 0;
  }
};

template <bool Profiled>
template <bool Thumb>
uint32_t ChainOf<Profiled>::switch_state(Cpu& c, const Op* op, uint32_t extra, uint32_t target) {
  constexpr bool kTo = !Thumb;  // the state now
  const CodeView& view = c.chain_views_[kTo ? 1 : 0];
  if ((target >> 20) != view.window) {
    const uint32_t refill = Exec::refill_cost(c, target, kTo);
    return leave_to(c, op, extra + refill, target, refill);
  }
  const uint32_t refill = refill_in<kTo>(view.fetch_cost, view.sram, target);
  extra += refill;
  const Op* to = view.ops + (target & view.mask) / (kTo ? 2 : 4);
  if (!go_on<Thumb, false>(c, op, extra, to, view.fetch_cost, target, refill)) return leave_to(c, op, extra, target, refill);
  c.chain_thumb_ = kTo;
  c.chain_sram_ = view.sram;
  c.chain_window_ = view.window;
  c.chain_fetch_cost_ = view.fetch_cost;
  c.chain_odd_cost_ = view.odd_cost;
  c.chain_mask_ = view.mask;
  c.chain_ops_ = view.ops;
  return gone_on(c, to);
}

// What does not depend on the profile.
using Chain = ChainOf<false>;

namespace {

// The register-only data processing links by opcode, S, and form (as
// kRegisterDataProcessing), without and with a condition.
template <bool Profiled, size_t... I>
constexpr std::array<ChainFn, 2 * sizeof...(I)> make_chain_data_processing(std::index_sequence<I...>) {
  return {&ChainOf<Profiled>::template direct<kRegisterDataProcessing[I], false>...,
          &ChainOf<Profiled>::template direct<kRegisterDataProcessing[I], true>...};
}
template <bool Profiled>
constexpr std::array<ChainFn, 320> kChainDataProcessing =
    make_chain_data_processing<Profiled>(std::make_index_sequence<160>{});

}  // namespace

template <bool Profiled>
template <bool Thumb>
void ChainOf<Profiled>::link(Op& op) {
  const bool cond = op.cond_mask != 0xFFFF;
  op.chain_class = kChainGoes;
  switch (op.kind) {
    case kRegisterOnly: {
      if (op.flags & kWritesSp) {
        op.chain = cond ? &call<true, true> : &call<false, true>;
      } else {
        op.chain = cond ? &call<true, false> : &call<false, false>;
        for (unsigned i = 0; i < 160; ++i) {
          if (op.fn == kRegisterDataProcessing[i]) op.chain = kChainDataProcessing<Profiled>[cond ? 160 + i : i];
        }
        if (!Thumb && (op.instr & 0x0FFF'0FFF) == 0x010F'0000) op.chain = cond ? &read_status<true> : &read_status<false>;
      }
      return;
    }
    case kMemory: {
      const bool write = op.flags & kWrite;
      const bool pc = uses_pc<Thumb>(op);
      if (cond) {
        op.chain = pc ? memory_link<Thumb, true, true>(op.access, write) : memory_link<Thumb, true, false>(op.access, write);
      } else {
        op.chain = pc ? memory_link<Thumb, false, true>(op.access, write) : memory_link<Thumb, false, false>(op.access, write);
      }
      return;
    }
    case kBranch:
      op.chain = cond ? &branch<Thumb, false, true> : &branch<Thumb, false, false>;
      break;
    case kBranchLink:
      op.chain = cond ? &branch<Thumb, true, true> : &branch<Thumb, true, false>;
      break;
    case kBranchExchange:
      op.chain = cond ? &branch_exchange<Thumb, true> : &branch_exchange<Thumb, false>;
      break;
    case kThumbLinkHigh:
      if (!Thumb) break;
      op.chain = &thumb_link_high;
      return;
    case kThumbLinkLow:
      if (!Thumb) break;
      op.chain = &thumb_link_low;
      op.chain_class = kChainEnds;
      return;
    case kStatusWrite:
      if (Thumb) break;
      op.chain = cond ? &status_write<true> : &status_write<false>;
      return;
    default:
      break;
  }
  if (op.kind == kBranch || op.kind == kBranchLink || op.kind == kBranchExchange) {
    // A conditional branch not taken lets the chain go on.
    if (!cond) op.chain_class = kChainEnds;
    return;
  }
  op.chain = &stop;
  op.chain_class = kChainStops;
}

const char* engine_name(Engine engine) {
  switch (engine) {
    case Engine::kInterpreter: return "interpreter";
    case Engine::kBlocks: return "blocks";
    default: return "translate";
  }
}

Engine default_engine() {
  const char* name = std::getenv("SAM7SIM_ENGINE");
  if (name == nullptr || *name == '\0' || std::strcmp(name, "translate") == 0) return Engine::kTranslate;
  if (std::strcmp(name, "blocks") == 0) return Engine::kBlocks;
  if (std::strcmp(name, "interpreter") == 0) return Engine::kInterpreter;
  throw std::invalid_argument(std::string("SAM7SIM_ENGINE: unknown engine '") + name +
                              "' (interpreter, blocks or translate)");
}

void Cpu::code_written(bool flash, uint32_t offset, uint32_t size) {
  if (size == 0) return;
  const uint32_t memory_size = flash ? kFlashSize : kSramSize;
  if (offset >= memory_size) return;
  if (size > memory_size - offset) size = memory_size - offset;
  for (unsigned state = 0; state < 2; ++state) {
    Op* ops = ops_[flash ? 0 : 1][state];
    if (ops == nullptr) continue;
    const unsigned shift = state == 0 ? 2 : 1;
    const uint32_t first = offset >> shift, last = (offset + size - 1) >> shift;
    for (uint32_t k = first; k <= last; ++k) {
      ops[k].fn = nullptr;
      ops[k].chain = &Chain::stop;
      ops[k].linked = nullptr;
      ops[k].chain_class = kChainStops;
      ops[k].chain_length = 0;
    }
    // Chains counted from before the range run into it: count them again.
    for (uint32_t k = first; k > 0;) {
      Op& before = ops[--k];
      if (before.fn == nullptr || before.chain_class != kChainGoes) break;
      before.chain_length = 0;
      if (before.linked != nullptr) {  // a translation covered the range
        before.chain = before.linked;
        before.linked = nullptr;
      }
    }
  }
}

void Cpu::drop_decoded() {
  code_written(true, 0, kFlashSize);
  code_written(false, 0, kSramSize);
}

bool Cpu::marked_cell(bool flash, uint32_t offset) const {
  const uint32_t mask = (flash ? kFlashSize : kSramSize) - 1;
  for (unsigned i = 0; i < breakpoint_count_; ++i)
    if ((breakpoints_[i] & mask) == offset) return true;
  for (unsigned i = 0; i < probe_count_; ++i)
    if ((probes_[i] & mask) == offset) return true;
  return false;
}

namespace {

// Counts the chain from ops[k] (decoded): the records it runs at most and
// the most cycles they add beyond their fetches, decoding the records it
// meets. It ends at an unconditional branch (included), before a record
// that stops it, at the memory's end, or after kMaxChain records (then no
// chain starts at k: the loop runs one instruction and counts again from
// the next).
template <class Decode>
void count_chain(Op* ops, uint32_t k, uint32_t records, Decode decode_at) {
  Op& start = ops[k];
  uint32_t n = 0, extra = 0;
  for (;;) {
    if (k + n >= records) break;
    Op& r = ops[k + n];
    if (r.fn == nullptr) decode_at(r, k + n);
    if (r.chain_class == kChainStops) break;
    extra += Chain::most_extra(r);
    ++n;
    if (r.chain_class == kChainEnds) break;
    if (n == kMaxChain) {
      n = 0;
      break;
    }
  }
  start.chain_length = n == 0 ? kNoChain : static_cast<uint16_t>(n);
  start.chain_extra = extra;
}

}  // namespace

// Off the loop's path: the hook, and the observed loop if SP stays below.
void Cpu::stack_floor_below(uint64_t cycles, uint64_t count, uint32_t last, uint32_t pc) {
  if (stack_floor_hook_ == nullptr) return;
  cycles_ = cycles;
  instructions_ = count;
  current_pc_ = last;
  state_.r[15] = pc;
  stack_floor_hook_(stack_floor_context_, *this, state_.r[13]);
  if (stack_floor_hook_ != nullptr && state_.r[13] < stack_floor_) attention();
}

void Cpu::run_blocks() {
  // What the bus's fast path serves: the map does not change while the
  // loop runs (a change calls attention(), which ends it).
  const Bus::FastView fast(bus_);
  chain_fast_ = &fast;
  bool thumb = state_.cpsr & kPsrT;
  CodeView views[2];
  chain_views_ = views;
  while (thumb ? run_blocks_in<true>(views[1]) : run_blocks_in<false>(views[0])) {
    thumb = !thumb;
    pass_pc_ = kNoPass;  // passing a breakpoint is for the run's first instruction only
  }
  chain_fast_ = nullptr;
  chain_views_ = nullptr;
}

template <bool Thumb>
bool Cpu::run_blocks_in(CodeView& view) {
  constexpr uint32_t kStep = Thumb ? 2 : 4;
  CpuState& st = state_;
  uint64_t cycles = cycles_, count = instructions_;
  // Two loads into general registers: the counters were just stored one by
  // one, and one wide load of both would wait for the stores to drain.
  asm("" : "+r"(cycles), "+r"(count));
  uint64_t stop = stop_at_;
  uint32_t pc = st.r[15] & (Thumb ? ~1u : ~3u);
  uint32_t last = current_pc_;
  // pass_breakpoint(): the first instruction executes even at a breakpoint.
  const uint32_t pass = pass_pc_;
  const uint64_t first = count;

  const Bus::FastView& fast = *chain_fast_;
  // Translations keep their chain's contract, and made while a profile is
  // kept or executions are counted they charge and note what the links do.
  Translator* translator = nullptr;
  if (Translator::kAvailable && engine_ == Engine::kTranslate) {
    if (!translator_) translator_ = std::make_unique<Translator>(translate_cache_);
    translator = translator_.get();
  }

  // The code window the PC is in, with its records.
  Op* ops = view.ops;
  bool sram = view.sram;
  const uint8_t* base = view.base;
  uint32_t mask = view.mask, window = view.window, fetch_cost = view.fetch_cost, odd_cost = view.odd_cost,
           records = view.records;
  // The chains' view of it.
  auto show = [&] {
    chain_sram_ = sram;
    chain_window_ = window;
    chain_fetch_cost_ = fetch_cost;
    chain_odd_cost_ = odd_cost;
    chain_mask_ = mask;
    chain_ops_ = ops;
  };
  show();

  while (cycles < stop) {
    if (jump_pending_) [[unlikely]] {
      // A profile: the jump to the instruction about to start.
      cycles_ = cycles;
      instructions_ = count;
      current_pc_ = last;
      st.r[15] = pc;
      report_jump();
      stop = stop_at_;
      if (cycles >= stop) break;
    }
    if ((pc >> 20) != window) [[unlikely]] {
      const Bus::CodeWindow w = bus_.code_window(pc);
      if (w.base == nullptr) {
        cycles_ = cycles;
        instructions_ = count;
        current_pc_ = last;
        Exec::prefetch_abort(*this, pc, Thumb);
        return false;
      }
      records = (w.flash ? kFlashSize : kSramSize) / kStep;
      Op*& memory_ops = ops_[w.flash ? 0 : 1][Thumb ? 1 : 0];
      if (memory_ops == nullptr) {
        // One record more than cells: a chain that reaches the end stops
        // there. (The host maps the pages of records_ when they are made
        // ready here, not before.)
        if (!records_) records_.reset(new Op[kAllRecords]);
        memory_ops = records_.get() + records_at(!w.flash, Thumb);
        for (uint32_t k = 0; k <= records; ++k) {
          memory_ops[k] = Op{};
          memory_ops[k].chain = &Chain::stop;
          memory_ops[k].chain_class = kChainStops;
        }
      }
      ops = memory_ops;
      sram = !w.flash;
      base = w.base;
      mask = w.mask;
      window = pc >> 20;
      fetch_cost = w.fetch_cost;
      odd_cost = w.flash ? 1 : w.fetch_cost;
      show();
      view = {ops, base, mask, window, fetch_cost, odd_cost, records, sram};
    }
    const uint32_t offset = pc & mask;
    const uint32_t k = offset / kStep;
    Op* op = &ops[k];
    // Decodes record r of the memory in view.
    auto decode_at = [&](Op& r, uint32_t index) {
      decode<Thumb>(r, base + index * kStep);
      // Slots are halfwords: a Thumb record per slot, an ARM record per two.
      r.slot = (sram ? kFlashSize / 2 : 0) + (Thumb ? index : 2 * index);
      r.odd = Thumb && (index & 1) != 0;
      if (profile_costs_ != nullptr) {
        ChainOf<true>::link<Thumb>(r);
      } else {
        Chain::link<Thumb>(r);
      }
      if (r.kind == kBranch || r.kind == kBranchLink) {
        // The target's record, if the target is in this memory.
        const int64_t to = int64_t{index} * kStep + 2 * kStep + static_cast<int32_t>(r.imm);
        if (to >= 0 && to < int64_t{records} * kStep) r.link = static_cast<int32_t>(to / kStep) - static_cast<int32_t>(index);
      }
      // Counting outcomes: the record noted as a conditional instruction
      // (its failures in chains are noted where they fail).
      if (fail_marks_ != nullptr) conditional_store_[&r - records_.get()] = r.cond_mask != 0xFFFF;
      if (sram) bus_.mark_sram_code(index * kStep);
      if ((breakpoint_count_ != 0 || probe_count_ != 0) && marked_cell(!sram, index * kStep)) [[unlikely]] {
        r.kind = kMarkedCell;
        r.cond_mask = 0xFFFF;
        r.chain = &Chain::stop;
        r.chain_class = kChainStops;
      }
    };
    if (op->fn == nullptr) [[unlikely]] decode_at(*op, k);

    // The chain from here, if no instruction boundary inside it can reach
    // the limit.
    if (op->chain_length == 0) [[unlikely]] count_chain(ops, k, records, decode_at);
    if (op->chain_length != kNoChain &&
        stop - cycles > uint64_t{op->chain_length} * fetch_cost + op->chain_extra) {
      chain_first_ = op;
      chain_pc_ = pc;
      chain_count_ = 0;
      chain_budget_ = stop - cycles;
      chain_links_ = kMaxLinks;
      chain_thumb_ = Thumb;
      chain_start_cycles_ = cycles;
      chain_start_count_ = count;
      chain_start_budget_ = chain_budget_;
      if (translator != nullptr) translator->entered(*this, op, ops + records, Thumb);
      const uint32_t extra = op->chain(*this, op, 0);
      // The last chain run: from chain_first_ (at chain_pc_) to chain_exit_,
      // in the state chain_thumb_ (a BX may have gone on into the other).
      const uint32_t n = static_cast<uint32_t>(chain_exit_ - chain_first_);
      if (n + chain_count_ != 0) {
        if (run_marks_ != nullptr) [[unlikely]] {
          // The last run (the runs before it were noted where they went on).
          mark_run(chain_first_, chain_exit_);
        }
        const bool thumb = chain_thumb_;
        const uint32_t step = thumb ? 2 : 4;
        cycles += (stop - cycles - chain_budget_) + (thumb ? Chain::fetches<true>(*this, n) : Chain::fetches<false>(*this, n)) + extra;
        count += chain_count_ + n;
        // A chain that stops at its first record follows a taken branch.
        last = n != 0 ? chain_pc_ + (n - 1) * step : chain_last_;
        pc = chain_branched_ ? chain_target_ : chain_pc_ + n * step;
        if (profile_costs_ != nullptr) [[unlikely]] {
          profile_last_slot_ = slot_at(last);  // the links charge without noting it
          if (chain_branched_ && pc != last + step) jumped(last, pc);
        }
        if (mask_pending_) [[unlikely]] {
          // The chain left after an MSR that changed the I bit: the hook,
          // before the next instruction, as run() calls it.
          cycles_ = cycles;
          instructions_ = count;
          current_pc_ = last;
          st.r[15] = pc;
          mask_pending_ = false;
          if (mask_hook_ != nullptr) mask_hook_(mask_context_, *this);
        }
        // A BX that changed the state without going on (chain_thumb_ is
        // then the state before it): the other state's loop goes on.
        if (((st.cpsr & kPsrT) != 0) != Thumb) break;
        if (thumb != Thumb) show();  // back from the other state's chains
        stop = stop_at_;
        if (st.r[13] < stack_floor_) [[unlikely]] {
          stack_floor_below(cycles, count, last, pc);
          stop = stop_at_;
        }
        continue;
      }
      // The first record stopped the chain (an access the fast path does
      // not serve, a state change): one instruction as below.
    }

    // (A marked cell is counted once it is not a breakpoint that stops.)
    if (execution_counts_ != nullptr && op->kind != kMarkedCell) [[unlikely]] {
      count_execution(sram, offset);
      if (condition_counts_ != nullptr) count_condition(sram, offset, op->instr, Thumb, st.cpsr);
    }
    const uint32_t cost = (Thumb && (pc & 2)) ? odd_cost : fetch_cost;
    const uint32_t before = last;
    last = pc;
    // A profile: the instruction's cycles to its slot, a jump reported.
    const uint64_t step_start = cycles;
    exception_entered_ = false;
    auto profile = [&] {
      if (profile_costs_ == nullptr) [[likely]] return;
      cycles_ = cycles;
      instructions_ = count;
      current_pc_ = last;
      st.r[15] = pc;
      profile_step(last, pc, kStep, cycles - step_start, memory_slot(sram, offset));
      stop = stop_at_;
    };
    if (!((op->cond_mask >> (st.cpsr >> 28)) & 1)) {
      // The condition fails: the instruction costs its fetch.
      cycles += cost;
      ++count;
      pc += kStep;
      profile();
      continue;
    }
    bool general = false;
    // After an instruction that may have changed SP (or the mode): the stack
    // floor hook if SP is below the floor, with the state as the
    // interpreter has it then. If SP stays below, run() takes the observed
    // loop, which calls the hook after every instruction until SP is back.
    auto check_floor = [&] {
      if (st.r[13] < stack_floor_) [[unlikely]] {
        stack_floor_below(cycles, count, last, pc);
        stop = stop_at_;
      }
    };
    const uint8_t kind = op->kind;
    if (kind == kRegisterOnly) {
      cycles += cost + op->fn(*this, *op);
      ++count;
      pc += kStep;
      if (op->flags & kWritesSp) [[unlikely]] check_floor();
    } else if (kind == kBranch || kind == kBranchLink) {
      if (!Thumb && kind == kBranchLink) st.r[14] = pc + 4;
      pc += 2 * kStep + op->imm;
      cycles += cost + Chain::refill<Thumb>(*this, pc);
      ++count;
    } else if (kind == kMemory) {
      st.r[15] = pc + 2 * kStep;
      uint32_t moved;
      const uint32_t address = Chain::access_address<Thumb>(st, *op, moved);
      const bool write = op->flags & kWrite;
      if (!fast.serves(address, op->span, op->size, write)) {
        general = true;
      } else {
        const uint32_t extra =
            op->access == kAccessBlock ? op->fn(*this, *op) : Chain::transfer(*this, *op, address, moved, write, fast);
        cycles += cost + extra;
        ++count;
        pc += kStep;
        if (op->flags & kWritesSp) check_floor();
      }
    } else if (kind == kBranchExchange && (st.r[op->m] & 1) == (Thumb ? 1u : 0u)) {
      pc = st.r[op->m] & (Thumb ? ~1u : ~3u);
      cycles += cost + Chain::refill<Thumb>(*this, pc);
      ++count;
    } else if (kind == kMarkedCell) {
      if (breakpoint_count_ != 0 && !(pc == pass && count == first) && has_breakpoint(pc)) {
        cycles_ = cycles;
        instructions_ = count;
        current_pc_ = before;
        stop_at_breakpoint(pc);
        return false;
      }
      const bool probe = probe_hook_ != nullptr && has_probe(pc);
      if (probe) {
        // As the observed loop calls it: R15 = pc, the counters from before.
        cycles_ = cycles;
        instructions_ = count;
        current_pc_ = before;
        st.r[15] = pc;
        probe_hook_(probe_context_, *this, pc);
      }
      if (execution_counts_ != nullptr) {
        count_execution(sram, offset);
        if (condition_counts_ != nullptr) count_condition(sram, offset, op->instr, Thumb, st.cpsr);
      }
      if (probe) {
        if (stopping_) return false;  // the instruction stays unexecuted
        stop = stop_at_;
        // The hook may have changed the probes or breakpoints, dropping records.
        if (op->fn == nullptr) decode_at(*op, k);
      }
      // Not stopped: the instruction as it is, condition included.
      if (Thumb || condition_passes(op->instr >> 28, st.cpsr)) {
        general = true;
      } else {
        cycles += cost;
        ++count;
        pc += kStep;
      }
    } else {
      // Everything else, and the branch kinds a chain stopped at (a state
      // change, a status write that changes the mode), as general records.
      general = true;
    }
    if (general) {
      cycles_ = cycles;
      instructions_ = count;
      current_pc_ = pc;
      next_pc_ = pc + kStep;
      st.r[15] = pc + 2 * kStep;
      const uint32_t extra = op->fn(*this, *op);
      pc = next_pc_;
      st.r[15] = pc;
      cycles = cycles_ + cost + extra;
      count = instructions_ + 1;
      stop = stop_at_;
      check_floor();  // any general record may change SP or the mode
    }
    profile();
  }
  cycles_ = cycles;
  instructions_ = count;
  current_pc_ = last;
  st.r[15] = pc;
  view = {ops, base, mask, window, fetch_cost, odd_cost, records, sram};
  return ((st.cpsr & kPsrT) != 0) != Thumb;
}

template <bool Thumb>
uint32_t Translator::memory_step(Cpu& c, const Op* op, uint32_t pc) {
  CpuState& st = c.state_;
  if (Chain::uses_pc<Thumb>(*op)) st.r[15] = pc + 2 * (Thumb ? 2 : 4);
  uint32_t moved;
  const uint32_t address = Chain::access_address<Thumb>(st, *op, moved);
  const Bus::FastView& fast = *c.chain_fast_;
  const bool write = op->flags & kWrite;
  if (!fast.serves(address, op->span, op->size, write)) return kStops;
  if (op->access == kAccessBlock) return op->fn(c, *op);
  return Chain::transfer(c, *op, address, moved, write, fast);
}
template uint32_t Translator::memory_step<false>(Cpu& c, const Op* op, uint32_t pc);
template uint32_t Translator::memory_step<true>(Cpu& c, const Op* op, uint32_t pc);

}  // namespace sam7sim
