/*
 * Models the clock tree: from the oscillator, PLL and master-clock registers it derives the MCK
 * frequency, the ready bits and the PMC interrupt. Register callbacks store state or set a
 * deadline in picoseconds, then call update(), which applies the deadlines that have passed,
 * recomputes everything and schedules the next event. Events and status reads go through update()
 * too, so the result depends on the current time and not on who called. Frequencies are kept as
 * fractions, so that dividers lose nothing to rounding.
 */
#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/pmc.h>

#include <algorithm>
#include <cstdio>

namespace sam7sim {

namespace {

// PMC_SCSR.
constexpr uint32_t kPck = 1u << 0;
// CKGR_MOR.
constexpr uint32_t kMoscen = 1u << 0;
constexpr uint32_t kOscbypass = 1u << 1;
// CKGR_MCFR.
constexpr uint32_t kMainrdy = 1u << 16;
// PMC_MCKR.CSS.
constexpr uint32_t kCssSlow = 0;
constexpr uint32_t kCssMain = 1;
constexpr uint32_t kCssPll = 3;

// The main-clock frequency counter measures over 16 slow-clock periods.
constexpr uint64_t kMainfPeriods = 16;
// MCKRDY returns this many new master-clock periods after a switch.
constexpr uint64_t kMckSwitchPeriods = 2;

std::string mhz(Frequency f) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f MHz", f.hz() / 1e6);
  return text;
}

}  // namespace

std::span<const Register<Pmc>> Pmc::registers() {
  using A = Access;
  using E = WriteEffect;
  // CKGR_MOR and PMC_MCKR have no automatic effect because their callbacks compare the old value
  // with the new one before storing it. CKGR_PLLR is already stored when its callback runs.
  static constexpr Register<Pmc> table[] = {
      // PCK (0), UDP (7), PCK0–PCK2 (8–10).
      {.offset = kScer, .name = "PMC_SCER", .access = A::W, .on_write = &Pmc::onScerWrite,
       .effect = E::SetBits, .target = kScsr, .writable = 0x781},
      {.offset = kScdr, .name = "PMC_SCDR", .access = A::W, .on_write = &Pmc::onScdrWrite,
       .effect = E::ClearBits, .target = kScsr, .writable = 0x781},
      {.offset = kScsr, .name = "PMC_SCSR", .access = A::R, .reset = kPck},
      // Peripheral clocks of IDs 2–14.
      {.offset = kPcer, .name = "PMC_PCER", .access = A::W, .on_write = &Pmc::onPcWrite,
       .effect = E::SetBits, .target = kPcsr, .writable = 0x7FFC},
      {.offset = kPcdr, .name = "PMC_PCDR", .access = A::W, .on_write = &Pmc::onPcWrite,
       .effect = E::ClearBits, .target = kPcsr, .writable = 0x7FFC},
      {.offset = kPcsr, .name = "PMC_PCSR", .access = A::R},
      {.offset = kMor, .name = "CKGR_MOR", .access = A::RW, .on_write = &Pmc::onMorWrite,
       .effect = E::None},
      {.offset = kMcfr, .name = "CKGR_MCFR", .access = A::R, .on_read = &Pmc::onMcfrRead},
      {.offset = kPllr, .name = "CKGR_PLLR", .access = A::RW, .reset = 0x3F00,
       .on_write = &Pmc::onPllrWrite, .writable = 0x37FFFFFF},
      {.offset = kMckr, .name = "PMC_MCKR", .access = A::RW, .on_write = &Pmc::onMckrWrite,
       .effect = E::None},
      {.offset = kPckr, .name = "PMC_PCKR", .access = A::RW, .count = 3, .modelled = false},
      // MOSCS (0), LOCK (2), MCKRDY (3), PCK0RDY–PCK2RDY (8–10).
      {.offset = kIer, .name = "PMC_IER", .access = A::W, .on_write = &Pmc::onInterruptMaskWrite,
       .effect = E::SetBits, .target = kImr, .writable = 0x70D},
      {.offset = kIdr, .name = "PMC_IDR", .access = A::W, .on_write = &Pmc::onInterruptMaskWrite,
       .effect = E::ClearBits, .target = kImr, .writable = 0x70D},
      {.offset = kSr, .name = "PMC_SR", .access = A::R, .on_read = &Pmc::onSrRead},
      {.offset = kImr, .name = "PMC_IMR", .access = A::R},
  };
  return table;
}

