// ARM block transfers: LDM/STM in the four addressing modes (IA, IB, DA, DB),
// with writeback and with the S bit (^).
//
// The lowest-numbered register always uses the lowest address. With ^, an
// LDM that loads the PC is an exception return (SPSR -> CPSR); any other
// LDM or STM with ^ transfers the User-bank registers.
//
// Base in the list with writeback: an STM stores the original base if it is
// the first register stored, otherwise the written-back value; for an LDM
// the loaded value wins. An empty list transfers R15 only and moves the base
// by 0x40.
//
// An abort stops the transfer at the aborting word. Registers loaded before
// it keep their new values, the PC is never loaded, and the base is restored
// to its original value, or to the written-back one if writeback was asked.
#pragma once

#include <bit>

#include "exec.h"

namespace sam7sim::arm {

template <bool P, bool U, bool S, bool W, bool L>
uint32_t block_transfer(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  Bus& bus = Exec::bus(c);
  const unsigned n = (instr >> 16) & 15;
  uint32_t list = instr & 0xFFFF;
  uint32_t bytes = 4 * static_cast<uint32_t>(std::popcount(list));
  if (list == 0) [[unlikely]] {
    Exec::unpredictable(c, Unpredictable::kEmptyRegisterList);
    list = 1u << 15;
    bytes = 0x40;
  }
  const uint32_t base = st.r[n];
  const uint32_t start = U ? (P ? base + 4 : base) : (P ? base - bytes : base - bytes + 4);
  const uint32_t written_back = U ? base + bytes : base - bytes;
  const bool loads_pc = L && (list & 0x8000);
  const bool user_bank = S && !loads_pc && Exec::privileged(c);
  if (user_bank && W) [[unlikely]] Exec::unpredictable(c, Unpredictable::kUserBankWriteback);

  uint32_t cycles = 0;
  uint32_t addr = start;
  if constexpr (L) {
    uint32_t pc_value = 0;
    for (uint32_t rest = list; rest != 0; rest &= rest - 1, addr += 4) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
      uint32_t value;
      if (!bus.load<4>(addr, value, cycles)) {
        st.r[n] = W ? written_back : base;
        return cycles + 1 + Exec::data_abort(c, addr);
      }
      if (i == 15) {
        pc_value = value;
      } else if (user_bank) {
        Exec::set_user_reg(c, i, value);
      } else {
        st.r[i] = value;
      }
    }
    if (W && !(list & (1u << n))) st.r[n] = written_back;
    cycles += 1;
    if (loads_pc) {
      if constexpr (S) {
        if (!Exec::restore_cpsr(c)) return cycles;
      }
      return cycles + Exec::branch(c, pc_value);
    }
    return cycles;
  } else {
    const unsigned first = static_cast<unsigned>(std::countr_zero(list));
    for (uint32_t rest = list; rest != 0; rest &= rest - 1, addr += 4) {
      const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
      uint32_t value;
      if (i == 15) {
        value = st.r[15] + 4;  // a stored PC is the address + 12
      } else if (W && i == n && i != first) {
        value = written_back;
      } else {
        value = user_bank ? Exec::user_reg(c, i) : st.r[i];
      }
      if (!bus.store<4>(addr, value, cycles)) {
        if (W) st.r[n] = written_back;
        return cycles + Exec::data_abort(c, addr);
      }
    }
    if (W) st.r[n] = written_back;
    return cycles;
  }
}

}  // namespace sam7sim::arm
