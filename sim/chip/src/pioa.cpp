#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/pioa.h>

namespace sam7sim {

namespace {

constexpr uint32_t kPsr = 0x08;
constexpr uint32_t kOsr = 0x18;
constexpr uint32_t kIfsr = 0x28;
constexpr uint32_t kOdsr = 0x38;
constexpr uint32_t kImr = 0x48;
constexpr uint32_t kMdsr = 0x58;
constexpr uint32_t kPusr = 0x68;
constexpr uint32_t kAbsr = 0x78;
constexpr uint32_t kOwsr = 0xA8;

constexpr unsigned kPioaId = 2;

}  // namespace

std::span<const Register<Pioa>> Pioa::registers() {
  using A = Access;
  using E = WriteEffect;
  using P = Pioa;
  static constexpr Register<Pioa> table[] = {
      {.offset = 0x00, .name = "PIO_PER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kPsr},
      {.offset = 0x04, .name = "PIO_PDR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kPsr},
      {.offset = kPsr, .name = "PIO_PSR", .access = A::R, .reset = 0xFFFFFFFF},
      {.offset = 0x10, .name = "PIO_OER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kOsr},
      {.offset = 0x14, .name = "PIO_ODR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kOsr},
      {.offset = kOsr, .name = "PIO_OSR", .access = A::R},
      // The glitch filter only keeps its configuration: pin changes in the
      // model are clean steps.
      {.offset = 0x20, .name = "PIO_IFER", .access = A::W, .effect = E::SetBits, .target = kIfsr},
      {.offset = 0x24, .name = "PIO_IFDR", .access = A::W, .effect = E::ClearBits,
       .target = kIfsr},
      {.offset = kIfsr, .name = "PIO_IFSR", .access = A::R},
      {.offset = 0x30, .name = "PIO_SODR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kOdsr},
      {.offset = 0x34, .name = "PIO_CODR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kOdsr},
      {.offset = kOdsr, .name = "PIO_ODSR", .access = A::RW, .on_write = &P::onOdsrWrite,
       .effect = E::None},
      {.offset = 0x3C, .name = "PIO_PDSR", .access = A::R, .on_read = &P::onPdsrRead},
      {.offset = 0x40, .name = "PIO_IER", .access = A::W, .on_write = &P::onInterruptMaskWrite,
       .effect = E::SetBits, .target = kImr},
      {.offset = 0x44, .name = "PIO_IDR", .access = A::W, .on_write = &P::onInterruptMaskWrite,
       .effect = E::ClearBits, .target = kImr},
      {.offset = kImr, .name = "PIO_IMR", .access = A::R},
      {.offset = 0x4C, .name = "PIO_ISR", .access = A::ReadClear, .on_read = &P::onIsrRead,
       .on_peek = &P::onIsrPeek},
      {.offset = 0x50, .name = "PIO_MDER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kMdsr},
      {.offset = 0x54, .name = "PIO_MDDR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kMdsr},
      {.offset = kMdsr, .name = "PIO_MDSR", .access = A::R},
      // A 1 in PIO_PUSR means the pull-up is off.
      {.offset = 0x60, .name = "PIO_PUDR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kPusr},
      {.offset = 0x64, .name = "PIO_PUER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kPusr},
      {.offset = kPusr, .name = "PIO_PUSR", .access = A::R},
      // A 1 in PIO_ABSR selects peripheral B. The peripherals themselves are
      // not modelled: a line given to one is not driven.
      {.offset = 0x70, .name = "PIO_ASR", .access = A::W, .effect = E::ClearBits, .target = kAbsr},
      {.offset = 0x74, .name = "PIO_BSR", .access = A::W, .effect = E::SetBits, .target = kAbsr},
      {.offset = kAbsr, .name = "PIO_ABSR", .access = A::R},
      {.offset = 0xA0, .name = "PIO_OWER", .access = A::W, .effect = E::SetBits, .target = kOwsr},
      {.offset = 0xA4, .name = "PIO_OWDR", .access = A::W, .effect = E::ClearBits,
       .target = kOwsr},
      {.offset = kOwsr, .name = "PIO_OWSR", .access = A::R},
  };
  return table;
}

Pioa::Pioa(Machine& machine) : RegisterBlock(machine, "PIOA", kBase, 0x200, registers()) {}

void Pioa::on_reset() {
  // Lines driven from outside stay driven: they belong to the board.
  isr_ = 0;
  update();
  sampled_ = levels_;
  isr_ = 0;
  machine_.aic().set_source_level(Aic::kPioa, false);
}

uint32_t Pioa::driven() const {
  const uint32_t outputs = stored(kPsr) & stored(kOsr);
  // Multi-drive lines only pull low.
  return outputs & ~(stored(kOdsr) & stored(kMdsr));
}

void Pioa::drive(uint32_t mask, uint32_t levels) {
  ext_mask_ |= mask;
  ext_levels_ = (ext_levels_ & ~mask) | (levels & mask);
  update();
}

void Pioa::release(uint32_t mask) {
  ext_mask_ &= ~mask;
  update();
}

bool Pioa::clocked() const { return machine_.pmc().peripheral_clock(kPioaId); }

void Pioa::update() {
  const uint32_t chip = driven();
  const uint32_t outside = ext_mask_ & ~chip;
  const uint32_t pulled = ~stored(kPusr) & ~chip & ~outside;
  const uint32_t levels = (chip & stored(kOdsr)) | (outside & ext_levels_) | pulled;
  if (levels != levels_) {
    const uint32_t old = levels_;
    levels_ = levels;
    machine_.pins_changed(old, levels);
  }
  sample();
}

void Pioa::sample() {
  // Without its clock the PIO samples nothing: PDSR keeps the last level and
  // no change is seen until the clock runs again.
  if (clocked()) {
    isr_ |= levels_ ^ sampled_;
    sampled_ = levels_;
  }
  machine_.aic().set_source_level(Aic::kPioa, (isr_ & stored(kImr)) != 0);
}

void Pioa::onLinesWrite(unsigned, uint32_t) { update(); }

void Pioa::onOdsrWrite(unsigned, uint32_t value) {
  const uint32_t owsr = stored(kOwsr);
  stored(kOdsr) = (stored(kOdsr) & ~owsr) | (value & owsr);
  update();
}

uint32_t Pioa::onPdsrRead(unsigned) {
  sample();
  return sampled_;
}

uint32_t Pioa::onIsrPeek(unsigned) { return isr_ | (clocked() ? levels_ ^ sampled_ : 0); }

uint32_t Pioa::onIsrRead(unsigned) {
  sample();
  const uint32_t value = isr_;
  isr_ = 0;
  sample();
  return value;
}

void Pioa::onInterruptMaskWrite(unsigned, uint32_t) { sample(); }

}  // namespace sam7sim
