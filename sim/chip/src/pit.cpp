#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/pit.h>

namespace sam7sim {

namespace {

constexpr uint32_t kPiten = 1u << 24;
constexpr uint32_t kPitien = 1u << 25;
constexpr uint32_t kCounterWrap = 1u << 20;  // CPIV is 20 bits wide
constexpr uint32_t kPicntMask = 0xFFF;

}  // namespace

std::span<const Register<Pit>> Pit::registers() {
  using A = Access;
  static constexpr Register<Pit> table[] = {
      // PIT_MR is stored by its callback, which needs the old PIV and PITEN.
      {.offset = kMr, .name = "PIT_MR", .access = A::RW, .reset = 0x000FFFFF,
       .on_write = &Pit::onMrWrite, .effect = WriteEffect::None},
      {.offset = kSr, .name = "PIT_SR", .access = A::R, .on_read = &Pit::onSrRead},
      {.offset = kPivr, .name = "PIT_PIVR", .access = A::ReadClear, .on_read = &Pit::onPivrRead,
       .on_peek = &Pit::onPiirRead},
      {.offset = kPiir, .name = "PIT_PIIR", .access = A::R, .on_read = &Pit::onPiirRead},
  };
  return table;
}

Pit::Pit(Machine& machine) : RegisterBlock(machine, "PIT", kBase, kSize, registers()) {}

void Pit::on_reset() {
  last_cycle_ = machine_.cycles();
  prescale_ = 0;
  cpiv_ = 0;
  picnt_ = 0;
  pits_ = false;
  running_ = false;
  stopping_ = false;
  reschedule();
}

bool Pit::interrupt() const { return pits_ && (stored(kMr) & kPitien) != 0; }

void Pit::advance() {
  const uint64_t now = machine_.cycles();
  if (now <= last_cycle_) return;
  const uint64_t elapsed = now - last_cycle_;
  last_cycle_ = now;
  if (!running_) return;

  const uint64_t total = prescale_ + elapsed;
  uint64_t ticks = total / kPrescale;
  prescale_ = static_cast<uint32_t>(total % kPrescale);
  while (ticks > 0) {
    // A counter above PIV (PIV lowered under it) runs on to its 20-bit wrap,
    // which is not a period.
    const bool period = cpiv_ <= piv();
    const uint64_t to_wrap = period ? piv() - cpiv_ + 1 : kCounterWrap - cpiv_;
    if (ticks < to_wrap) {
      cpiv_ += static_cast<uint32_t>(ticks);
      return;
    }
    ticks -= to_wrap;
    cpiv_ = 0;
    if (period) {
      picnt_ = (picnt_ + 1) & kPicntMask;
      pits_ = true;
    }
    if (stopping_) {
      // PITEN was cleared: the counter stops on its return to 0.
      running_ = false;
      stopping_ = false;
      prescale_ = 0;
      return;
    }
    if (period) {
      const uint64_t length = uint64_t{piv()} + 1;
      const uint64_t periods = ticks / length;
      if (periods > 0) pits_ = true;
      picnt_ = static_cast<uint32_t>((picnt_ + periods) & kPicntMask);
      cpiv_ = static_cast<uint32_t>(ticks % length);
      return;
    }
  }
}

void Pit::reschedule() {
  if (running_ && !pits_ && (stored(kMr) & kPitien) != 0) {
    const uint64_t to_wrap =
        cpiv_ <= piv() ? uint64_t{piv()} - cpiv_ + 1 : uint64_t{kCounterWrap} - cpiv_;
    machine_.schedule(*this, last_cycle_ + to_wrap * kPrescale - prescale_);
  } else {
    machine_.cancel(*this);
  }
  machine_.set_sys_source(SysSource::Pit, interrupt());
}

void Pit::on_event() {
  advance();
  reschedule();
}

void Pit::onMrWrite(unsigned, uint32_t value) {
  advance();
  stored(kMr) = value & (kPitien | kPiten | 0xFFFFF);
  // PITEN takes effect when CPIV is 0: setting it starts a stopped counter
  // from 0, clearing it lets the counter run on to its next return to 0.
  if ((value & kPiten) != 0) {
    if (!running_) {
      running_ = true;
      cpiv_ = 0;
      prescale_ = 0;
    }
    stopping_ = false;
  } else if (running_) {
    stopping_ = true;
  }
  reschedule();
}

uint32_t Pit::onSrRead(unsigned) {
  advance();
  return pits_ ? 1u : 0u;
}

uint32_t Pit::onPiirRead(unsigned) {
  advance();
  return cpiv_ | picnt_ << 20;
}

uint32_t Pit::onPivrRead(unsigned) {
  const uint32_t value = onPiirRead(0);
  picnt_ = 0;
  pits_ = false;
  reschedule();
  return value;
}

}  // namespace sam7sim