Pmc::Pmc(Machine& machine) : RegisterBlock(machine, "PMC", kBase, kSize, registers()) {}

void Pmc::on_reset() {
  // UINT64_MAX means no deadline: it never compares as passed, and std::min in update() picks it
  // only if nothing is pending.
  moscs_at_ = lock_at_ = mckrdy_at_ = mainrdy_at_ = UINT64_MAX;
  osc_stable_ = false;
  pll_counted_ = false;
  mck_switching_ = false;
  sr_ = kMckrdy;
  update();
}

uint64_t Pmc::slow_cycles_ps(uint64_t n) const {
  // Rounded down, like Machine::now_ps(), so that the deadline is reached on
  // the very cycle that completes the count.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(n) * kPsPerSecond / kSlowClockHz);
}

Frequency Pmc::main_clock() const {
  // This board has a crystal on XIN/XOUT: with the oscillator bypassed
  // nothing drives XIN, so there is no main clock.
  if ((mor() & kMoscen) == 0 || (mor() & kOscbypass) != 0 || !osc_stable_) return {};
  return {kMainClockHz, 1};
}

Frequency Pmc::pll_clock() const {
  // Output is input × (MUL + 1) / DIV: DIV = 2 and MUL = 9 give five times the main clock. A DIV
  // or MUL of 0 turns the PLL off, which also keeps the denominator from being 0.
  const uint64_t div = pllr() & 0xFF;
  const uint64_t mul = (pllr() >> 16) & 0x7FF;
  const Frequency in = main_clock();
  if (div == 0 || mul == 0 || !in.running()) return {};
  return {in.num * (mul + 1), in.den * div};
}

Frequency Pmc::mck() const {
  Frequency source;
  switch (mckr() & 3) {
    case kCssSlow: source = {kSlowClockHz, 1}; break;
    case kCssMain: source = main_clock(); break;
    case kCssPll: source = pll_clock(); break;
    default: break;  // CSS = 2 is reserved: no clock
  }
  if (!source.running()) return {};
  // PRES divides by a power of two, done by shifting the denominator: PMC_MCKR = 7 is CSS = 3 with
  // PRES = 1, the PLL clock halved.
  const unsigned pres = (mckr() >> 2) & 7;
  return {source.num, source.den << pres};
}

bool Pmc::peripheral_clock(unsigned id) const {
  // IDs 0 and 1 have no enable bit and always count as clocked. The id < 32 test keeps the shift
  // within the width of the register.
  return id < 2 || (id < 32 && (stored(kPcsr) >> id & 1) != 0);
}

// Changes the status bit only; unlike onScerWrite() it does not call set_processor_clock().
void Pmc::wake_processor() { stored(kScsr) |= kPck; }

