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
  static constexpr uint32_t kSize = 0x200;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kPer = 0x000;   // PIO_PER

  static constexpr uint32_t kPdr = 0x004;   // PIO_PDR

  static constexpr uint32_t kPsr = 0x008;   // PIO_PSR

  static constexpr uint32_t kOer = 0x010;   // PIO_OER

  static constexpr uint32_t kOdr = 0x014;   // PIO_ODR

  static constexpr uint32_t kOsr = 0x018;   // PIO_OSR

  static constexpr uint32_t kIfer = 0x020;  // PIO_IFER

  static constexpr uint32_t kIfdr = 0x024;  // PIO_IFDR

  static constexpr uint32_t kIfsr = 0x028;  // PIO_IFSR

  static constexpr uint32_t kSodr = 0x030;  // PIO_SODR

  static constexpr uint32_t kCodr = 0x034;  // PIO_CODR

  static constexpr uint32_t kOdsr = 0x038;  // PIO_ODSR

  static constexpr uint32_t kPdsr = 0x03C;  // PIO_PDSR

  static constexpr uint32_t kIer = 0x040;   // PIO_IER

  static constexpr uint32_t kIdr = 0x044;   // PIO_IDR

  static constexpr uint32_t kImr = 0x048;   // PIO_IMR

  static constexpr uint32_t kIsr = 0x04C;   // PIO_ISR

  static constexpr uint32_t kMder = 0x050;  // PIO_MDER

  static constexpr uint32_t kMddr = 0x054;  // PIO_MDDR

  static constexpr uint32_t kMdsr = 0x058;  // PIO_MDSR

  static constexpr uint32_t kPudr = 0x060;  // PIO_PUDR

  static constexpr uint32_t kPuer = 0x064;  // PIO_PUER

  static constexpr uint32_t kPusr = 0x068;  // PIO_PUSR

  static constexpr uint32_t kAsr = 0x070;   // PIO_ASR

  static constexpr uint32_t kBsr = 0x074;   // PIO_BSR

  static constexpr uint32_t kAbsr = 0x078;  // PIO_ABSR

  static constexpr uint32_t kOwer = 0x0A0;  // PIO_OWER

  static constexpr uint32_t kOwdr = 0x0A4;  // PIO_OWDR

  static constexpr uint32_t kOwsr = 0x0A8;  // PIO_OWSR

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
