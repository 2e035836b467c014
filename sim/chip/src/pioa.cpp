/*
 * Works out the level of the 32 PIOA lines from the stored registers and the levels the board
 * applies, and derives change interrupts from it. Register writes, drive() and release() pass
 * through update(), which resolves the levels and reports changes to the machine. It ends in
 * sample(), which latches changes while the peripheral clock runs and sets the AIC source. Three
 * values carry the state: levels_ is the line as it is now, sampled_ the line as last clocked in,
 * and isr_ the changes not yet read.
 */
#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/pioa.h>

namespace sam7sim {

namespace {

constexpr unsigned kPioaId = 2;

}  // namespace

std::span<const Register<Pioa>> Pioa::registers() {
  using A = Access;
  using E = WriteEffect;
  using P = Pioa;
  // The callbacks of the set/clear pairs ignore the written value and read the target status
  // register through stored(), so they rely on the effect having been applied before they run.
  static constexpr Register<Pioa> table[] = {
      {.offset = kPer, .name = "PIO_PER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kPsr},
      {.offset = kPdr, .name = "PIO_PDR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kPsr},
      {.offset = kPsr, .name = "PIO_PSR", .access = A::R, .reset = 0xFFFFFFFF},
      {.offset = kOer, .name = "PIO_OER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kOsr},
      {.offset = kOdr, .name = "PIO_ODR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kOsr},
      {.offset = kOsr, .name = "PIO_OSR", .access = A::R},
      // The glitch filter only keeps its configuration: pin changes in the
      // model are clean steps.
      {.offset = kIfer, .name = "PIO_IFER", .access = A::W, .effect = E::SetBits, .target = kIfsr},
      {.offset = kIfdr, .name = "PIO_IFDR", .access = A::W, .effect = E::ClearBits,
       .target = kIfsr},
      {.offset = kIfsr, .name = "PIO_IFSR", .access = A::R},
      {.offset = kSodr, .name = "PIO_SODR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kOdsr},
      {.offset = kCodr, .name = "PIO_CODR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kOdsr},
      {.offset = kOdsr, .name = "PIO_ODSR", .access = A::RW, .on_write = &P::onOdsrWrite,
       .effect = E::None},
      {.offset = kPdsr, .name = "PIO_PDSR", .access = A::R, .on_read = &P::onPdsrRead},
      {.offset = kIer, .name = "PIO_IER", .access = A::W, .on_write = &P::onInterruptMaskWrite,
       .effect = E::SetBits, .target = kImr},
      {.offset = kIdr, .name = "PIO_IDR", .access = A::W, .on_write = &P::onInterruptMaskWrite,
       .effect = E::ClearBits, .target = kImr},
      {.offset = kImr, .name = "PIO_IMR", .access = A::R},
      {.offset = kIsr, .name = "PIO_ISR", .access = A::ReadClear, .on_read = &P::onIsrRead,
       .on_peek = &P::onIsrPeek},
      {.offset = kMder, .name = "PIO_MDER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kMdsr},
      {.offset = kMddr, .name = "PIO_MDDR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kMdsr},
      {.offset = kMdsr, .name = "PIO_MDSR", .access = A::R},
      // A 1 in PIO_PUSR means the pull-up is off.
      {.offset = kPudr, .name = "PIO_PUDR", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::SetBits, .target = kPusr},
      {.offset = kPuer, .name = "PIO_PUER", .access = A::W, .on_write = &P::onLinesWrite,
       .effect = E::ClearBits, .target = kPusr},
      {.offset = kPusr, .name = "PIO_PUSR", .access = A::R},
      // A 1 in PIO_ABSR selects peripheral B. The peripherals themselves are
      // not modelled: a line given to one is not driven.
      {.offset = kAsr, .name = "PIO_ASR", .access = A::W, .effect = E::ClearBits, .target = kAbsr},
      {.offset = kBsr, .name = "PIO_BSR", .access = A::W, .effect = E::SetBits, .target = kAbsr},
      {.offset = kAbsr, .name = "PIO_ABSR", .access = A::R},
      {.offset = kOwer, .name = "PIO_OWER", .access = A::W, .effect = E::SetBits, .target = kOwsr},
      {.offset = kOwdr, .name = "PIO_OWDR", .access = A::W, .effect = E::ClearBits,
       .target = kOwsr},
      {.offset = kOwsr, .name = "PIO_OWSR", .access = A::R},
  };
  return table;
}

Pioa::Pioa(Machine& machine) : RegisterBlock(machine, "PIOA", kBase, kSize, registers()) {}

void Pioa::on_reset() {
  // Lines driven from outside stay driven: they belong to the board.
  isr_ = 0;
  // With sampled_ still old, update() can latch the jump to the reset levels as a change. Copying
  // levels_ to sampled_, clearing isr_ again and lowering the AIC source keep a reset from looking
  // like a pin interrupt.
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
  // ext_levels_ keeps its old bits; update() masks them with ext_mask_, so they no longer count.
  ext_mask_ &= ~mask;
  update();
}

bool Pioa::clocked() const { return machine_.pmc().peripheral_clock(kPioaId); }

void Pioa::update() {
  // Each line has one source, in this order: the chip, the outside, the pull-up, else 0. A
  // multi-drive line with ODSR = 1 is not in driven(), so an outside 0 wins over its pull-up.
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
    // XOR catches both edges, and OR keeps earlier changes until PIO_ISR is read. A line that goes
    // 0, 1, 0 while the clock is off leaves no trace, as levels_ equals sampled_ again.
    isr_ |= levels_ ^ sampled_;
    sampled_ = levels_;
  }
  // Set even without the clock, so that a new interrupt mask acts on changes already latched.
  machine_.aic().set_source_level(Aic::kPioa, (isr_ & stored(kImr)) != 0);
}

void Pioa::onLinesWrite(unsigned, uint32_t) { update(); }

void Pioa::onOdsrWrite(unsigned, uint32_t value) {
  // Only lines enabled in OWSR take the written bit. ODSR 0b1100, OWSR 0b0110 and value 0b0011
  // give 0b1000 | 0b0010 = 0b1010.
  const uint32_t owsr = stored(kOwsr);
  stored(kOdsr) = (stored(kOdsr) & ~owsr) | (value & owsr);
  update();
}

uint32_t Pioa::onPdsrRead(unsigned) {
  sample();
  return sampled_;
}

// Gives what a read would return, without clearing isr_ or moving sampled_.
uint32_t Pioa::onIsrPeek(unsigned) { return isr_ | (clocked() ? levels_ ^ sampled_ : 0); }

uint32_t Pioa::onIsrRead(unsigned) {
  // Pending changes are latched first, so that the value returned includes them. The second
  // sample() runs with isr_ at 0 and drops the AIC source.
  sample();
  const uint32_t value = isr_;
  isr_ = 0;
  sample();
  return value;
}

void Pioa::onInterruptMaskWrite(unsigned, uint32_t) { sample(); }

}  // namespace sam7sim
