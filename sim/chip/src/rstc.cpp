#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/rstc.h>

namespace sam7sim {

namespace {

// RSTC_CR.
constexpr uint32_t kProcrst = 1u << 0;
constexpr uint32_t kPerrst = 1u << 2;
// RSTC_SR.
constexpr uint32_t kNrstl = 1u << 16;
// RSTC_MR: URSTEN (0), URSTIEN (4), ERSTL (11:8), BODIEN (16).
constexpr uint32_t kMrFields = 0x00010F11;

bool keyed(uint32_t value) { return value >> 24 == Rstc::kKey; }

}  // namespace

std::span<const Register<Rstc>> Rstc::registers() {
  using A = Access;
  static constexpr Register<Rstc> table[] = {
      {.offset = kCr, .name = "RSTC_CR", .access = A::W, .on_write = &Rstc::onCrWrite,
       .effect = WriteEffect::None},
      {.offset = kSr, .name = "RSTC_SR", .access = A::ReadClear, .on_read = &Rstc::onSrRead,
       .on_peek = &Rstc::onSrPeek},
      {.offset = kMr, .name = "RSTC_MR", .access = A::RW, .on_read = &Rstc::onMrRead,
       .on_write = &Rstc::onMrWrite, .effect = WriteEffect::None},
  };
  return table;
}

Rstc::Rstc(Machine& machine) : RegisterBlock(machine, "RSTC", kBase, kSize, registers()) {}

void Rstc::on_reset() {
  cause_ = ResetCause::PowerOn;
  mr_ = 0;
}

void Rstc::reset_for(ResetCause cause) { cause_ = cause; }

void Rstc::onCrWrite(unsigned, uint32_t value) {
  if (!keyed(value)) {
    warn_once(machine_, "RSTC:crkey", "RSTC: RSTC_CR written without KEY 0xA5; ignored");
    return;
  }
  if ((value & kProcrst) != 0) {
    machine_.request_reset(ResetCause::Software, (value & kPerrst) != 0);
  } else if ((value & kPerrst) != 0) {
    warn_once(machine_, "RSTC:perrst",
              "RSTC: a peripheral reset without processor reset is not modelled; ignored");
  }
  // EXTRST only drives the NRST pin low, which nothing on this board reads
  // back: the controller ignores its own pulse.
}

uint32_t Rstc::onSrPeek(unsigned) {
  // URSTS and BODSTS never rise: NRST stays high and there is no brown-out.
  return kNrstl | static_cast<uint32_t>(cause_) << 8;
}

uint32_t Rstc::onSrRead(unsigned) { return onSrPeek(0); }

uint32_t Rstc::onMrRead(unsigned) { return mr_; }

void Rstc::onMrWrite(unsigned, uint32_t value) {
  if (!keyed(value)) {
    warn_once(machine_, "RSTC:mrkey", "RSTC: RSTC_MR written without KEY 0xA5; ignored");
    return;
  }
  mr_ = value & kMrFields;
}

}  // namespace sam7sim
