// WDT: the watchdog (0xFFFFFD40).
//
// A 12-bit down-counter loaded from WDV and clocked at SLCK/128; it underflows
// on the tick after it reached 0 (WDV + 1 ticks). It runs from reset (WDV =
// 0xFFF, WDRSTEN = 1: 16 s); WDT_MR accepts one write after
// each processor reset. The counter is computed from simulated time; the
// underflow is a scheduled event on the slow-clock time base.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

class Wdt final : public RegisterBlock<Wdt> {
 public:
  static constexpr uint32_t kBase = 0xFFFFFD40;
  static constexpr uint32_t kSize = 0x10;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kCr = 0x000;  // WDT_CR

  static constexpr uint32_t kMr = 0x004;  // WDT_MR

  static constexpr uint32_t kSr = 0x008;  // WDT_SR

  static constexpr uint32_t kKey = 0xA5;
  static constexpr uint32_t kResetMr = 0x3FFF2FFF;
  // One counter tick: 128 slow-clock periods of 1/32768 s.
  static constexpr uint64_t kTickPs = 3'906'250'000ull;

  explicit Wdt(Machine& machine);

  bool enabled() const { return (stored(kMr) & kWddis) == 0; }
  // WDIDLEHLT: the watchdog should stop while the processor is idle.
  bool halts_in_idle() const { return (stored(kMr) & kWdidlehlt) != 0; }
  // The counter value now (WDV when disabled).
  uint32_t counter() const;

  // An underflow to come resets the chip (enabled, WDRSTEN).
  bool will_reset() const { return enabled() && (stored(0x4) & kWdrsten) != 0; }
  // An underflow to come raises the interrupt (enabled, WDFIEN).
  bool may_interrupt() const override { return enabled() && (stored(0x4) & kWdfien) != 0; }

  void on_reset();
  void on_event() override;

 private:
  friend class RegisterBlock<Wdt>;
  static std::span<const Register<Wdt>> registers();
  static constexpr uint32_t kWdfien = 1u << 12;
  static constexpr uint32_t kWdrsten = 1u << 13;
  static constexpr uint32_t kWdrproc = 1u << 14;
  static constexpr uint32_t kWddis = 1u << 15;
  static constexpr uint32_t kWdidlehlt = 1u << 29;

  void onCrWrite(unsigned, uint32_t value);
  void onMrWrite(unsigned, uint32_t value);
  uint32_t onSrRead(unsigned);
  uint32_t onSrPeek(unsigned);

  uint32_t wdv() const { return stored(kMr) & 0xFFF; }
  uint32_t wdd() const { return (stored(kMr) >> 16) & 0xFFF; }
  void restart();  // reload WDV, restart the prescaler
  void fault(uint32_t flag);  // WDUNF or WDERR: interrupt and/or reset
  void update_interrupt();

  uint64_t start_ps_ = 0;  // when the counter was last loaded
  uint32_t sr_ = 0;
};

}  // namespace sam7sim
