// RSTC: the reset controller (0xFFFFFD00).
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

// RSTC_SR.RSTTYP values.
enum class ResetCause : uint8_t {
  PowerOn = 0,
  WakeUp = 1,
  Watchdog = 2,
  Software = 3,
  User = 4,
  BrownOut = 5,
};

class Rstc final : public RegisterBlock<Rstc> {
 public:
  static constexpr uint32_t kBase = 0xFFFFFD00;
  static constexpr uint32_t kSize = 0x10;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kCr = 0x000;  // RSTC_CR

  static constexpr uint32_t kSr = 0x004;  // RSTC_SR

  static constexpr uint32_t kMr = 0x008;  // RSTC_MR

  static constexpr uint32_t kKey = 0xA5;

  explicit Rstc(Machine& machine);

  ResetCause last_reset() const { return cause_; }
  // Called by the machine as the chip resets; the cause shows in RSTTYP.
  // The mode register lives in the backup domain: only power-on clears it.
  void reset_for(ResetCause cause);

  void on_reset();

 private:
  friend class RegisterBlock<Rstc>;
  static std::span<const Register<Rstc>> registers();

  void onCrWrite(unsigned, uint32_t value);
  uint32_t onSrRead(unsigned);
  uint32_t onSrPeek(unsigned);
  uint32_t onMrRead(unsigned);
  void onMrWrite(unsigned, uint32_t value);

  ResetCause cause_ = ResetCause::PowerOn;
  uint32_t mr_ = 0;
};

}  // namespace sam7sim
