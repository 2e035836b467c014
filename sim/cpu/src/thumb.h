// The Thumb instruction set (formats 1-19 of the ARM7TDMI). Each handler
// behaves, and costs, as the ARM instruction it stands for. R15 reads as the
// address + 4; PC-relative loads and ADD Rd, PC use it with bits 1..0 clear.
// Only BX changes state: MOV/ADD to the PC and POP {PC} stay in Thumb state.
#pragma once

#include "arm_block_transfer.h"
#include "arm_single_transfer.h"
#include "exec.h"

namespace sam7sim::thumb {

inline unsigned rd(uint32_t instr) { return instr & 7; }
inline unsigned rs(uint32_t instr) { return (instr >> 3) & 7; }

// Format 1: LSL/LSR/ASR Rd, Rs, #offset5.
template <unsigned Type>
uint32_t shift_immediate(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  uint32_t carry = carry_flag(st);
  const uint32_t r = sam7sim::shift_immediate<Type>(st.r[rs(instr)], (instr >> 6) & 31, carry);
  st.r[rd(instr)] = r;
  set_nzc(st, r, carry);
  return 0;
}

// Format 2: ADD/SUB Rd, Rs, Rn or #imm3.
template <bool Immediate, bool Subtract>
uint32_t add_subtract(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const unsigned field = (instr >> 6) & 7;
  const uint32_t b = Immediate ? field : st.r[field];
  const uint32_t a = st.r[rs(instr)];
  uint32_t carry, overflow;
  const uint32_t r = Subtract ? add_with_carry(a, ~b, 1, carry, overflow) : add_with_carry(a, b, 0, carry, overflow);
  st.r[rd(instr)] = r;
  set_nzcv(st, r, carry, overflow);
  return 0;
}

// Format 3: MOV/CMP/ADD/SUB Rd, #imm8.
template <unsigned Op>
uint32_t immediate(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const unsigned d = (instr >> 8) & 7;
  const uint32_t imm = instr & 0xFF;
  if constexpr (Op == 0) {
    st.r[d] = imm;
    set_nz(st, imm);
  } else {
    uint32_t carry, overflow;
    const uint32_t r = Op == 2 ? add_with_carry(st.r[d], imm, 0, carry, overflow)
                               : add_with_carry(st.r[d], ~imm, 1, carry, overflow);
    if constexpr (Op != 1) st.r[d] = r;
    set_nzcv(st, r, carry, overflow);
  }
  return 0;
}

// Format 4: the ALU operations on low registers.
enum AluOp : unsigned {
  kAnd, kEor, kLsl, kLsr, kAsr, kAdc, kSbc, kRor, kTst, kNeg, kCmp, kCmn, kOrr, kMul, kBic, kMvn,
};

template <unsigned Op>
uint32_t alu(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const unsigned d = rd(instr);
  const uint32_t a = st.r[d], b = st.r[rs(instr)];
  if constexpr (Op == kLsl || Op == kLsr || Op == kAsr || Op == kRor) {
    // AluOp and ShiftType share the names: the shift types are spelled out.
    constexpr unsigned kType = Op == kLsl   ? sam7sim::kLsl
                               : Op == kLsr ? sam7sim::kLsr
                               : Op == kAsr ? sam7sim::kAsr
                                            : sam7sim::kRor;
    uint32_t carry = carry_flag(st);
    const uint32_t r = shift_register<kType>(a, b & 0xFF, carry);
    st.r[d] = r;
    set_nzc(st, r, carry);
    return 1;
  } else if constexpr (Op == kAdc || Op == kSbc || Op == kNeg || Op == kCmp || Op == kCmn) {
    uint32_t carry, overflow, r;
    if constexpr (Op == kAdc) r = add_with_carry(a, b, carry_flag(st), carry, overflow);
    if constexpr (Op == kSbc) r = add_with_carry(a, ~b, carry_flag(st), carry, overflow);
    if constexpr (Op == kNeg) r = add_with_carry(0, ~b, 1, carry, overflow);
    if constexpr (Op == kCmp) r = add_with_carry(a, ~b, 1, carry, overflow);
    if constexpr (Op == kCmn) r = add_with_carry(a, b, 0, carry, overflow);
    if constexpr (Op != kCmp && Op != kCmn) st.r[d] = r;
    set_nzcv(st, r, carry, overflow);
    return 0;
  } else if constexpr (Op == kMul) {
    // MUL Rd, Rs is MULS Rd, Rs, Rd: Rd is the multiplier.
    const uint32_t r = a * b;
    st.r[d] = r;
    set_nz(st, r);
    return multiply_steps(a, true);
  } else {
    uint32_t r;
    if constexpr (Op == kAnd || Op == kTst) r = a & b;
    if constexpr (Op == kEor) r = a ^ b;
    if constexpr (Op == kOrr) r = a | b;
    if constexpr (Op == kBic) r = a & ~b;
    if constexpr (Op == kMvn) r = ~b;
    if constexpr (Op != kTst) st.r[d] = r;
    set_nz(st, r);
    return 0;
  }
}

// Format 5: ADD/CMP/MOV with a high register, and BX.
template <unsigned Op, bool H1, bool H2>
uint32_t high_register(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const unsigned d = rd(instr) + (H1 ? 8 : 0);
  const uint32_t src = st.r[rs(instr) + (H2 ? 8 : 0)];
  if constexpr (Op == 3) {
    if constexpr (H1) return Exec::undefined(c);  // the later BLX
    if (!(src & 1)) {
      st.cpsr &= ~kPsrT;
      Exec::attention(c);
    }
    return Exec::branch(c, src);
  } else if constexpr (Op == 1) {
    uint32_t carry, overflow;
    const uint32_t r = add_with_carry(st.r[d], ~src, 1, carry, overflow);
    set_nzcv(st, r, carry, overflow);
    return 0;
  } else {
    const uint32_t r = Op == 0 ? st.r[d] + src : src;
    if (d == 15) return Exec::branch(c, r);
    st.r[d] = r;
    return 0;
  }
}

// Format 6: LDR Rd, [PC, #imm8 * 4].
inline uint32_t load_pc_relative(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const uint32_t addr = (st.r[15] & ~3u) + (instr & 0xFF) * 4;
  uint32_t cycles = 1, value;
  if (!load_data<kLoadWord>(Exec::bus(c), addr, value, cycles)) return cycles + Exec::data_abort(c, addr);
  st.r[(instr >> 8) & 7] = value;
  return cycles;
}

// The load/store kinds of formats 7-11, numbered by instruction bits 11..9 of
// formats 7 and 8.
enum TransferOp : unsigned { kStr, kStrh, kStrb, kLdrsb, kLdr, kLdrh, kLdrb, kLdrsh };

template <unsigned Op>
inline uint32_t transfer(Cpu& c, uint32_t addr, unsigned d) {
  CpuState& st = Exec::s(c);
  Bus& bus = Exec::bus(c);
  uint32_t cycles = 0;
  if constexpr (Op == kStr || Op == kStrh || Op == kStrb) {
    const bool ok = Op == kStr    ? bus.store<4>(addr, st.r[d], cycles)
                    : Op == kStrh ? bus.store<2>(addr, st.r[d], cycles)
                                  : bus.store<1>(addr, st.r[d], cycles);
    return ok ? cycles : cycles + Exec::data_abort(c, addr);
  } else {
    constexpr unsigned kKind = Op == kLdr    ? kLoadWord
                               : Op == kLdrh ? kLoadHalfword
                               : Op == kLdrb ? kLoadByte
                               : Op == kLdrsb ? kLoadSignedByte
                                              : kLoadSignedHalfword;
    uint32_t value;
    cycles = 1;  // the internal cycle of a load, taken even when it aborts
    if (!load_data<kKind>(bus, addr, value, cycles)) return cycles + Exec::data_abort(c, addr);
    st.r[d] = value;
    return cycles;
  }
}

// Formats 7 and 8: [Rb, Ro].
template <unsigned Op>
uint32_t transfer_register(Cpu& c, uint32_t instr) {
  const CpuState& st = Exec::s(c);
  return transfer<Op>(c, st.r[rs(instr)] + st.r[(instr >> 6) & 7], rd(instr));
}

// Formats 9 and 10: [Rb, #offset5 scaled by the access size].
template <unsigned Op>
uint32_t transfer_immediate(Cpu& c, uint32_t instr) {
  constexpr uint32_t kScale = (Op == kStr || Op == kLdr) ? 4 : (Op == kStrh || Op == kLdrh) ? 2 : 1;
  const CpuState& st = Exec::s(c);
  return transfer<Op>(c, st.r[rs(instr)] + ((instr >> 6) & 31) * kScale, rd(instr));
}

// Format 11: [SP, #imm8 * 4].
template <unsigned Op>
uint32_t transfer_sp_relative(Cpu& c, uint32_t instr) {
  const CpuState& st = Exec::s(c);
  return transfer<Op>(c, st.r[13] + (instr & 0xFF) * 4, (instr >> 8) & 7);
}

// Format 12: ADD Rd, PC or SP, #imm8 * 4.
template <bool Sp>
uint32_t load_address(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const uint32_t base = Sp ? st.r[13] : (st.r[15] & ~3u);
  st.r[(instr >> 8) & 7] = base + (instr & 0xFF) * 4;
  return 0;
}

// Format 13: ADD SP, #+-imm7 * 4.
template <bool Negative>
uint32_t adjust_sp(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const uint32_t offset = (instr & 0x7F) * 4;
  st.r[13] = Negative ? st.r[13] - offset : st.r[13] + offset;
  return 0;
}

// Formats 14 and 15 are the ARM block transfers they stand for:
//   PUSH {list, LR}  = STMDB SP!, {list, LR}
//   POP {list, PC}   = LDMIA SP!, {list, PC}
//   STMIA/LDMIA Rb!, {list}
inline constexpr uint32_t kArmSp = 13u << 16;

template <bool Load, bool Extra>
uint32_t push_pop(Cpu& c, uint32_t instr) {
  const uint32_t list = (instr & 0xFF) | (Extra ? (Load ? 0x8000u : 0x4000u) : 0);
  if constexpr (Load) return arm::block_transfer<false, true, false, true, true>(c, kArmSp | list);
  return arm::block_transfer<true, false, false, true, false>(c, kArmSp | list);
}

template <bool Load>
uint32_t multiple(Cpu& c, uint32_t instr) {
  const uint32_t arm = (((instr >> 8) & 7) << 16) | (instr & 0xFF);
  return arm::block_transfer<false, true, false, true, Load>(c, arm);
}

// Format 16: B<cond> label (cond 1110 is undefined, 1111 is SWI).
template <unsigned Cond>
uint32_t conditional_branch(Cpu& c, uint32_t instr) {
  if constexpr (Cond == 14) {
    return Exec::undefined(c);
  } else if constexpr (Cond == 15) {
    return Exec::swi(c, instr & 0xFF);
  } else {
    CpuState& st = Exec::s(c);
    if (!condition_passes(Cond, st.cpsr)) return 0;
    return Exec::relative_branch(c, st.r[15] + static_cast<uint32_t>(static_cast<int32_t>(instr << 24) >> 23));
  }
}

// Format 18: B label.
inline uint32_t branch(Cpu& c, uint32_t instr) {
  const CpuState& st = Exec::s(c);
  return Exec::relative_branch(c, st.r[15] + static_cast<uint32_t>(static_cast<int32_t>(instr << 21) >> 20));
}

// Format 19: BL is two instructions. The first puts the upper half of the
// offset into LR, the second branches and leaves the return address | 1.
inline uint32_t branch_link_high(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  st.r[14] = st.r[15] + static_cast<uint32_t>(static_cast<int32_t>(instr << 21) >> 9);
  return 0;
}

inline uint32_t branch_link_low(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const uint32_t target = st.r[14] + ((instr & 0x7FF) << 1);
  st.r[14] = (Exec::pc_of_instruction(c) + 2) | 1;
  return Exec::branch(c, target);
}

inline uint32_t undefined(Cpu& c, uint32_t) { return Exec::undefined(c); }

}  // namespace sam7sim::thumb
