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
  static constexpr uint32_t kSize = 0x100;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kScer = 0x000;  // PMC_SCER

  static constexpr uint32_t kScdr = 0x004;  // PMC_SCDR

  static constexpr uint32_t kScsr = 0x008;  // PMC_SCSR

  static constexpr uint32_t kPcer = 0x010;  // PMC_PCER

  static constexpr uint32_t kPcdr = 0x014;  // PMC_PCDR

  static constexpr uint32_t kPcsr = 0x018;  // PMC_PCSR

  static constexpr uint32_t kMor = 0x020;   // CKGR_MOR

  static constexpr uint32_t kMcfr = 0x024;  // CKGR_MCFR

  static constexpr uint32_t kPllr = 0x02C;  // CKGR_PLLR

  static constexpr uint32_t kMckr = 0x030;  // PMC_MCKR

  static constexpr uint32_t kPckr = 0x040;  // PMC_PCKR

  static constexpr uint32_t kIer = 0x060;   // PMC_IER

  static constexpr uint32_t kIdr = 0x064;   // PMC_IDR

  static constexpr uint32_t kSr = 0x068;    // PMC_SR

  static constexpr uint32_t kImr = 0x06C;   // PMC_IMR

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

  uint32_t mor() const { return stored(kMor); }
  uint32_t pllr() const { return stored(kPllr); }
  uint32_t mckr() const { return stored(kMckr); }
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
