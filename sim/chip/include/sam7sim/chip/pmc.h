// PMC and CKGR: the power management controller and clock generator
// (0xFFFFFC00).
//
// Sources: the slow clock (32768 Hz, always on), the main oscillator (the
// board's 18.432 MHz crystal, off at reset, stable OSCOUNT × 8 slow-clock
// cycles after MOSCEN) and the PLL (MAINCK × (MUL + 1) / DIV, locked PLLCOUNT
// slow-clock cycles after each CKGR_PLLR write). MCK = source / 2^PRES sets
// the pace of simulated time; the machine is told of every change.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

// A frequency as an exact fraction num/den Hz (PLL ratios are not integral).
struct Frequency {
  uint64_t num = 0;
  uint64_t den = 1;
  bool running() const { return num != 0; }
  double hz() const { return static_cast<double>(num) / static_cast<double>(den); }
  bool operator==(const Frequency&) const = default;
};

class Pmc final : public RegisterBlock<Pmc> {
 public:
  static constexpr uint32_t kBase = 0xFFFFFC00;
  static constexpr uint64_t kSlowClockHz = 32768;
  static constexpr uint64_t kMainClockHz = 18'432'000;  // the board's crystal
  // PMC_SR bits.
  static constexpr uint32_t kMoscs = 1u << 0;
  static constexpr uint32_t kLock = 1u << 2;
  static constexpr uint32_t kMckrdy = 1u << 3;

  explicit Pmc(Machine& machine);

  Frequency mck() const;
  Frequency main_clock() const;  // 0 while the oscillator is not stable
  Frequency pll_clock() const;   // 0 while the PLL is off or has no input
  bool peripheral_clock(unsigned id) const;  // PMC_PCSR bit (IDs 0 and 1 always on)
  uint32_t status() const { return sr_; }    // PMC_SR
  // An interrupt line woke the idle processor: PMC_SCSR.PCK is set again.
  void wake_processor();

  void on_reset();
  void on_event() override;

 private:
  friend class RegisterBlock<Pmc>;
  static std::span<const Register<Pmc>> registers();

  void onScerWrite(unsigned, uint32_t value);
  void onScdrWrite(unsigned, uint32_t value);
  void onPcWrite(unsigned, uint32_t);
  void onMorWrite(unsigned, uint32_t value);
  uint32_t onMcfrRead(unsigned);
  void onPllrWrite(unsigned, uint32_t value);
  void onMckrWrite(unsigned, uint32_t value);
  void onInterruptMaskWrite(unsigned, uint32_t);
  uint32_t onSrRead(unsigned);

  uint32_t mor() const { return stored(0x20); }
  uint32_t pllr() const { return stored(0x2C); }
  uint32_t mckr() const { return stored(0x30); }
  uint64_t slow_cycles_ps(uint64_t n) const;  // n SLCK periods
  void update();  // flags from deadlines, MCK, interrupt, next event

  // Deadlines on the time base (UINT64_MAX = none).
  uint64_t moscs_at_ = UINT64_MAX;
  uint64_t lock_at_ = UINT64_MAX;
  uint64_t mckrdy_at_ = UINT64_MAX;
  uint64_t mainrdy_at_ = UINT64_MAX;
  bool osc_stable_ = false;
  bool pll_counted_ = false;  // PLLCOUNT elapsed since the last CKGR_PLLR write
  bool mck_switching_ = false;
  uint32_t sr_ = kMckrdy;
  Frequency mck_{kSlowClockHz, 1};
};

}  // namespace sam7sim
