/*
 * Drives a simulated microcontroller: it runs the core in slices, keeps cycles and picoseconds in
 * step, and routes register accesses, interrupts and resets between the core and the peripherals.
 * Both run_for and run_until end in run_loop, which delivers due events, applies a pending reset,
 * tests the stop conditions and then lets the core run up to the next deadline. Peripherals leave
 * their deadlines through the schedule calls, and next_event_ holds the earliest in cycles.
 * Whatever changes the picture while the core runs, such as a new deadline or interrupt level,
 * ends the slice through request_exit so that the loop looks again.
 */
#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>
#include <sam7sim/chip/machine.h>

#include <sam7sim/chip/text.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>

namespace sam7sim {

namespace {

constexpr uint32_t kSystemBase = 0xFFFFF000;
constexpr uint32_t kGranule = 16;  // the smallest system-controller block

// Blocks of the chip that the model leaves out: accesses read 0, writes are
// ignored, and the first one says so.
struct Unmodelled {
  uint32_t base;
  uint32_t size;
  const char* name;
};
constexpr Unmodelled kUnmodelled[] = {
    {0xFFFFFD20, 0x10, "RTT"},        {0xFFFFFD60, 0x10, "VREG"},
    {0xFFFA0000, 0x4000, "TC"},       {0xFFFB0000, 0x4000, "UDP"},
    {0xFFFB8000, 0x4000, "TWI"},      {0xFFFC0000, 0x4000, "USART0"},
    {0xFFFC4000, 0x4000, "USART1"},   {0xFFFCC000, 0x4000, "PWMC"},
    {0xFFFD4000, 0x4000, "SSC"},      {0xFFFD8000, 0x4000, "ADC"},
    {0xFFFE0000, 0x4000, "SPI"},
};

}  // namespace

// The peripheral area as the bus sees it. Every address in it answers (the
// chip does not abort there); what has no model reads 0.
class SystemSpace final : public PeripheralSpace {
 public:
  explicit SystemSpace(Machine& machine) : machine_(machine) {}

  // Enters the peripheral in every 16-byte slot it covers; its base must not lie below
  // kSystemBase. The loop compares distances because a block that ends at the top of the address
  // space would make base + size wrap to 0.
  void add(Peripheral& p) {
    for (uint32_t a = p.base(); a - p.base() < p.size(); a += kGranule) {
      blocks_[(a - kSystemBase) / kGranule] = &p;
    }
  }

  // Null means either an address below the system area or an empty slot inside it. Address
  // 0xFFFFFD44, for example, looks in slot 0xD4.
  Peripheral* block(uint32_t addr) const {
    return addr >= kSystemBase ? blocks_[(addr - kSystemBase) / kGranule] : nullptr;
  }

  bool read(uint32_t addr, unsigned size, uint32_t& value) override {
    Peripheral* p = block(addr);
    if (p == nullptr) {
      nothing_there(addr, "read");
      value = 0;
      return true;
    }
    const uint32_t offset = (addr - p->base()) & ~3u;
    // A byte or halfword read still reads the whole register, so its read side effects happen too.
    const uint32_t word = p->read(offset);
    if (size == 4) {
      value = word;
    } else {
      narrow(p, offset, size, "read");
      // Picks the little-endian lane: a byte read at address offset 2 of the word 0x11223344
      // shifts by 16 and gives 0x22.
      value = (word >> (8 * (addr & 3))) & (size == 1 ? 0xFFu : 0xFFFFu);
    }
    return true;
  }

  bool write(uint32_t addr, unsigned size, uint32_t value) override {
    // Comes before the lookup so that a stack spill is noticed even where the write is then
    // ignored.
    machine_.note_peripheral_write(addr);
    Peripheral* p = block(addr);
    if (p == nullptr) {
      nothing_there(addr, "write");
      return true;
    }
    const uint32_t offset = (addr - p->base()) & ~3u;
    if (size != 4) {
      narrow(p, offset, size, "write (ignored)");
      return true;
    }
    p->write(offset, value);
    return true;
  }

