// ARM single data transfers: LDR/STR/LDRB/STRB (and the T forms, which are
// the same here: the chip has no memory protection), the halfword and signed
// transfers LDRH/STRH/LDRSB/LDRSH, and the swaps SWP/SWPB.
//
// Aborts follow the base-updated model: writeback happens even when the
// access aborts, and an aborted load leaves its destination alone.
#pragma once

#include "exec.h"

namespace sam7sim {

enum LoadKind : unsigned { kLoadWord, kLoadByte, kLoadHalfword, kLoadSignedByte, kLoadSignedHalfword };

// A data load as the core sees it. An unaligned word (misalignment detector
// off) comes rotated so that the addressed byte is in bits 7..0; at an odd
// address LDRH gets the aligned halfword rotated by 8 and LDRSH the
// addressed byte, sign-extended.
// The value loaded from the aligned word, halfword or byte `raw` the bus
// returned for addr.
template <unsigned Kind>
inline uint32_t loaded_value(uint32_t raw, uint32_t addr) {
  if constexpr (Kind == kLoadWord) return rotate_unaligned(raw, addr);
  if constexpr (Kind == kLoadByte) return raw;
  if constexpr (Kind == kLoadSignedByte) return static_cast<uint32_t>(static_cast<int8_t>(raw));
  if constexpr (Kind == kLoadHalfword) return (addr & 1) ? ror32(raw, 8) : raw;
  return (addr & 1) ? static_cast<uint32_t>(static_cast<int8_t>(raw >> 8))
                    : static_cast<uint32_t>(static_cast<int16_t>(raw));
}

inline constexpr unsigned load_size(unsigned kind) {
  return kind == kLoadWord ? 4 : (kind == kLoadByte || kind == kLoadSignedByte) ? 1 : 2;
}

template <unsigned Kind>
inline bool load_data(Bus& bus, uint32_t addr, uint32_t& value, uint32_t& cycles) {
  uint32_t raw;
  if (!bus.load<load_size(Kind)>(addr, raw, cycles)) return false;
  value = loaded_value<Kind>(raw, addr);
  return true;
}

namespace arm {

// The part LDR/STR and the halfword transfers share once the offset is
// known: pre- or post-indexing, writeback, the access, and a load into the PC.
template <bool P, bool U, bool W, bool L, unsigned LoadKind, unsigned StoreSize>
uint32_t transfer(Cpu& c, uint32_t instr, uint32_t offset) {
  CpuState& st = Exec::s(c);
  Bus& bus = Exec::bus(c);
  const unsigned n = (instr >> 16) & 15, d = (instr >> 12) & 15;
  const uint32_t base = st.r[n];
  const uint32_t moved = U ? base + offset : base - offset;
  const uint32_t addr = P ? moved : base;
  constexpr bool kWriteback = !P || W;

  uint32_t cycles = 0;
  if constexpr (L) {
    uint32_t value = 0;
    const bool ok = load_data<LoadKind>(bus, addr, value, cycles);
    cycles += 1;  // the internal cycle of a load, taken even when it aborts
    if constexpr (kWriteback) st.r[n] = moved;
    if (!ok) return cycles + Exec::data_abort(c, addr);
    if (d == 15) return cycles + Exec::branch(c, value);
    st.r[d] = value;  // with writeback and d == n the loaded value wins
    return cycles;
  } else {
    // A stored PC is the address + 12 on this core.
    const uint32_t value = st.r[d] + (d == 15 ? 4 : 0);
    const bool ok = bus.store<StoreSize>(addr, value, cycles);
    if constexpr (kWriteback) st.r[n] = moved;
    if (!ok) return cycles + Exec::data_abort(c, addr);
    return cycles;
  }
}

template <bool P, bool U, bool B, bool W, bool L, bool RegisterOffset, unsigned Type>
uint32_t single_transfer(Cpu& c, uint32_t instr) {
  uint32_t offset;
  if constexpr (RegisterOffset) {
    uint32_t carry = carry_flag(Exec::s(c));
    offset = shift_immediate<Type>(Exec::s(c).r[instr & 15], (instr >> 7) & 31, carry);
  } else {
    offset = instr & 0xFFF;
  }
  return transfer<P, U, W, L, B ? kLoadByte : kLoadWord, B ? 1 : 4>(c, instr, offset);
}

// SH: 1 unsigned halfword, 2 signed byte, 3 signed halfword.
template <bool P, bool U, bool ImmediateOffset, bool W, bool L, unsigned SH>
uint32_t halfword_transfer(Cpu& c, uint32_t instr) {
  constexpr unsigned kKind = SH == 1 ? kLoadHalfword : SH == 2 ? kLoadSignedByte : kLoadSignedHalfword;
  const uint32_t offset = ImmediateOffset ? ((instr >> 4) & 0xF0) | (instr & 0xF) : Exec::s(c).r[instr & 15];
  return transfer<P, U, W, L, kKind, 2>(c, instr, offset);
}

// A locked read, then a write of Rm to the same address; Rd gets the value read.
template <bool B>
uint32_t swap(Cpu& c, uint32_t instr) {
  CpuState& st = Exec::s(c);
  Bus& bus = Exec::bus(c);
  const unsigned n = (instr >> 16) & 15, d = (instr >> 12) & 15, m = instr & 15;
  if (n == 15 || d == 15 || m == 15 || n == d || n == m) [[unlikely]] {
    Exec::unpredictable(c, Unpredictable::kRegisterOverlap);
  }
  const uint32_t addr = st.r[n];
  const uint32_t source = st.r[m];
  uint32_t cycles = 0;
  uint32_t value = 0;
  if (!load_data<B ? kLoadByte : kLoadWord>(bus, addr, value, cycles)) {
    return cycles + 1 + Exec::data_abort(c, addr);
  }
  if (!(B ? bus.store<1>(addr, source, cycles) : bus.store<4>(addr, source, cycles))) {
    return cycles + Exec::data_abort(c, addr);
  }
  st.r[d] = value;
  return cycles + 1;
}

}  // namespace arm
}  // namespace sam7sim
