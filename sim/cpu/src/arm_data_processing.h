// ARM data processing: AND EOR SUB RSB ADD ADC SBC RSC TST TEQ CMP CMN ORR
// MOV BIC MVN, with an immediate, an immediate-shifted register or a
// register-shifted register as second operand.
#pragma once

#include "exec.h"

namespace sam7sim::arm {

enum Opcode : unsigned {
  kAnd, kEor, kSub, kRsb, kAdd, kAdc, kSbc, kRsc, kTst, kTeq, kCmp, kCmn, kOrr, kMov, kBic, kMvn,
};

enum OperandForm : unsigned { kImmediate, kImmediateShift, kRegisterShift };

constexpr bool is_logical(unsigned op) {
  return op == kAnd || op == kEor || op == kTst || op == kTeq || op == kOrr || op == kMov || op == kBic ||
         op == kMvn;
}
constexpr bool is_test(unsigned op) { return op >= kTst && op <= kCmn; }

// The operation on Rn and the second operand; carry and overflow out of the
// arithmetic ones.
template <unsigned Op>
inline uint32_t alu_result(const CpuState& st, uint32_t rn, uint32_t op2, uint32_t& carry, uint32_t& overflow) {
  uint32_t result = 0;
  if constexpr (Op == kAnd || Op == kTst) result = rn & op2;
  if constexpr (Op == kEor || Op == kTeq) result = rn ^ op2;
  if constexpr (Op == kOrr) result = rn | op2;
  if constexpr (Op == kMov) result = op2;
  if constexpr (Op == kBic) result = rn & ~op2;
  if constexpr (Op == kMvn) result = ~op2;
  if constexpr (Op == kSub || Op == kCmp) result = add_with_carry(rn, ~op2, 1, carry, overflow);
  if constexpr (Op == kRsb) result = add_with_carry(op2, ~rn, 1, carry, overflow);
  if constexpr (Op == kAdd || Op == kCmn) result = add_with_carry(rn, op2, 0, carry, overflow);
  if constexpr (Op == kAdc) result = add_with_carry(rn, op2, carry_flag(st), carry, overflow);
  if constexpr (Op == kSbc) result = add_with_carry(rn, ~op2, carry_flag(st), carry, overflow);
  if constexpr (Op == kRsc) result = add_with_carry(op2, ~rn, carry_flag(st), carry, overflow);
  return result;
}

// The flags an S form sets: logical operations take C from the shifter.
template <unsigned Op>
inline void alu_flags(CpuState& st, uint32_t result, uint32_t shifter_carry, uint32_t carry, uint32_t overflow) {
  if constexpr (is_logical(Op)) {
    set_nzc(st, result, shifter_carry);
  } else {
    set_nzcv(st, result, carry, overflow);
  }
}

template <unsigned Op, bool S, unsigned Form, unsigned Type>
uint32_t data_processing(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  uint32_t extra = 0;

  // Second operand and the shifter's carry out (C flag when it has none).
  uint32_t shifter_carry = carry_flag(st);
  uint32_t op2;
  if constexpr (Form == kImmediate) {
    const unsigned rot = (instr >> 7) & 0x1E;
    op2 = ror32(instr & 0xFF, rot);
    if (rot != 0) shifter_carry = op2 >> 31;
  } else if constexpr (Form == kImmediateShift) {
    op2 = shift_immediate<Type>(st.r[instr & 15], (instr >> 7) & 31, shifter_carry);
  } else {
    // The shift amount is read in an extra internal cycle, by when the PC
    // has moved on: R15 reads as the address + 12.
    const unsigned m = instr & 15, s_reg = (instr >> 8) & 15;
    const uint32_t rm = st.r[m] + (m == 15 ? 4 : 0);
    const uint32_t rs = st.r[s_reg] + (s_reg == 15 ? 4 : 0);
    op2 = shift_register<Type>(rm, rs & 0xFF, shifter_carry);
    extra = 1;
  }

  uint32_t rn = 0;
  if constexpr (Op != kMov && Op != kMvn) {
    const unsigned n = (instr >> 16) & 15;
    rn = st.r[n];
    if constexpr (Form == kRegisterShift) rn += (n == 15 ? 4 : 0);
  }

  uint32_t carry = 0, overflow = 0;
  const uint32_t result = alu_result<Op>(st, rn, op2, carry, overflow);

  if constexpr (!is_test(Op)) {
    const unsigned d = (instr >> 12) & 15;
    if (d == 15) [[unlikely]] {
      // With S this is an exception return: the SPSR comes back into the CPSR
      // instead of the flags being set, and the target is in the state the
      // restored T bit selects.
      if constexpr (S) {
        if (!Exec::restore_cpsr(c)) return extra;
      }
      return extra + Exec::branch(c, result);
    }
    st.r[d] = result;
  }

  if constexpr (S) alu_flags<Op>(st, result, shifter_carry, carry, overflow);
  return extra;
}

// The block engine's register-only form (no R15, no register-specified
// shift): operands predecoded into the record (Rd in op.size, Rn in op.n,
// Rm in op.m, the shift amount in op.shift; an immediate in op.imm, with
// op.span set if its rotation makes the shifter carry bit 31).
template <unsigned Op, bool S, unsigned Form, unsigned Type>
uint32_t register_data_processing(Cpu& c, const sam7sim::Op& op) {
  CpuState& st = Exec::s(c);
  uint32_t shifter_carry = carry_flag(st);
  uint32_t op2;
  if constexpr (Form == kImmediate) {
    op2 = op.imm;
    if (S && is_logical(Op) && op.span != 0) shifter_carry = op2 >> 31;
  } else {
    op2 = shift_immediate<Type>(st.r[op.m], op.shift, shifter_carry);
  }
  const uint32_t rn = (Op != kMov && Op != kMvn) ? st.r[op.n] : 0;
  uint32_t carry = 0, overflow = 0;
  const uint32_t result = alu_result<Op>(st, rn, op2, carry, overflow);
  if constexpr (!is_test(Op)) st.r[op.size] = result;
  if constexpr (S) alu_flags<Op>(st, result, shifter_carry, carry, overflow);
  return 0;
}

}  // namespace sam7sim::arm
