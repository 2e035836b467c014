// MC: the memory controller and embedded flash controller (0xFFFFFF00).
//
// The remap toggle and the flash wait states act on the bus; the abort
// status comes from the bus. Flash commands are modelled as far as their
// effect on the array and the lock, GPNVM and security bits: a keyed command
// completes at once (FRDY stays 1); its programming time is not simulated.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

class Mc final : public RegisterBlock<Mc> {
 public:
  static constexpr uint32_t kBase = 0xFFFFFF00;
  static constexpr uint32_t kSize = 0x100;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kRcr = 0x000;   // MC_RCR

  static constexpr uint32_t kAsr = 0x004;   // MC_ASR

  static constexpr uint32_t kAasr = 0x008;  // MC_AASR

  static constexpr uint32_t kFmr = 0x060;   // MC_FMR

  static constexpr uint32_t kFcr = 0x064;   // MC_FCR

  static constexpr uint32_t kFsr = 0x068;   // MC_FSR

  static constexpr uint32_t kKey = 0x5A;
  static constexpr unsigned kPages = 512;
  static constexpr unsigned kPageSize = 128;
  // MC_FSR bits.
  static constexpr uint32_t kFrdy = 1u << 0;
  static constexpr uint32_t kLocke = 1u << 2;
  static constexpr uint32_t kProge = 1u << 3;
  static constexpr uint32_t kSecurity = 1u << 4;

  explicit Mc(Machine& machine);

  uint32_t flash_wait_states() const { return (stored(kFmr) >> 8) & 3; }
  // Checks FWS against the current MCK (called on MCK changes too).
  void check_wait_states();

  void on_reset();
  void on_clock_change() override { check_wait_states(); }

 private:
  friend class RegisterBlock<Mc>;
  static std::span<const Register<Mc>> registers();

  void onRcrWrite(unsigned, uint32_t value);
  uint32_t onAsrRead(unsigned);
  uint32_t onAasrRead(unsigned);
  void onFmrWrite(unsigned, uint32_t value);
  void onFcrWrite(unsigned, uint32_t value);
  uint32_t onFsrRead(unsigned);
  uint32_t onFsrPeek(unsigned);

  void program_page(unsigned page);
  void update_interrupt();

  uint32_t fsr_ = kFrdy;  // LOCKS, GPNVM and SECURITY persist like the NVM
};

}  // namespace sam7sim