 private:
  void narrow(Peripheral* p, uint32_t offset, unsigned size, const char* what) {
    std::string reg = p->register_name(offset);
    if (reg.empty()) reg = std::string(p->name()) + " offset " + hex32(offset);
    // The key has neither the size nor the direction, so a register warns once: after a byte read,
    // a halfword write to it stays silent.
    machine_.warn_once(std::string("narrow:") + p->name() + ":" + std::to_string(offset),
                       std::string(size == 1 ? "byte " : "halfword ") + what + " of " + reg +
                           ": peripheral registers are accessed as words");
  }

  void nothing_there(uint32_t addr, const char* what) {
    for (const Unmodelled& u : kUnmodelled) {
      // One unsigned comparison checks both ends, since an address below the base wraps to a huge
      // distance.
      if (addr - u.base < u.size) {
        machine_.warn_once(std::string("unmodelled:") + u.name,
                           std::string(u.name) + " is not modelled: " + what + " at " +
                               hex32(addr) + " (reads 0, writes ignored)");
        return;
      }
    }
    machine_.warn_once("hole:" + std::to_string(addr),
                       std::string(what) + " at " + hex32(addr) +
                           ", where there is no peripheral (reads 0, writes ignored)");
  }

  Machine& machine_;
  // 4096 bytes in granules of 16 make 256 slots, all null until add() fills them.
  std::array<Peripheral*, (0x1'0000'0000ull - kSystemBase) / kGranule> blocks_{};
};

void warn_once(Machine& machine, const std::string& key, const std::string& message) {
  machine.warn_once(key, message);
}

Machine::Machine()
    : space_(std::make_unique<SystemSpace>(*this)),
      bus_(std::make_unique<Bus>()),
      cpu_(std::make_unique<Cpu>(*bus_)),
      aic_(*this),
      pit_(*this),
      pmc_(*this),
      pioa_(*this),
      rstc_(*this),
      wdt_(*this),
      mc_(*this),
      dbgu_(*this) {
  // Reset order: clocks first (the others read them), the AIC before the
  // blocks that drive its sources.
  devices_ = {&pmc_, &rstc_, &mc_, &aic_, &pit_, &wdt_, &pioa_, &dbgu_};
  // The slots are filled and the space attached before reset(), which already runs the
  // peripherals' own reset code.
  for (Peripheral* p : devices_) space_->add(*p);
  bus_->attach_peripherals(space_.get());
  reset();
}

// Defined here because deleting space_ needs the complete SystemSpace type, which exists only in
// this file.
Machine::~Machine() = default;

// ------------------------------------------------------------------ reset

void Machine::reset() {
  // Order matters: the core and the time base start over first, then old deadlines are dropped,
  // and only then do the peripherals reset. A deadline that one of them schedules while resetting
  // is thus computed with the new clock and is kept.
  stack_spill_.reset();
  cpu_->reset();
  cpu_->set_irq_line(false);
  cpu_->set_fiq_line(false);
  instructions_base_ = 0;
  base_ps_ = 0;
  base_cycle_ = 0;
  mck_num_ = Pmc::kSlowClockHz;
  mck_den_ = 1;
  set_ps_per_cycle();
  bus_->reset();
  for (Peripheral* p : devices_) p->due_cycle_ = p->due_ps_ = UINT64_MAX;
  next_event_ = UINT64_MAX;
  sys_sources_ = 0;
  processor_clock_ = true;
  pending_reset_.reset();
  for (Peripheral* p : devices_) p->reset();
  // Comes last so that the AIC sees the pin levels and system sources that the resets have left
  // behind.
  sync_aic_inputs();
}

// Resets the chip in the course of a run, without restarting time. Observers are called first and
// so still see the state before the reset. With peripherals false, only the core, the reset
// controller and the watchdog start over, and the bus and the other blocks keep their state.
void Machine::perform_reset(ResetCause cause, bool peripherals) {
  const uint64_t now = now_ps();
  for (const ResetObserver& o : reset_observers_) o.fn(o.ctx, cause, now);
  // The clock runs on through the reset: keep the counters going.
  const uint64_t cycles_before = cpu_->cycles();
  // The core's counters restart with its reset. Cycles are handed back to it below, while
  // instructions are saved in this base: 100 before the reset and 5 after it read as 105.
  instructions_base_ += cpu_->instructions();
  cpu_->reset();
  cpu_->add_cycles(cycles_before);
  processor_clock_ = true;
  rstc_.reset_for(cause);
  // The processor reset takes the watchdog with it.
  wdt_.reset();
  if (peripherals) {
    bus_->reset();
    for (Peripheral* p : devices_) {
      // These two have had their reset above, and a plain reset() of rstc_ would not carry the
      // cause.
      if (p != &rstc_ && p != &wdt_) p->reset();
    }
  }
  sync_aic_inputs();
  // An AIC that was not reset may still be requesting, so the restarted core is given the lines as
  // they stand.
  cpu_->set_irq_line(aic_.irq_line());
  cpu_->set_fiq_line(aic_.fiq_line());
}

void Machine::sync_aic_inputs() {
  const uint32_t pins = pioa_.pin_levels();
  aic_.set_source_level(Aic::kFiq, (pins >> Pioa::kFiqPin & 1) != 0);
  aic_.set_source_level(Aic::kIrq0, (pins >> Pioa::kIrq0Pin & 1) != 0);
  aic_.set_source_level(Aic::kIrq1, (pins >> Pioa::kIrq1Pin & 1) != 0);
  aic_.set_source_level(Aic::kSys, sys_sources_ != 0);
}

// Only notes the request; run_loop carries it out between slices, so nothing is reset underneath
// the code that asks. A later request replaces an earlier one that is still waiting, and one made
// between runs is served when the next run starts.
void Machine::request_reset(ResetCause cause, bool peripherals) {
  pending_reset_ = cause;
  pending_reset_peripherals_ = peripherals;
  if (running_) cpu_->request_exit();
}

// ---------------------------------------------------------------- running

RunResult Machine::run_for(uint64_t cycles_to_run, uint64_t max_instructions) {
  // The sum saturates at UINT64_MAX, which run_loop takes as no cycle target.
  const uint64_t target =
      cycles() > UINT64_MAX - cycles_to_run ? UINT64_MAX : cycles() + cycles_to_run;
  return run_loop(target, UINT64_MAX, max_instructions);
}

RunResult Machine::run_until(uint64_t time_ps, uint64_t max_instructions) {
  return run_loop(UINT64_MAX, time_ps, max_instructions);
}

// run_loop clears the flag when it starts, so a request counts only for the run in progress.
void Machine::request_stop() {
  stop_requested_ = true;
  if (running_) cpu_->request_exit();
}

// Runs until a target, a limit or a stop condition is met. The callers set at most one of the two
// targets and leave the other at UINT64_MAX. Events are served before any check, so one that is
// due exactly at the target still happens within this run.
RunResult Machine::run_loop(uint64_t cycle_target, uint64_t time_target_ps,
                            uint64_t max_instructions) {
  const uint64_t first = instructions();
  auto result = [&](RunStop reason) {
    running_ = false;
    return RunResult{reason, instructions() - first};
  };
  stop_requested_ = false;
  for (;;) {
    service_events();
    if (pending_reset_) {
      const ResetCause cause = *pending_reset_;
      pending_reset_.reset();
      perform_reset(cause, pending_reset_peripherals_);
      // The reset may have set new deadlines, so the events are looked at again before any limit
      // is tested.
      continue;
    }
    if (stop_requested_) return result(RunStop::StopRequested);
    const uint64_t executed = instructions() - first;
    if (executed >= max_instructions) return result(RunStop::InstructionLimit);
    if (time_target_ps != UINT64_MAX ? now_ps() >= time_target_ps : cycles() >= cycle_target) {
      return result(RunStop::Limit);
    }

    if (mck_num_ == 0) {
      // No master clock: no cycles pass, but slow-clock deadlines still come
      // (an oscillator becoming stable can restart MCK).
      uint64_t next_ps = UINT64_MAX;
      // Only due_ps_ counts here, because a deadline given in cycles cannot arrive while no cycles
      // pass.
      for (const Peripheral* p : devices_) next_ps = std::min(next_ps, p->due_ps_);
      if (next_ps == UINT64_MAX) return result(RunStop::ClockStopped);
      if (next_ps > time_target_ps) {
        // Time still moves up to the target, although the cycle count stands still.
        base_ps_ = time_target_ps;
        return result(RunStop::Limit);
      }
      // The maximum keeps time from running backwards when the deadline has already passed; the
      // next round then delivers the event.
      base_ps_ = std::max(base_ps_, next_ps);
      continue;
    }

    // The next event, or the run's end.
    const uint64_t due = std::min(next_event_, time_target_ps != UINT64_MAX ? cycle_at_ps(time_target_ps)
                                                                            : cycle_target);
    if (!processor_clock_) {
      // The processor sleeps until an interrupt request or a reset wakes it;
      // the clock, and with it every peripheral, runs on to the next event.
      // No instruction runs, so the instruction limit cannot end the wait:
      // a sleep that nothing can end is a stop of its own.
      const bool timed = time_target_ps != UINT64_MAX || cycle_target != UINT64_MAX;
      // In a bounded run the caller gets control back and can change a pin, so sleeping up to the
      // limit makes sense. An unbounded run with no possible wake-up would never return.
      if (!processor_can_wake(timed) || due == UINT64_MAX) return result(RunStop::ProcessorStopped);
      // Sleeps at least one cycle so that the loop moves on: at cycle 480 a deadline of 500 gives
      // 20 cycles, and one of 480 gives 1.
      cpu_->idle_cycles(std::max(due, cycles() + 1) - cycles());
      continue;
    }
    // Every instruction takes at least one cycle, so a budget of as many
    // cycles as instructions left cannot run past the instruction limit.
    uint64_t limit = due <= cycles() ? cycles() + 1 : due;
    const uint64_t left = max_instructions - executed;
    // With 90 of 100 instructions done and 500 cycles to the deadline, the slice is cut to 10
    // cycles. Slower instructions just take more slices.
    if (left < limit - cycles()) limit = cycles() + left;
    // The check for unloaded code looks when the core leaves its loop: at
    // least every so many cycles, events or not.
    constexpr uint64_t kCodeCheckCycles = 1u << 16;
    if (unloaded_code_check_ && limit - cycles() > kCodeCheckCycles) limit = cycles() + kCodeCheckCycles;

    // The request functions call request_exit only while this flag is set; at other times the loop
    // reads their state on its next round anyway.
    running_ = true;
    const StopReason reason = cpu_->run(limit);
    running_ = false;
    // Tested before the core's own reason, so a self-branch in flash that was never loaded is
    // reported as unloaded code.
    if (unloaded_code_check_ && in_unloaded_flash()) return result(RunStop::UnloadedCode);
    if (reason == StopReason::kSelfBranch || reason == StopReason::kInvalidMode) {
      return result(RunStop::CoreStopped);
    }
    if (reason == StopReason::kBreakpoint) return result(RunStop::Breakpoint);
  }
}

// Delivers every deadline that has come, by cycle or by time, in the order of devices_. An event
// that a handler makes due at once for a device later in the list fires in the same round, for an
// earlier one in the next.
void Machine::service_events() {
  // A handler may schedule another event that is already due; a handful of
  // rounds settles any chain.
  for (int round = 0; round < 16; ++round) {
    bool fired = false;
    const uint64_t now_cycle = cycles();
    const uint64_t now = now_ps();
    for (Peripheral* p : devices_) {
      if (p->due_cycle_ <= now_cycle || p->due_ps_ <= now) {
        // The core can stop a little after the deadline. With an event due at 1000 and the core at
        // 1003, interrupts_pending reports 1000; an event that is due by time alone gets the
        // current cycle.
        event_cycle_ = p->due_cycle_ <= now_cycle ? p->due_cycle_ : now_cycle;
        // Cleared before the handler runs, so that a handler can schedule its own next event
        // without losing it.
        p->due_cycle_ = p->due_ps_ = UINT64_MAX;
        p->on_event();
        event_cycle_ = UINT64_MAX;
        fired = true;
      }
    }
    if (!fired) break;
  }
  update_next_event();
}

// ------------------------------------------------------------------- time

uint64_t Machine::cycles() const { return cpu_->cycles(); }

uint64_t Machine::instructions() const { return instructions_base_ + cpu_->instructions(); }

// Splits the length of a cycle into whole picoseconds and a fraction in lowest terms. At 48 MHz it
// is 62500 / 3, so ps_num_ is 3, ps_whole_ 20833 and ps_rest_ 1. With MCK stopped the old values
// stay, and the callers of elapsed_ps test mck_num_ before they use it.
void Machine::set_ps_per_cycle() {
  if (mck_num_ == 0) return;
  const uint64_t per_second = kPsPerSecond * mck_den_;
  const uint64_t common = std::gcd(per_second, mck_num_);
  const uint64_t per = per_second / common;
  ps_num_ = mck_num_ / common;
  ps_whole_ = per / ps_num_;
  ps_rest_ = per % ps_num_;
}

// elapsed * (whole + rest / num), rounded down, with elapsed = a * num + b:
// elapsed * whole + a * rest + b * rest / num (b * rest < num * num fits).
uint64_t Machine::elapsed_ps(uint64_t elapsed) const {
  // From 2^32 on, b * rest could overflow 64 bits, so such ratios take the slower 128-bit route.
  if (ps_num_ >= (uint64_t{1} << 32)) [[unlikely]] {
    using u128 = unsigned __int128;
    return static_cast<uint64_t>(u128{elapsed} * kPsPerSecond * mck_den_ / mck_num_);
  }
  // At 48 MHz, 10 cycles give a = 3 and b = 1, so the result is 208330 + 3 + 0 = 208333 ps.
  const uint64_t a = elapsed / ps_num_, b = elapsed % ps_num_;
  return elapsed * ps_whole_ + a * ps_rest_ + b * ps_rest_ / ps_num_;
}

// Time is the base saved at the last clock change plus the cycles since then at the present rate,
// so no rounding error builds up from slice to slice.
uint64_t Machine::now_ps() const {
  if (mck_num_ == 0) return base_ps_;
  return base_ps_ + elapsed_ps(cycles() - base_cycle_);
}

double Machine::mck_hz() const {
  return static_cast<double>(mck_num_) / static_cast<double>(mck_den_);
}

uint64_t Machine::ps_at_cycle(uint64_t cycle) const {
  // Cycles before the base give the base time, because the rate that held then is no longer known.
  if (mck_num_ == 0 || cycle <= base_cycle_) return base_ps_;
  return base_ps_ + elapsed_ps(cycle - base_cycle_);
}

uint64_t Machine::cycle_at_ps(uint64_t ps) const {
  // The first cycle at which now_ps() >= ps.
  if (mck_num_ == 0) return UINT64_MAX;
  // A time already reached maps to a cycle that is not in the future, so an event scheduled for it
  // is due at once.
  if (ps <= base_ps_) return base_cycle_;
  // An estimate in floating point, made exact against elapsed_ps (which is
  // monotonic): the smallest n with elapsed_ps(n) >= ps - base_ps_.
  const uint64_t want = ps - base_ps_;
  const long double estimate = static_cast<long double>(want) * mck_num_ / (static_cast<long double>(kPsPerSecond) * mck_den_);
  const uint64_t limit = UINT64_MAX - base_cycle_;
  if (estimate >= static_cast<long double>(limit)) return UINT64_MAX;
  // The loops correct the estimate down, then up. At 48 MHz, for 20834 ps, it starts at n = 1, but
  // elapsed_ps(1) is 20833, so n becomes 2.
  uint64_t n = static_cast<uint64_t>(estimate);
  while (n > 0 && elapsed_ps(n - 1) >= want) --n;
  while (n < limit && elapsed_ps(n) < want) ++n;
  return base_cycle_ + n;
}

void Machine::set_mck(uint64_t num, uint64_t den) {
  if (num == mck_num_ && den == mck_den_) return;
  // Time is settled at the old rate first; now_ps still needs the old base_cycle_ and ratio, so
  // this line must stay ahead of the ones below.
  base_ps_ = now_ps();
  base_cycle_ = cycles();
  mck_num_ = num;
  mck_den_ = num == 0 ? 1 : den;
  set_ps_per_cycle();
  for (Peripheral* p : devices_) {
    // Deadlines set in picoseconds keep their time and get a new cycle. Those set in cycles keep
    // their cycle and so move in time.
    if (p->due_ps_ != UINT64_MAX) p->due_cycle_ = cycle_at_ps(p->due_ps_);
  }
  update_next_event();
  // The handlers run only when the time base and all deadlines agree with the new clock, so they
  // may read the time or schedule.
  for (Peripheral* p : devices_) p->on_clock_change();
  interrupt_lines_changed();
}

void Machine::set_processor_clock(bool on) {
  if (processor_clock_ == on) return;
  processor_clock_ = on;
  if (!on && wdt_.enabled() && wdt_.halts_in_idle()) {
    warn_once("WDT:idle",
              "WDT: the processor is idle with the watchdog running; WDIDLEHLT is not "
              "modelled, the watchdog keeps counting");
  }
  // Ends the slice, so that a processor just put to sleep executes nothing more and run_loop skips
  // ahead instead.
  interrupt_lines_changed();
  // A request that stands already wakes the processor at once: the clock
  // restarts while an interrupt is requested, not only when one begins.
  if (!on && aic_.requesting()) wake_processor();
}

// -------------------------------------------------------------- scheduler

void Machine::schedule(Peripheral& p, uint64_t at_cycle) {
  // A peripheral has one deadline, and a new one replaces the old. Clearing due_ps_ keeps set_mck
  // from moving a deadline that was given in cycles.
  p.due_cycle_ = at_cycle;
  p.due_ps_ = UINT64_MAX;
  update_next_event();
  // The running slice was measured against the old next_event_, so it must end here or it could
  // run past the new deadline.
  interrupt_lines_changed();
}

void Machine::schedule_at_ps(Peripheral& p, uint64_t at_ps) {
  // The time is what counts and the cycle is derived from it. With MCK stopped the cycle is
  // UINT64_MAX, and the event fires by its time alone.
  p.due_ps_ = at_ps;
  p.due_cycle_ = cycle_at_ps(at_ps);
  update_next_event();
  interrupt_lines_changed();
}

// Need not end the slice: with a deadline gone, the core merely stops earlier than necessary and
// is started again.
void Machine::cancel(Peripheral& p) {
  if (p.due_cycle_ == UINT64_MAX && p.due_ps_ == UINT64_MAX) return;
  p.due_cycle_ = p.due_ps_ = UINT64_MAX;
  update_next_event();
}

void Machine::update_next_event() {
  uint64_t next = UINT64_MAX;
  for (const Peripheral* p : devices_) next = std::min(next, p->due_cycle_);
  next_event_ = next;
}

// ------------------------------------------------------ interrupt lines

void Machine::interrupt_lines_changed() {
  if (running_) cpu_->request_exit();
}

void Machine::set_core_lines(bool irq, bool fiq) {
  cpu_->set_irq_line(irq);
  cpu_->set_fiq_line(fiq);
  interrupt_lines_changed();
}

void Machine::wake_processor() {
  if (processor_clock_) return;
  processor_clock_ = true;
  pmc_.wake_processor();
  interrupt_lines_changed();
}

// Tells whether a sleep can end: by a watchdog reset, by a request already pending, by a system
// block that may still interrupt or, if from_outside is set, by a pin that the caller may change.
// Apart from the watchdog, only sources within the AIC's wake mask count.
bool Machine::processor_can_wake(bool from_outside) const {
  if (wdt_.will_reset()) return true;
  const uint32_t reach = aic_.wake_mask();
  if ((aic_.pending() & reach) != 0) return true;
  if ((reach >> Aic::kSys & 1) != 0) {
    // The system controller's blocks share source 1.
    for (const Peripheral* p : devices_) {
      if (p != &aic_ && p != &pioa_ && p->may_interrupt()) return true;
    }
  }
  const uint32_t pins = 1u << Aic::kFiq | 1u << Aic::kPioa | 1u << Aic::kIrq0 | 1u << Aic::kIrq1;
  return from_outside && (reach & pins) != 0;
}

// ORs the system blocks into one AIC source, which drops only when the last block lets go. If two
// are active and one clears, the level stays high.
void Machine::set_sys_source(SysSource source, bool level) {
  const uint32_t bit = 1u << static_cast<unsigned>(source);
  const uint32_t sources = level ? sys_sources_ | bit : sys_sources_ & ~bit;
  if (sources == sys_sources_) return;
  sys_sources_ = sources;
  aic_.set_source_level(Aic::kSys, sources != 0);
}

void Machine::pins_changed(uint32_t old_levels, uint32_t new_levels) {
  const uint64_t now = now_ps();
  for (const PinObserver& o : pin_observers_) o.fn(o.ctx, old_levels, new_levels, now);
  const uint32_t external = 1u << Pioa::kFiqPin | 1u << Pioa::kIrq0Pin | 1u << Pioa::kIrq1Pin;
  if (((old_levels ^ new_levels) & external) != 0) sync_aic_inputs();
}

void Machine::add_interrupt_observer(InterruptFn fn, void* ctx) { interrupt_observers_.push_back({fn, ctx}); }

void Machine::remove_interrupt_observer(InterruptFn fn, void* ctx) {
  std::erase_if(interrupt_observers_, [&](const InterruptObserver& o) { return o.fn == fn && o.ctx == ctx; });
}

// Reports each source whose pending bit changed: going from 0b0110 to 0b0011, source 0 becomes
// pending and source 2 is cleared. The list is walked in place, so a callback must not add or
// remove interrupt observers.
void Machine::interrupts_pending(uint32_t old_pending, uint32_t new_pending) {
  const uint64_t at = event_cycle_ != UINT64_MAX ? event_cycle_ : cycles();
  for (unsigned n = 0; n < Aic::kSources; ++n) {
    if (((old_pending ^ new_pending) >> n & 1) == 0) continue;
    const InterruptEvent what = (new_pending >> n & 1) != 0 ? InterruptEvent::kPending : InterruptEvent::kCleared;
    for (const InterruptObserver& o : interrupt_observers_) o.fn(o.ctx, what, static_cast<int>(n), at);
  }
}

void Machine::interrupt_taken(int source) {
  for (const InterruptObserver& o : interrupt_observers_) o.fn(o.ctx, InterruptEvent::kTaken, source, cycles());
}

// -------------------------------------------------------------- registers

Peripheral* Machine::peripheral_at(uint32_t addr) { return space_->block(addr); }

// Looks at a register without the effects of a read, unlike read_register, which takes the bus
// path and, for one, clears the error flags in MC_FSR. Returns nothing for an unaligned address or
// one without a peripheral.
std::optional<uint32_t> Machine::peek_register(uint32_t addr) {
  Peripheral* p = peripheral_at(addr);
  if (p == nullptr || (addr & 3) != 0) return std::nullopt;
  return p->peek(addr - p->base());
}

uint32_t Machine::read_register(uint32_t addr) {
  uint32_t value = 0;
  space_->read(addr & ~3u, 4, value);
  return value;
}

void Machine::write_register(uint32_t addr, uint32_t value) { space_->write(addr & ~3u, 4, value); }

std::optional<uint32_t> Machine::register_address(std::string_view name) {
  for (const Peripheral* p : devices_) {
    if (const std::optional<uint32_t> offset = p->find(name)) return p->base() + *offset;
  }
  return std::nullopt;
}

// -------------------------------------------------------------- observers

void Machine::add_pin_observer(PinChangeFn fn, void* ctx) { pin_observers_.push_back({fn, ctx}); }

void Machine::add_reset_observer(ResetFn fn, void* ctx) { reset_observers_.push_back({fn, ctx}); }

void Machine::mark_flash_contents(uint32_t offset, uint32_t size) {
  // Marks byte by byte and stops at the end of the flash; comparing i - offset avoids an overflow
  // of offset + size.
  for (uint32_t i = offset; i - offset < size && i < flash_defined_.size(); ++i) flash_defined_[i] = true;
}

bool Machine::in_unloaded_flash() const {
  const uint32_t pc = cpu_->pc();
  // The window is the 1 MiB block of the address: 0x00100040 is in window 1, the flash. Window 0
  // shows the flash as well until a remap puts SRAM there.
  const uint32_t window = pc >> 20;
  if (window == 2 || (window == 0 && bus_->remapped())) return !bus_->sram_written(pc);
  if (window != 1 && window != 0) return false;
  return !flash_defined_[pc & (kFlashSize - 1)];
}

void Machine::note_peripheral_write(uint32_t addr) {
  // Firmware writes its registers through pointers, not with the stack
  // pointer next to them: a write this close to SP is the stack itself,
  // grown out of the SRAM (through address 0 after a remap, into the memory
  // controller at the top of the address space).
  constexpr uint32_t kReach = 64;
  const uint32_t sp = cpu_->reg(13);
  // A single unsigned test for a distance of -64 to +64 that also works across address 0: with SP
  // = 0, a write at 0xFFFFFFFC gives 60 and matches. Only the first spill is kept until a full
  // reset().
  if (stack_spill_ || addr - sp + kReach > 2 * kReach) return;
  Peripheral* p = peripheral_at(addr);
  std::string reg = p != nullptr ? p->register_name((addr - p->base()) & ~3u) : "";
  if (reg.empty()) reg = p != nullptr ? std::string(p->name()) : "no peripheral";
  stack_spill_ = StackSpill{addr, sp, cpu_->current_pc(), now_ps(), reg};
  warn_once("stack:spill", "a write at " + hex32(addr) + " (" + reg + ") next to the stack pointer " + hex32(sp) +
                               ": the stack has grown out of the SRAM");
}

void Machine::set_null_vector_observer(NullVectorFn fn, void* ctx) {
  null_vector_fn_ = fn;
  null_vector_ctx_ = ctx;
}

void Machine::null_vector(int source) {
  if (null_vector_fn_ != nullptr) null_vector_fn_(null_vector_ctx_, source);
}

void Machine::set_warning_sink(WarningFn fn, void* ctx) {
  warning_fn_ = fn;
  warning_ctx_ = ctx;
}

void Machine::warn_once(const std::string& key, const std::string& message) {
  // The insertion tells whether the key is new. Resets leave the set alone, so a warning does not
  // come back after one.
  if (!warned_.insert(key).second) return;
  warnings_.push_back(message);
  if (warning_fn_ != nullptr) {
    warning_fn_(warning_ctx_, message);
  } else {
    std::fprintf(stderr, "sam7sim: warning: %s\n", message.c_str());
  }
}

}  // namespace sam7sim
