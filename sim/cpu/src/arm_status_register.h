// ARM status register transfers: MRS and MSR (register and immediate), with
// the field mask c (PSR[7:0]), x ([15:8]), s ([23:16]) and f ([31:24]).
//
// Only N, Z, C, V and PSR[7:0] exist on this core; the reserved bits read 0
// and writes to them are dropped. User mode can change the flags only. MSR
// never changes T (it would leave the pipeline in the wrong state); a try is
// reported as unpredictable.
#pragma once

#include "exec.h"

namespace sam7sim::arm {

inline constexpr uint32_t kPsrImplemented = 0xF000'00FF;

template <bool Spsr>
uint32_t mrs(Cpu& c, uint32_t instr) {
  if ((instr & 0x000F'0FFF) != 0x000F'0000) return Exec::undefined(c);
  CpuState& st = Exec::s(c);
  uint32_t value = st.cpsr;
  if constexpr (Spsr) {
    if (Exec::has_spsr(c)) {
      value = st.spsr;
    } else {
      Exec::unpredictable(c, Unpredictable::kSpsrInUserMode);
    }
  }
  st.r[(instr >> 12) & 15] = value;
  return 0;
}

template <bool Spsr, bool Immediate>
uint32_t msr(Cpu& c, uint32_t instr) {
  if ((instr & 0x0000'F000) != 0x0000'F000 || (!Immediate && (instr & 0x0000'0FF0) != 0)) {
    return Exec::undefined(c);
  }
  CpuState& st = Exec::s(c);
  const uint32_t value = Immediate ? ror32(instr & 0xFF, (instr >> 7) & 0x1E) : st.r[instr & 15];
  uint32_t mask = 0;
  if (instr & (1u << 19)) mask |= 0xFF00'0000;
  if (instr & (1u << 18)) mask |= 0x00FF'0000;
  if (instr & (1u << 17)) mask |= 0x0000'FF00;
  if (instr & (1u << 16)) mask |= 0x0000'00FF;
  mask &= kPsrImplemented;

  if constexpr (Spsr) {
    if (!Exec::has_spsr(c)) {
      Exec::unpredictable(c, Unpredictable::kSpsrInUserMode);
      return 0;
    }
    st.spsr = (st.spsr & ~mask) | (value & mask);
    return 0;
  }

  if (!Exec::privileged(c)) mask &= 0xFF00'0000;
  if ((value ^ st.cpsr) & mask & kPsrT) Exec::unpredictable(c, Unpredictable::kMsrThumbBit);
  mask &= ~kPsrT;
  const uint32_t cpsr = (st.cpsr & ~mask) | (value & mask);
  if ((cpsr ^ st.cpsr) & kPsrModeMask) {
    Exec::write_cpsr(c, cpsr);
  } else {
    const uint32_t old = st.cpsr;
    st.cpsr = cpsr;
    Exec::cpsr_written(c, old);  // an interrupt may be unmasked
  }
  return 0;
}

}  // namespace sam7sim::arm
