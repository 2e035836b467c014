// PIOA: the parallel I/O controller A (0xFFFFF400), lines PA0–PA31.
//
// A line the PIO owns (PSR) with its output enabled (OSR) drives ODSR, except
// that a multi-drive line (MDSR) does not drive a 1. An undriven line is
// driven from outside (tests, the board) or held high by its pull-up (on at
// reset), else it reads 0. The board's four LEDs on PA0–PA3 are lit while
// their pin is low.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>

namespace sam7sim {

class Pioa final : public RegisterBlock<Pioa> {
 public:
  static constexpr uint32_t kBase = 0xFFFFF400;
  static constexpr uint32_t kLedPins = 0xF;  // PA0–PA3 = LED1–LED4
  // Lines that are also the AIC's external inputs.
  static constexpr unsigned kFiqPin = 19;
  static constexpr unsigned kIrq0Pin = 20;
  static constexpr unsigned kIrq1Pin = 30;

  explicit Pioa(Machine& machine);

  // The level on each pin now (bit n = PAn).
  uint32_t pin_levels() const { return levels_; }
  // Bit i set while LED i+1 is lit.
  uint32_t leds_lit() const { return ~levels_ & kLedPins; }
  // Lines the chip drives now.
  uint32_t driven() const;
  // Something outside the chip drives the lines in `mask` to `levels`;
  // release() lets them go. A line the chip drives itself wins.
  void drive(uint32_t mask, uint32_t levels);
  void release(uint32_t mask);
  // Takes a new input sample (PDSR, change detection) if the PIOA clock runs;
  // the PMC calls it when peripheral clocks are switched.
  void sample();

  void on_reset();

 private:
  friend class RegisterBlock<Pioa>;
  static std::span<const Register<Pioa>> registers();

  void onLinesWrite(unsigned, uint32_t);
  void onOdsrWrite(unsigned, uint32_t value);
  uint32_t onPdsrRead(unsigned);
  uint32_t onIsrRead(unsigned);
  uint32_t onIsrPeek(unsigned);
  void onInterruptMaskWrite(unsigned, uint32_t);

  void update();  // new pin levels, change detection, interrupt
  bool clocked() const;

  uint32_t levels_ = 0;
  uint32_t sampled_ = 0;  // PDSR: input as last sampled with the clock on
  uint32_t isr_ = 0;
  uint32_t ext_mask_ = 0;
  uint32_t ext_levels_ = 0;
};

}  // namespace sam7sim
