// The Thumb decoder: one handler per value of instruction bits 15..6,
// chosen at compile time. The formats:
//
//   000 op off5 Rs Rd       1  shift by immediate (op != 11)
//   00011 I S Rn/imm3 Rs Rd 2  ADD/SUB
//   001 op Rd imm8          3  MOV/CMP/ADD/SUB immediate
//   010000 op Rs Rd         4  ALU operations
//   010001 op H1 H2 Rs Rd   5  high-register ADD/CMP/MOV, BX
//   01001 Rd imm8           6  LDR Rd, [PC, #imm]
//   0101 LB0 / HS1 Ro Rb Rd 7, 8  load/store with register offset
//   011 B L off5 Rb Rd      9  load/store word or byte, immediate offset
//   1000 L off5 Rb Rd       10 load/store halfword, immediate offset
//   1001 L Rd imm8          11 SP-relative load/store
//   1010 SP Rd imm8         12 ADD Rd, PC/SP, #imm
//   10110000 S imm7         13 ADD SP, #+-imm
//   1011 L 10 R list        14 PUSH/POP (other 1011 patterns: undefined)
//   1100 L Rb list          15 STMIA/LDMIA
//   1101 cond off8          16 conditional branch (1110 undefined, 1111 SWI)
//   11100 off11             18 B
//   11110 / 11111 off11     19 BL, first and second half (11101: undefined)
#include <utility>

#include "exec.h"
#include "thumb.h"

namespace sam7sim {
namespace {

using namespace thumb;

template <uint32_t I>
constexpr Handler select_thumb() {
  constexpr uint32_t h = I << 6;
  constexpr bool bit11 = h & 0x800;
  if constexpr ((h >> 13) == 0) {
    if constexpr (((h >> 11) & 3) != 3) return &thumb::shift_immediate<(h >> 11) & 3>;
    return &add_subtract<bool(h & 0x400), bool(h & 0x200)>;
  } else if constexpr ((h >> 13) == 1) {
    return &immediate<(h >> 11) & 3>;
  } else if constexpr ((h >> 10) == 0b010000) {
    return &alu<(h >> 6) & 15>;
  } else if constexpr ((h >> 10) == 0b010001) {
    return &high_register<(h >> 8) & 3, bool(h & 0x80), bool(h & 0x40)>;
  } else if constexpr ((h >> 11) == 0b01001) {
    return &load_pc_relative;
  } else if constexpr ((h >> 12) == 0b0101) {
    return &transfer_register<(h >> 9) & 7>;
  } else if constexpr ((h >> 13) == 0b011) {
    constexpr bool byte = h & 0x1000;
    return &transfer_immediate<bit11 ? (byte ? kLdrb : kLdr) : (byte ? kStrb : kStr)>;
  } else if constexpr ((h >> 12) == 0b1000) {
    return &transfer_immediate<bit11 ? kLdrh : kStrh>;
  } else if constexpr ((h >> 12) == 0b1001) {
    return &transfer_sp_relative<bit11 ? kLdr : kStr>;
  } else if constexpr ((h >> 12) == 0b1010) {
    return &load_address<bit11>;
  } else if constexpr ((h >> 8) == 0b1011'0000) {
    return &adjust_sp<bool(h & 0x80)>;
  } else if constexpr ((h >> 12) == 0b1011) {
    if constexpr (((h >> 9) & 3) == 2) return &push_pop<bit11, bool(h & 0x100)>;
    return &thumb::undefined;
  } else if constexpr ((h >> 12) == 0b1100) {
    return &multiple<bit11>;
  } else if constexpr ((h >> 12) == 0b1101) {
    return &conditional_branch<(h >> 8) & 15>;
  } else if constexpr ((h >> 11) == 0b11100) {
    return &thumb::branch;
  } else if constexpr ((h >> 11) == 0b11110) {
    return &branch_link_high;
  } else if constexpr ((h >> 11) == 0b11111) {
    return &branch_link_low;
  } else {
    return &thumb::undefined;
  }
}

template <size_t... I>
constexpr std::array<Handler, sizeof...(I)> make_thumb_table(std::index_sequence<I...>) {
  return {select_thumb<I>()...};
}

template <uint32_t I>
constexpr OpFn select_thumb_op() {
  constexpr Handler h = select_thumb<I>();
  return &general_op<h>;
}

template <size_t... I>
constexpr std::array<OpFn, sizeof...(I)> make_thumb_ops(std::index_sequence<I...>) {
  return {select_thumb_op<I>()...};
}

}  // namespace

constinit const std::array<Handler, 1024> kThumbTable = make_thumb_table(std::make_index_sequence<1024>{});
constinit const std::array<OpFn, 1024> kThumbOps = make_thumb_ops(std::make_index_sequence<1024>{});

}  // namespace sam7sim
