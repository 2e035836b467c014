// DBGU (0xFFFFF200): only the chip identification is modelled; the serial
// port and its PDC read their reset values and say so.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

class Dbgu final : public RegisterBlock<Dbgu> {
 public:
  static constexpr uint32_t kBase = 0xFFFFF200;
  static constexpr uint32_t kSize = 0x200;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kCr = 0x000;    // DBGU_CR

  static constexpr uint32_t kMr = 0x004;    // DBGU_MR

  static constexpr uint32_t kIer = 0x008;   // DBGU_IER

  static constexpr uint32_t kIdr = 0x00C;   // DBGU_IDR

  static constexpr uint32_t kImr = 0x010;   // DBGU_IMR

  static constexpr uint32_t kSr = 0x014;    // DBGU_SR

  static constexpr uint32_t kRhr = 0x018;   // DBGU_RHR

  static constexpr uint32_t kThr = 0x01C;   // DBGU_THR

  static constexpr uint32_t kBrgr = 0x020;  // DBGU_BRGR

  static constexpr uint32_t kCidr = 0x040;  // DBGU_CIDR

  static constexpr uint32_t kExid = 0x044;  // DBGU_EXID

  static constexpr uint32_t kFnr = 0x048;   // DBGU_FNR

  static constexpr uint32_t kRpr = 0x100;   // DBGU_RPR

  static constexpr uint32_t kRcr = 0x104;   // DBGU_RCR

  static constexpr uint32_t kTpr = 0x108;   // DBGU_TPR

  static constexpr uint32_t kTcr = 0x10C;   // DBGU_TCR

  static constexpr uint32_t kRnpr = 0x110;  // DBGU_RNPR

  static constexpr uint32_t kRncr = 0x114;  // DBGU_RNCR

  static constexpr uint32_t kTnpr = 0x118;  // DBGU_TNPR

  static constexpr uint32_t kTncr = 0x11C;  // DBGU_TNCR

  static constexpr uint32_t kPtcr = 0x120;  // DBGU_PTCR

  static constexpr uint32_t kPtsr = 0x124;  // DBGU_PTSR
  // AT91SAM7S64: ARM7TDMI, 64 KB flash, 16 KB SRAM, SAM7Sxx architecture.
  static constexpr uint32_t kChipId = 0x27090540;

  explicit Dbgu(Machine& machine);

  void on_reset() {}

 private:
  friend class RegisterBlock<Dbgu>;
  static std::span<const Register<Dbgu>> registers();
};

}  // namespace sam7sim
