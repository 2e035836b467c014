// The simulated AT91SAM7S64: the ARM7TDMI core, the bus with flash and SRAM,
// and the system peripherals, with one clock and an event scheduler.
//
// Time is the count of MCK cycles since power-on (Cpu cycles). Simulated time
// is the integral of those cycles over the MCK frequency, which the PMC
// changes; the machine keeps the time and cycle count at the last change.
// Peripherals never run per instruction: each schedules its next event, and
// the run loop executes instructions until the earliest one is due.
#pragma once

#include <sam7sim/chip/aic.h>
#include <sam7sim/chip/dbgu.h>
#include <sam7sim/chip/mc.h>
#include <sam7sim/chip/peripheral.h>
#include <sam7sim/chip/pioa.h>
#include <sam7sim/chip/pit.h>
#include <sam7sim/chip/pmc.h>
#include <sam7sim/chip/rstc.h>
#include <sam7sim/chip/wdt.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sam7sim {

class Bus;
class Cpu;
class SystemSpace;

inline constexpr uint64_t kPsPerSecond = 1'000'000'000'000ull;
inline constexpr uint64_t kNoLimit = UINT64_MAX;

// Why a run_for / run_until call returned.
enum class RunStop {
  Limit,             // the cycle count or time asked for was reached
  InstructionLimit,  // max_instructions executed
  CoreStopped,       // the core stopped by itself (see Cpu for its reason)
  StopRequested,     // request_stop() from a hook or observer
  Breakpoint,        // the core reached one of its execution breakpoints
  ClockStopped,      // MCK has no running source and nothing will restart it
  ProcessorStopped,  // the processor clock is off and nothing will wake it
  UnloadedCode,      // the next instruction is in flash nothing was loaded into or programmed,
                     // or in SRAM nothing was loaded into or wrote
};

struct RunResult {
  RunStop reason;
  uint64_t instructions;  // executed by this call
};

// Interrupt outputs of the system controller blocks, ORed into AIC source 1.
enum class SysSource : uint8_t { Pmc, Rstc, Pit, Wdt, Mc, Dbgu };

class Machine {
 public:
  // A powered-on chip: flash erased, everything at its power-on reset state.
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Power-on reset: core, bus, every peripheral, time and cycles to zero.
  // Flash contents survive, like the chip's.
  void reset();

  Bus& bus() { return *bus_; }
  Cpu& cpu() { return *cpu_; }
  Aic& aic() { return aic_; }
  Pit& pit() { return pit_; }
  Pmc& pmc() { return pmc_; }
  Pioa& pioa() { return pioa_; }
  Rstc& rstc() { return rstc_; }
  Wdt& wdt() { return wdt_; }
  Mc& mc() { return mc_; }
  Dbgu& dbgu() { return dbgu_; }

  // ------------------------------------------------------------- running
  // Run `cycles` more MCK cycles (at least; the last instruction may run
  // over), or until `max_instructions` have executed, or the core stops.
  RunResult run_for(uint64_t cycles, uint64_t max_instructions = kNoLimit);
  // Run until simulated time reaches `time_ps`.
  RunResult run_until(uint64_t time_ps, uint64_t max_instructions = kNoLimit);
  // Called from a hook or observer: the running run_* returns after the
  // current instruction with RunStop::StopRequested. (A hook that calls
  // Cpu::request_exit() instead only makes the machine look at its events;
  // the run goes on.)
  void request_stop();

  // ---------------------------------------------------------------- time
  uint64_t cycles() const;
  // Instructions executed since power-on (the core's counter restarts at
  // each reset; this one does not).
  uint64_t instructions() const;
  // Simulated time since power-on, in picoseconds.
  uint64_t now_ps() const;
  // Current MCK frequency in Hz; 0 while MCK has no running source.
  double mck_hz() const;
  // The time at which the MCK cycle counter reaches `cycle` at the current
  // frequency (for tools converting cycle stamps).
  uint64_t ps_at_cycle(uint64_t cycle) const;

  // ----------------------------------------------------------- scheduler
  // Device `p` wants on_event() when the cycle counter reaches `at_cycle`
  // (one pending event per device; a new call replaces the old one).
  void schedule(Peripheral& p, uint64_t at_cycle);
  // Same, at a simulated time: for deadlines counted on the slow clock, which
  // stay put in time when MCK changes.
  void schedule_at_ps(Peripheral& p, uint64_t at_ps);
  void cancel(Peripheral& p);

