// The ARM decoder: one handler per combination of instruction bits 27..20
// and 7..4, chosen at compile time. This is the only place that knows how
// the ARM encoding space is divided; the semantics live in the class files.
//
//   27..25  bits 7..4                   class
//   000     1001, 24..22 = 00x          MUL, MLA
//   000     1001, 27..23 = 00001        UMULL, UMLAL, SMULL, SMLAL
//   000     1001, 27..20 = 00010x00     SWP, SWPB
//   000     1SH1 (SH != 00)             LDRH, STRH, LDRSB, LDRSH (L = 0 with SH != 01: undefined)
//   000     24..23 = 10, S = 0          MRS, MSR (register), BX; the rest undefined
//   000     0xxx                        data processing, shift by immediate (bit 4 = 0) or register
//   001     24..23 = 10, S = 0          MSR (immediate) if bit 21 is set, else undefined
//   001                                 data processing, immediate
//   010                                 LDR/STR, immediate offset
//   011     bit 4 = 0                   LDR/STR, register offset (bit 4 = 1: undefined)
//   100                                 LDM, STM
//   101                                 B, BL
//   110, 1110                           coprocessor: undefined
//   1111                                SWI
#include <utility>

#include "arm_block_transfer.h"
#include "arm_branch.h"
#include "arm_data_processing.h"
#include "arm_multiply.h"
#include "arm_single_transfer.h"
#include "arm_status_register.h"
#include "exec.h"

namespace sam7sim {
namespace {

using namespace arm;

template <uint32_t I>
constexpr Handler select_arm() {
  constexpr uint32_t b = I >> 4;  // bits 27..20
  constexpr uint32_t l = I & 15;  // bits 7..4
  constexpr bool bit24 = b & 16, bit23 = b & 8, bit22 = b & 4, bit21 = b & 2, bit20 = b & 1;
  constexpr bool misc = (b & 0x19) == 0x10;  // opcode 10xx (TST..CMN) without S
  constexpr unsigned op = (b >> 1) & 15;
  switch (b >> 5) {
    case 0:
      if constexpr (l == 0b1001) {
        if constexpr ((b & 0xFC) == 0) return &multiply<bit21, bit20>;
        if constexpr ((b & 0xF8) == 0x08) return &multiply_long<bit22, bit21, bit20>;
        if constexpr (b == 0x10 || b == 0x14) return &swap<bit22>;
        return &undefined;
      } else if constexpr ((l & 0b1001) == 0b1001) {
        constexpr unsigned sh = (l >> 1) & 3;
        if constexpr (!bit20 && sh != 1) return &undefined;  // the later LDRD/STRD space
        return &halfword_transfer<bit24, bit23, bit22, bit21, bit20, sh>;
      } else if constexpr (misc) {
        if constexpr (l == 0 && !bit21) return &mrs<bit22>;
        if constexpr (l == 0 && bit21) return &msr<bit22, false>;
        if constexpr (l == 1 && b == 0x12) return &branch_exchange;
        return &undefined;
      } else if constexpr (l & 1) {
        return &data_processing<op, bit20, kRegisterShift, (l >> 1) & 3>;
      } else {
        return &data_processing<op, bit20, kImmediateShift, (l >> 1) & 3>;
      }
    case 1:
      if constexpr (misc) {
        if constexpr (bit21) return &msr<bit22, true>;
        return &undefined;
      } else {
        return &data_processing<op, bit20, kImmediate, 0>;
      }
    case 2:
      return &single_transfer<bit24, bit23, bit22, bit21, bit20, false, 0>;
    case 3:
      if constexpr (l & 1) return &undefined;
      return &single_transfer<bit24, bit23, bit22, bit21, bit20, true, (l >> 1) & 3>;
    case 4:
      return &block_transfer<bit24, bit23, bit22, bit21, bit20>;
    case 5:
      return &branch<bit24>;
    case 6:
      return &undefined;
    default:
      if constexpr (bit24) return &software_interrupt;
      return &undefined;
  }
}

template <size_t... I>
constexpr std::array<Handler, sizeof...(I)> make_arm_table(std::index_sequence<I...>) {
  return {select_arm<I>()...};
}

template <uint32_t I>
constexpr OpFn select_arm_op() {
  constexpr Handler h = select_arm<I>();
  return &general_op<h>;
}

template <size_t... I>
constexpr std::array<OpFn, sizeof...(I)> make_arm_ops(std::index_sequence<I...>) {
  return {select_arm_op<I>()...};
}

}  // namespace

constinit const std::array<Handler, 4096> kArmTable = make_arm_table(std::make_index_sequence<4096>{});
constinit const std::array<OpFn, 4096> kArmOps = make_arm_ops(std::make_index_sequence<4096>{});

}  // namespace sam7sim
