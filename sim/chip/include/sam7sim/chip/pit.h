// PIT: the periodic interval timer (0xFFFFFD30).
//
// A 20-bit counter CPIV clocked at MCK/16 runs 0 … PIV, then returns to 0;
// at that moment the 12-bit period counter PICNT increments and PITS is set.
// The counter is not stepped: its state is computed from the cycle counter
// when software looks, and an event is scheduled only for the wrap that
// raises the interrupt.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

class Pit final : public RegisterBlock<Pit> {
 public:
  static constexpr uint32_t kBase = 0xFFFFFD30;
  static constexpr uint32_t kSize = 0x10;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kMr = 0x000;    // PIT_MR

  static constexpr uint32_t kSr = 0x004;    // PIT_SR

  static constexpr uint32_t kPivr = 0x008;  // PIT_PIVR

  static constexpr uint32_t kPiir = 0x00C;  // PIT_PIIR

  static constexpr uint32_t kPrescale = 16;

  explicit Pit(Machine& machine);

  // Whether CPIV counts now.
  bool running() {
    advance();
    return running_;
  }
  bool interrupt() const;  // PITS & PITIEN, this block's share of SYS

  void on_reset();
  void on_event() override;
  void on_clock_change() override {}

 private:
  friend class RegisterBlock<Pit>;
  static std::span<const Register<Pit>> registers();

  void onMrWrite(unsigned, uint32_t value);
  uint32_t onSrRead(unsigned);
  uint32_t onPivrRead(unsigned);
  uint32_t onPiirRead(unsigned);

  uint32_t piv() const { return stored(kMr) & 0xFFFFF; }
  void advance();  // bring the counters up to the current cycle
  void reschedule();

  uint64_t last_cycle_ = 0;  // cycle the counters below describe
  uint32_t prescale_ = 0;    // MCK cycles into the current MCK/16 tick
  uint32_t cpiv_ = 0;
  uint32_t picnt_ = 0;
  bool pits_ = false;
  bool running_ = false;
  bool stopping_ = false;  // PITEN cleared: stop at the next return to 0
};

}  // namespace sam7sim