void Pmc::update() {
  // Safe to call at any time and more than once: a deadline that has passed is cleared as it is
  // applied. Oscillator and lock come first because mck() and the ready bits below depend on them.
  const uint64_t now = machine_.now_ps();
  if (moscs_at_ <= now) {
    osc_stable_ = true;
    moscs_at_ = UINT64_MAX;
  }
  if (lock_at_ <= now) {
    pll_counted_ = true;
    lock_at_ = UINT64_MAX;
  }

  const Frequency new_mck = mck();
  // A switch takes two passes. The first one that finds the new source running sets the deadline,
  // and a later one, at or after it, ends the switch. If the source does not run, no deadline is
  // set and MCKRDY stays clear. From a 32768 Hz clock, two periods are 61035156 ps.
  if (mck_switching_ && new_mck.running()) {
    // MCKRDY returns once the new source has run for a few of its periods.
    if (mckrdy_at_ == UINT64_MAX) {
      mckrdy_at_ = now + static_cast<uint64_t>(static_cast<unsigned __int128>(kMckSwitchPeriods) *
                                                   kPsPerSecond * new_mck.den / new_mck.num);
    } else if (mckrdy_at_ <= now) {
      mck_switching_ = false;
      mckrdy_at_ = UINT64_MAX;
    }
  }

  // The three ready bits are rebuilt from state on each pass, so they fall again when their cause
  // goes: turning the oscillator off also drops LOCK, as pll_clock() no longer runs.
  uint32_t sr = sr_ & ~(kMoscs | kLock | kMckrdy);
  if ((mor() & kMoscen) != 0 && osc_stable_) sr |= kMoscs;
  if (pll_counted_ && pll_clock().running()) sr |= kLock;
  if (!mck_switching_) sr |= kMckrdy;
  sr_ = sr;

  // The machine is told only of a real change. Fractions are passed on as numerator and
  // denominator, so the cycle time stays exact.
  if (!(new_mck == mck_)) {
    mck_ = new_mck;
    if (new_mck.hz() > 55e6) {
      warn_once(machine_, "PMC:fmax",
                "PMC: MCK " + mhz(new_mck) + " is above the chip's 55 MHz maximum");
    }
    machine_.set_mck(new_mck.num, new_mck.den);
  }
  machine_.set_sys_source(SysSource::Pmc, (sr_ & stored(kImr)) != 0);

  // mainrdy_at_ is left out: it raises no status bit or interrupt, and onMcfrRead() compares it
  // with the time itself.
  const uint64_t next = std::min({moscs_at_, lock_at_, mckrdy_at_});
  if (next == UINT64_MAX) {
    machine_.cancel(*this);
  } else {
    machine_.schedule_at_ps(*this, next);
  }
}

void Pmc::on_event() { update(); }

void Pmc::onScerWrite(unsigned, uint32_t value) {
  if ((value & kPck) != 0) machine_.set_processor_clock(true);
}

void Pmc::onScdrWrite(unsigned, uint32_t value) {
  // The processor stops until an interrupt line wakes it.
  if ((value & kPck) != 0) machine_.set_processor_clock(false);
}

// The PIOA clock may have just been switched on; sampling now latches pin changes that happened
// while it was off.
void Pmc::onPcWrite(unsigned, uint32_t) { machine_.pioa().sample(); }

void Pmc::onMorWrite(unsigned, uint32_t value) {
  const uint32_t old = mor();
  // Keeps MOSCEN, OSCBYPASS and the OSCOUNT byte.
  const uint32_t mor_new = value & 0xFF03;
  stored(kMor) = mor_new;
  const uint64_t now = machine_.now_ps();
  if ((mor_new & kMoscen) == 0) {
    // Both deadlines go as well, or a start-up count still running would mark the stopped
    // oscillator as stable.
    osc_stable_ = false;
    moscs_at_ = mainrdy_at_ = UINT64_MAX;
  } else if ((mor_new & kOscbypass) != 0) {
    warn_once(machine_, "PMC:bypass",
              "PMC: CKGR_MOR.OSCBYPASS set, but this board has a crystal and no external "
              "clock on XIN: the main clock does not run");
    // MOSCS rises at once in bypass mode, though main_clock() still reports no clock.
    osc_stable_ = true;
    moscs_at_ = UINT64_MAX;
    mainrdy_at_ = now;
  } else if ((old & kMoscen) == 0 || (old & kOscbypass) != 0) {
    // Start-up count: OSCOUNT × 8 slow-clock cycles. Rewriting MOSCEN = 1
    // while the oscillator runs does not restart it.
    const uint64_t oscount = (mor_new >> 8) & 0xFF;
    // OSCOUNT = 6 makes MOSCS rise after 48 slow-clock cycles and MAINRDY 16 cycles later, at 64.
    // With OSCOUNT = 0 the deadline is now, and the update() below applies it at once.
    osc_stable_ = false;
    moscs_at_ = now + slow_cycles_ps(oscount * 8);
    mainrdy_at_ = moscs_at_ + slow_cycles_ps(kMainfPeriods);
  }
  update();
}

uint32_t Pmc::onMcfrRead(unsigned) {
  update();
  // Reads 0 until the 16-period measurement is complete. The count is main clock × 16 / slow
  // clock, rounded down: 16 MHz against 32768 Hz would give 7812.
  if (!osc_stable_ || machine_.now_ps() < mainrdy_at_ || (mor() & kOscbypass) != 0) return 0;
  return kMainrdy | static_cast<uint32_t>(kMainClockHz * kMainfPeriods / kSlowClockHz);
}