  // ------------------------------------------------- registers for tools
  // Side-effect-free read of a peripheral register; nothing if there is no
  // readable register at `addr`.
  std::optional<uint32_t> peek_register(uint32_t addr);
  // Accesses as the firmware makes them, with every side effect.
  uint32_t read_register(uint32_t addr);
  void write_register(uint32_t addr, uint32_t value);
  // Absolute address of a register by datasheet name ("AIC_IVR", "PIO_ODSR",
  // "AIC_SVR1"), or nothing.
  std::optional<uint32_t> register_address(std::string_view name);
  // The block at `addr`, or null.
  Peripheral* peripheral_at(uint32_t addr);

  // ----------------------------------------------------------- observers
  // PIOA pin levels changed (bit n = PAn); `time_ps` is the simulated time.
  using PinChangeFn = void (*)(void* ctx, uint32_t old_levels, uint32_t new_levels,
                               uint64_t time_ps);
  void add_pin_observer(PinChangeFn fn, void* ctx);
  // The chip is about to reset (watchdog or software reset; not power-on).
  using ResetFn = void (*)(void* ctx, ResetCause cause, uint64_t time_ps);
  void add_reset_observer(ResetFn fn, void* ctx);
  // ----------------------------------------------- code that was never put
  // Flash bytes that hold something: what the image loaded, and pages the
  // flash controller programmed. A run stops with RunStop::UnloadedCode when
  // the core is about to execute flash outside them (erased flash runs as
  // never-executed instructions to the end of the flash and on), or SRAM
  // that nothing loaded or wrote (Bus::sram_written; zeroed SRAM runs as
  // AND instructions that do nothing, through the stacks and on): looked at
  // whenever the core leaves its loop (events, limits, and at least every
  // 65536 cycles while the check is on). Off by default (the board layer turns it on
  // for loaded images); clear_flash_contents() makes every byte unloaded.
  void set_unloaded_code_check(bool on) { unloaded_code_check_ = on; }
  void clear_flash_contents() { flash_defined_.assign(flash_defined_.size(), false); }
  void mark_flash_contents(uint32_t offset, uint32_t size);
  bool flash_defined(uint32_t offset) const { return offset < flash_defined_.size() && flash_defined_[offset]; }
  // The first write into the peripheral area (the memory controller, the
  // system registers) made right next to the stack pointer since power-on:
  // a stack grown out of the SRAM. For fault reports; also warned once.
  struct StackSpill {
    uint32_t addr;
    uint32_t sp;
    uint32_t pc;       // the instruction that wrote
    uint64_t time_ps;
    std::string reg;   // the register written, or the block
  };
  const std::optional<StackSpill>& stack_spill() const { return stack_spill_; }
  // Software read a vector of 0 from AIC_IVR or AIC_FVR (a source without a
  // handler; -1 for the spurious vector): a jump to it would restart the
  // firmware at the reset vector in the exception's mode.
  using NullVectorFn = void (*)(void* ctx, int source);
  void set_null_vector_observer(NullVectorFn fn, void* ctx);
  // Receives each warning once ("PMC_PCKR0 is not modelled ..."). Without a
  // sink, warnings go to stderr.
  using WarningFn = void (*)(void* ctx, std::string_view message);
  void set_warning_sink(WarningFn fn, void* ctx);
  // The AIC's requests for tools (timeline, latency figures): a source became
  // pending (AIC_IPR bit set) or stopped being pending, or AIC_IVR took it
  // into service (source -1: the spurious vector). `cycle` is when it
  // happened: for a request raised by a device's scheduled event, the cycle
  // that event was due at (a PIT period's end), which may lie before the
  // instruction boundary where the machine handled it.
  enum class InterruptEvent : uint8_t { kPending, kCleared, kTaken };
  using InterruptFn = void (*)(void* ctx, InterruptEvent what, int source, uint64_t cycle);
  void add_interrupt_observer(InterruptFn fn, void* ctx);
  void remove_interrupt_observer(InterruptFn fn, void* ctx);
  // Every warning issued since construction, in order.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // ---------------------------------------- services for the peripherals
  void warn_once(const std::string& key, const std::string& message);
  // An interrupt line or the schedule changed: the core leaves its inner
  // loop after the current instruction.
  void interrupt_lines_changed();
  // Drives the core's nIRQ/nFIQ inputs (AIC outputs).
  void set_core_lines(bool irq, bool fiq);
  // One system-controller block raises or drops its share of source 1.
  void set_sys_source(SysSource source, bool level);
  // The PMC's MCK frequency changed: fold time and re-time slow-clock
  // deadlines. `num/den` Hz; num = 0 while MCK is stopped.
  void set_mck(uint64_t num, uint64_t den);
  // The PMC stopped or restarted the processor clock (idle until interrupt).
  void set_processor_clock(bool on);
  // The AIC has a request for the core: an idle processor runs again (even
  // while AIC_DCR.GMSK keeps the lines themselves inactive).
  void wake_processor();
  // Whether the processor clock is running (PMC_SCSR.PCK).
  bool processor_clock() const { return processor_clock_; }
  // Whether an idle processor can still be woken: by a watchdog reset, or by
  // a request of a source the AIC would pass to the core, from a block that
  // may still raise it. With `from_outside`, pins driven from outside the
  // chip between runs (PIOA change, FIQ, IRQ0, IRQ1) count too.
  bool processor_can_wake(bool from_outside) const;
  // RSTC or WDT asks for a reset; it happens after the current instruction.
  void request_reset(ResetCause cause, bool peripherals);
  // The AIC handed out a vector of 0.
  void null_vector(int source);
  // The program writes at `addr` in the peripheral area.
  void note_peripheral_write(uint32_t addr);
  // PIOA reports new pin levels.
  void pins_changed(uint32_t old_levels, uint32_t new_levels);
  // The AIC reports its pending sources and the ones taken into service.
  void interrupts_pending(uint32_t old_pending, uint32_t new_pending);
  void interrupt_taken(int source);
  bool observes_interrupts() const { return !interrupt_observers_.empty(); }

