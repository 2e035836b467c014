// ARM branches and traps: B, BL, BX, SWI, and the undefined-instruction trap
// taken by undefined encodings and by every coprocessor instruction (the
// chip has no coprocessor; the CP14 debug channel is not modelled either).
#pragma once

#include "exec.h"

namespace sam7sim::arm {

template <bool Link>
uint32_t branch(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  const uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>(instr << 8) >> 6);
  const uint32_t target = st.r[15] + offset;
  if constexpr (Link) {
    st.r[14] = Exec::pc_of_instruction(c) + 4;
    return Exec::branch(c, target);
  }
  return Exec::relative_branch(c, target);
}

// BX Rm: bit 0 of Rm selects the state, Thumb if set.
inline uint32_t branch_exchange(Cpu& c, uint32_t instr) {
  if ((instr & 0x000F'FF00) != 0x000F'FF00) return Exec::undefined(c);
  CpuState& st = Exec::s(c);
  const uint32_t target = st.r[instr & 15];
  if (target & 1) {
    st.cpsr |= kPsrT;
    Exec::attention(c);
  }
  return Exec::branch(c, target);
}

inline uint32_t software_interrupt(Cpu& c, uint32_t instr) { return Exec::swi(c, instr & 0x00FF'FFFF); }

inline uint32_t undefined(Cpu& c, uint32_t) { return Exec::undefined(c); }

}  // namespace sam7sim::arm