void Pmc::onPllrWrite(unsigned, uint32_t) {
  // Every write restarts the lock counter: LOCK returns PLLCOUNT slow-clock
  // cycles later, if the PLL is on (DIV and MUL not 0) and has its input.
  pll_counted_ = false;
  const uint64_t div = pllr() & 0xFF;
  const uint64_t mul = (pllr() >> 16) & 0x7FF;
  lock_at_ = UINT64_MAX;
  if (div != 0 && mul != 0) {
    // The count runs from the write, even if the main clock is off. update() also asks for a
    // running pll_clock(), so LOCK then waits for the oscillator.
    lock_at_ = machine_.now_ps() + slow_cycles_ps((pllr() >> 8) & 0x3F);
    const double in_hz = static_cast<double>(kMainClockHz) / static_cast<double>(div);
    const double out_hz = in_hz * static_cast<double>(mul + 1);
    const unsigned out = (pllr() >> 14) & 3;
    const bool out_ok = out == 0 ? out_hz >= 80e6 && out_hz <= 160e6
                                 : out == 2 && out_hz >= 150e6 && out_hz <= 180e6;
    // The check uses the nominal crystal frequency and only warns; the PLL still runs at the
    // frequency asked for.
    if (in_hz < 1e6 || in_hz > 32e6 || !out_ok) {
      warn_once(machine_, "PMC:pllrange",
                "PMC: CKGR_PLLR asks for a PLL input of " + mhz({kMainClockHz, div}) +
                    " and an output of " + mhz({kMainClockHz * (mul + 1), div}) +
                    ", outside the PLL's range (input 1-32 MHz; output 80-160 MHz with "
                    "OUT = 0, 150-180 MHz with OUT = 2)");
    }
  }
  update();
}

void Pmc::onMckrWrite(unsigned, uint32_t value) {
  // Keeps CSS (bits 1:0) and PRES (bits 4:2).
  const uint32_t mckr_new = value & 0x1F;
  if ((mckr_new & 3) == 2) {
    warn_once(machine_, "PMC:css2", "PMC: PMC_MCKR.CSS = 2 is reserved; MCK stops");
  }
  if ((mckr_new >> 2 & 7) == 7) {
    warn_once(machine_, "PMC:pres7",
              "PMC: PMC_MCKR.PRES = 7 is reserved; modelled as a division by 128");
  }
  update();  // the ready bits as they are now
  // Writing the value already there starts no switch, so MCKRDY stays as it is. The warnings must
  // come before the store: they judge the state in which the firmware made the switch.
  if (mckr_new != mckr()) {
    // The chip runs on whatever the new source gives; firmware that does
    // not wait for the ready bits works here but not reliably on the board.
    if (mck_switching_) {
      warn_once(machine_, "PMC:mckrdy",
                "PMC: PMC_MCKR written while PMC_SR.MCKRDY is clear (the previous "
                "master-clock switch has not completed)");
    }
    if ((mckr_new & 3) == kCssPll && (sr_ & kLock) == 0) {
      warn_once(machine_, "PMC:unlocked",
                "PMC: MCK switched to the PLL before PMC_SR.LOCK was set (the PLL "
                "output is not stable yet)");
    }
    if ((mckr_new & 3) == kCssMain && (sr_ & kMoscs) == 0) {
      warn_once(machine_, "PMC:unstable",
                "PMC: MCK switched to the main oscillator before PMC_SR.MOSCS was set");
    }
    stored(kMckr) = mckr_new;
    mck_switching_ = true;
    // Drops the deadline of a switch still under way, so that the update() below counts two full
    // periods of the new clock.
    mckrdy_at_ = UINT64_MAX;
  }
  update();
}

void Pmc::onInterruptMaskWrite(unsigned, uint32_t) { update(); }

uint32_t Pmc::onSrRead(unsigned) {
  // Brings the ready bits up to the current time, so that firmware polling PMC_SR sees a deadline
  // as soon as it has passed.
  update();
  return sr_;
}

}  // namespace sam7sim
