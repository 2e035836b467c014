// ARM multiplies: MUL, MLA and the long forms UMULL, UMLAL, SMULL, SMLAL.
// The multiplier takes 8 bits of Rs per internal cycle and stops early once
// the rest of Rs is all zeros (or, for the signed forms, all ones).
// With S set, N and Z come from the result (64-bit for the long forms); C and
// V are left as they were.
#pragma once

#include "exec.h"

namespace sam7sim::arm {

template <bool Accumulate, bool S>
uint32_t multiply(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const unsigned d = (instr >> 16) & 15, n = (instr >> 12) & 15, s_reg = (instr >> 8) & 15, m = instr & 15;
  if (d == m || d == 15 || n == 15 || s_reg == 15 || m == 15) [[unlikely]] {
    Exec::unpredictable(c, Unpredictable::kRegisterOverlap);
  }
  const uint32_t rs = st.r[s_reg];
  uint32_t result = st.r[m] * rs;
  if constexpr (Accumulate) result += st.r[n];
  st.r[d] = result;
  if constexpr (S) set_nz(st, result);
  return multiply_steps(rs, true) + (Accumulate ? 1 : 0);
}

template <bool Signed, bool Accumulate, bool S>
uint32_t multiply_long(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const unsigned hi = (instr >> 16) & 15, lo = (instr >> 12) & 15, s_reg = (instr >> 8) & 15, m = instr & 15;
  if (hi == lo || hi == m || lo == m || hi == 15 || lo == 15 || s_reg == 15 || m == 15) [[unlikely]] {
    Exec::unpredictable(c, Unpredictable::kRegisterOverlap);
  }
  const uint32_t rs = st.r[s_reg];
  uint64_t result;
  if constexpr (Signed) {
    result = static_cast<uint64_t>(int64_t{static_cast<int32_t>(st.r[m])} * static_cast<int32_t>(rs));
  } else {
    result = uint64_t{st.r[m]} * rs;
  }
  if constexpr (Accumulate) result += (uint64_t{st.r[hi]} << 32) | st.r[lo];
  st.r[lo] = static_cast<uint32_t>(result);
  st.r[hi] = static_cast<uint32_t>(result >> 32);
  if constexpr (S) {
    st.cpsr = (st.cpsr & ~(kPsrN | kPsrZ)) | (static_cast<uint32_t>(result >> 32) & kPsrN) |
              (result == 0 ? kPsrZ : 0);
  }
  return multiply_steps(rs, Signed) + (Accumulate ? 2 : 1);
}

}  // namespace sam7sim::arm