 private:
  friend class SystemSpace;
  void perform_reset(ResetCause cause, bool peripherals);
  void sync_aic_inputs();
  void service_events();
  void update_next_event();
  uint64_t cycle_at_ps(uint64_t ps) const;
  RunResult run_loop(uint64_t cycle_target, uint64_t time_target_ps, uint64_t max_instructions);

  std::unique_ptr<SystemSpace> space_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Cpu> cpu_;

  Aic aic_;
  Pit pit_;
  Pmc pmc_;
  Pioa pioa_;
  Rstc rstc_;
  Wdt wdt_;
  Mc mc_;
  Dbgu dbgu_;
  std::vector<Peripheral*> devices_;  // every block, for reset and events

  // Time: ps and cycles at the last MCK change, MCK = mck_num_/mck_den_ Hz.
  uint64_t base_ps_ = 0;
  uint64_t base_cycle_ = 0;
  uint64_t mck_num_ = 32768;
  uint64_t mck_den_ = 1;
  // Picoseconds per MCK cycle, kPsPerSecond * mck_den_ / mck_num_, as a
  // whole part and a remainder over ps_num_ (mck_num_ in lowest terms):
  // exact conversions in 64 bits while ps_num_ < 2^32, which every clock
  // the board's crystal gives keeps; above it 128-bit arithmetic.
  uint64_t ps_whole_ = 0;
  uint64_t ps_rest_ = 0;
  uint64_t ps_num_ = 1;
  void set_ps_per_cycle();
  // Picoseconds of `elapsed` cycles since base_cycle_, rounded down.
  uint64_t elapsed_ps(uint64_t elapsed) const;
  uint64_t next_event_ = UINT64_MAX;
  uint64_t instructions_base_ = 0;
  bool running_ = false;  // inside Cpu::run
  uint32_t sys_sources_ = 0;
  bool processor_clock_ = true;
  bool stop_requested_ = false;
  std::optional<ResetCause> pending_reset_;
  bool pending_reset_peripherals_ = false;

  struct PinObserver { PinChangeFn fn; void* ctx; };
  struct ResetObserver { ResetFn fn; void* ctx; };
  struct InterruptObserver { InterruptFn fn; void* ctx; };
  std::vector<InterruptObserver> interrupt_observers_;
  uint64_t event_cycle_ = UINT64_MAX;  // inside service_events: the due cycle of the event firing
  std::vector<PinObserver> pin_observers_;
  std::vector<ResetObserver> reset_observers_;
  std::optional<StackSpill> stack_spill_;
  std::vector<bool> flash_defined_ = std::vector<bool>(64 * 1024, false);
  bool unloaded_code_check_ = false;
  bool in_unloaded_flash() const;
  NullVectorFn null_vector_fn_ = nullptr;
  void* null_vector_ctx_ = nullptr;
  WarningFn warning_fn_ = nullptr;
  void* warning_ctx_ = nullptr;
  std::set<std::string> warned_;
  std::vector<std::string> warnings_;
};

}  // namespace sam7sim
