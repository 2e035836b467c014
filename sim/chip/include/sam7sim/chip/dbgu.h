// DBGU (0xFFFFF200): only the chip identification is modelled; the serial
// port and its PDC read their reset values and say so.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

class Dbgu final : public RegisterBlock<Dbgu> {
 public:
  static constexpr uint32_t kBase = 0xFFFFF200;
  // AT91SAM7S64: ARM7TDMI, 64 KB flash, 16 KB SRAM, SAM7Sxx architecture.
  static constexpr uint32_t kCidr = 0x27090540;

  explicit Dbgu(Machine& machine);

  void on_reset() {}

 private:
  friend class RegisterBlock<Dbgu>;
  static std::span<const Register<Dbgu>> registers();
};

}  // namespace sam7sim
