#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/wdt.h>

namespace sam7sim {

namespace {

constexpr uint32_t kWdrstt = 1u << 0;
// WDT_SR.
constexpr uint32_t kWdunf = 1u << 0;
constexpr uint32_t kWderr = 1u << 1;

}  // namespace

std::span<const Register<Wdt>> Wdt::registers() {
  using A = Access;
  static constexpr Register<Wdt> table[] = {
      {.offset = kCr, .name = "WDT_CR", .access = A::W, .on_write = &Wdt::onCrWrite,
       .effect = WriteEffect::None},
      {.offset = kMr, .name = "WDT_MR", .access = A::WriteOnce, .reset = kResetMr,
       .on_write = &Wdt::onMrWrite, .writable = 0x3FFFFFFF},
      {.offset = kSr, .name = "WDT_SR", .access = A::ReadClear, .on_read = &Wdt::onSrRead,
       .on_peek = &Wdt::onSrPeek},
  };
  return table;
}

Wdt::Wdt(Machine& machine) : RegisterBlock(machine, "WDT", kBase, kSize, registers()) {}

void Wdt::on_reset() {
  sr_ = 0;
  restart();
  update_interrupt();
}

uint32_t Wdt::counter() const {
  if (!enabled()) return wdv();
  const uint64_t ticks = (machine_.now_ps() - start_ps_) / kTickPs;
  return ticks >= wdv() ? 0 : wdv() - static_cast<uint32_t>(ticks);
}

void Wdt::restart() {
  start_ps_ = machine_.now_ps();
  if (!enabled()) {
    machine_.cancel(*this);
    return;
  }
  // The counter counts WDV down to 0 and underflows on the tick after: WDV
  // + 1 ticks, 4096 × 128 / 32768 Hz = 16 s for the reset value 0xFFF.
  const uint64_t ticks = static_cast<uint64_t>(wdv()) + 1;
  machine_.schedule_at_ps(*this, start_ps_ + ticks * kTickPs);
}

void Wdt::fault(uint32_t flag) {
  sr_ |= flag;
  update_interrupt();
  const uint32_t mr = stored(kMr);
  if ((mr & kWdrsten) != 0) {
    // WDRPROC = 1 resets the processor only.
    machine_.request_reset(ResetCause::Watchdog, (mr & kWdrproc) == 0);
  }
}

void Wdt::update_interrupt() {
  machine_.set_sys_source(SysSource::Wdt, (stored(kMr) & kWdfien) != 0 && sr_ != 0);
}

void Wdt::on_event() {
  if (!enabled()) return;
  fault(kWdunf);
  restart();
}

void Wdt::onCrWrite(unsigned, uint32_t value) {
  if (value >> 24 != kKey) {
    warn_once(machine_, "WDT:key", "WDT: WDT_CR written without KEY 0xA5; ignored");
    return;
  }
  if ((value & kWdrstt) == 0 || !enabled()) return;
  // A restart outside the window (counter still above WDD) is an error.
  if (counter() > wdd()) fault(kWderr);
  restart();
}

void Wdt::onMrWrite(unsigned, uint32_t) {
  // The one write after reset that sticks; it reloads the counter.
  restart();
  update_interrupt();
}

uint32_t Wdt::onSrPeek(unsigned) { return sr_; }

uint32_t Wdt::onSrRead(unsigned) {
  const uint32_t value = sr_;
  sr_ = 0;
  update_interrupt();
  return value;
}

}  // namespace sam7sim
