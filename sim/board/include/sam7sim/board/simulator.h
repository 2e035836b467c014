// The simulated board running one firmware image: what the sam7sim command
// and the system tests drive.
//
//   sam7sim::Simulator sim;
//   sim.load("torvanex.elf");                    // flash it, power on
//   auto r = sim.run_for(sam7sim::ms(1000));      // one simulated second
//   uint32_t ticks = sim.read<uint32_t>("OSTime");
//   for (const auto& t : sim.led_toggles(2)) ...  // when LED2 changed
//   sim.run_until("OSTimeTick", sam7sim::ms(5));  // breakpoint on a function
//
// The chip starts at the reset vector (address 0, the flash), as the board
// does after power-up; the image's entry address is not used.
//
// A run ends at its limit, when the firmware exits through semihosting, or
// when it dies: it spins in an undefined-instruction, abort, SWI or FIQ
// handler (a branch to itself), or it branches to itself with interrupts
// masked or with no interrupt source enabled that could wake it. A branch to
// itself with an interrupt source enabled is an idle wait and runs on.
#pragma once

#include <sam7sim/cpu/cpu.h>
#include <sam7sim/board/debug_info.h>
#include <sam7sim/board/elf.h>
#include <sam7sim/board/kernel_view.h>
#include <sam7sim/chip/machine.h>
#include <sam7sim/board/semihost.h>
#include <sam7sim/board/stack_watch.h>
#include <sam7sim/board/uart.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sam7sim {

constexpr uint64_t ns(uint64_t n) { return n * 1'000; }
constexpr uint64_t us(uint64_t n) { return n * 1'000'000; }
constexpr uint64_t ms(uint64_t n) { return n * 1'000'000'000; }
constexpr uint64_t seconds(uint64_t n) { return n * kPsPerSecond; }

// How the firmware died.
struct FaultReport {
  enum class Kind {
    kUndefinedInstruction,  // spinning in the undefined-instruction handler
    kSoftwareInterrupt,     // spinning in the SWI handler (an SWI nobody serves)
    kPrefetchAbort,
    kDataAbort,
    kFiqHandler,            // spinning in the FIQ handler with interrupts masked
    kIrqHandler,            // spinning in the IRQ handler with nothing to interrupt it
    kMaskedWait,            // a branch to itself with IRQ and FIQ masked
    kNothingToWait,         // a branch to itself, but no enabled source could interrupt
    kInvalidMode,           // the CPSR was given a mode the core does not have
    kClockStopped,          // MCK stopped and nothing can restart it
    kStackOverflow,         // a task's SP went below its stack (the stack watch)
    kProcessorStopped,      // PCK stopped (PMC_SCDR) and nothing can wake the processor
    kResetVector,           // a jump to the reset vector from an exception mode
    kUnloadedCode,          // executing flash that was never loaded or programmed
    kUnwrittenCode,         // executing SRAM that was never loaded or written
  };
  Kind kind;
  uint32_t spin_pc = 0;          // where the firmware stopped
  // The exception that led there (handler kinds): the instruction it belongs
  // to and the registers as they were when it was taken.
  uint32_t fault_pc = 0;
  uint32_t instruction = 0;      // the undefined instruction or the SWI
  bool fault_thumb = false;
  uint32_t abort_address = 0;    // MC_AASR (aborts)
  uint32_t abort_status = 0;     // MC_ASR (aborts)
  // The AIC source in service and its vector (IRQ handler, reset vector),
  // -1 when none is.
  int aic_source = -1;
  uint32_t aic_vector = 0;
  Mode mode = Mode::kSupervisor;  // the mode the core was in (reset vector)
  // A write of the stack into the peripheral area before the fault.
  std::optional<Machine::StackSpill> stack_spill;
  uint32_t regs[16] = {};
  uint32_t cpsr = 0;
  uint64_t time_ps = 0;
  uint64_t instructions = 0;
  // kStackOverflow: the task, its stack [stack_bottom, stack_top) and the SP
  // the instruction at fault_pc left.
  std::string task;
  uint8_t task_prio = 0;
  uint32_t stack_bottom = 0, stack_top = 0, stack_pointer = 0;

  // A multi-line report for people: what happened, where, the registers.
  std::string text(const ElfImage* image = nullptr) const;
};

struct RunOutcome {
  enum class Kind {
    kTimeLimit,         // the duration asked for has passed
    kInstructionLimit,  // the instruction count asked for has run
    kBreakpoint,        // run_until: the address was reached
    kExit,              // SYS_EXIT or SYS_EXIT_EXTENDED; exit_status is the firmware's
    kFault,             // the firmware died; see Simulator::fault()
    kError,             // the run cannot go on (unsupported semihosting call ...)
    kStopped,           // stop() was called
  };
  Kind kind = Kind::kTimeLimit;
  int exit_status = 0;
  std::string message;  // kExit with a failure reason, kError
};

struct LedToggle {
  uint64_t time_ps;
  bool lit;  // the LED's state after the change
};

class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Flashes the image (its segments into flash and SRAM) and powers the chip
  // on; breakpoints are cleared. Throws ElfError; on error nothing is changed.
  void load(const std::string& path);
  void load(ElfImage image);
  const ElfImage& image() const { return image_; }
  // The image's debugging information, read on first use.
  const DebugInfo& debug_info() const;
  // The kernel's tasks as the image shows them, set up on first use; nullptr
  // for an image without the kernel or without its records' DWARF, and then
  // no_kernel_reason() says why.
  const KernelView* kernel() const;
  const std::string& no_kernel_reason() const;

  // Serve semihosting calls (off by default: an SWI is an SWI).
  void set_semihosting(bool on) { semihosting_ = on; }
  // Where semihosting output goes (handle 1 = stdout, 2 = stderr); by
  // default to this process's stdout and stderr.
  using OutputFn = void (*)(void* ctx, int handle, std::string_view text);
  void set_output(OutputFn fn, void* ctx);
  // Where semihosting console input (SYS_READC, SYS_READ) comes from: up to
  // `max` bytes into `dst`, waiting for at least one; 0 at the end of the
  // input. By default this process's stdin.
  using InputFn = size_t (*)(void* ctx, char* dst, size_t max);
  void set_console_input(InputFn fn, void* ctx);

  // The host's end of the debug unit's serial line.
  UartPort& uart() { return uart_; }

  // ------------------------------------------------------------ running
  // Runs for `duration_ps` more simulated time, or `max_instructions` more
  // instructions, whichever comes first.
  RunOutcome run_for(uint64_t duration_ps, uint64_t max_instructions = kNoLimit);
  // Runs until the next instruction to execute is at `addr`, for at most
  // `limit_ps` of simulated time (kTimeLimit if it was not reached): a
  // breakpoint there for this run. At least one instruction executes, so a
  // run that starts at `addr` stops there the next time. Throws
  // std::length_error if the core's breakpoint set is full.
  RunOutcome run_until_pc(uint32_t addr, uint64_t limit_ps);
  // The same, at a symbol (a function, or a label in assembly code). Throws
  // std::invalid_argument if there is no such symbol.
  RunOutcome run_until(std::string_view symbol, uint64_t limit_ps);
  // From an observer or output function: the run returns kStopped after the
  // current instruction.
  void stop();
  // Every run stops with kBreakpoint before an instruction at one of the
  // core's breakpoints (cpu().add_breakpoint(addr)), R15 at it; a run that
  // starts at one executes that instruction first.


  // Tools that watch exception entries (the core has one exception hook,
  // which the simulator keeps for its fault reports): called after it, in
  // the order added.
  void add_exception_observer(Cpu::ExceptionHook fn, void* ctx);
  void remove_exception_observer(Cpu::ExceptionHook fn, void* ctx);
  // The same for the core's mode-change hook, which the stack watch and the
  // recorders share.
  void add_mode_change_observer(Cpu::ModeChangeHook fn, void* ctx);
  void remove_mode_change_observer(Cpu::ModeChangeHook fn, void* ctx);
  // Tools that follow the tasks: called before an instruction that resumes
  // a task without an exception return. Those are the kernel port's resume
  // points, global labels the image names OS_CPU_ARM_CTX_SW_RESUME and
  // OS_CPU_ARM_INT_CTX_SW_RESUME (a load in System mode of a frame's
  // registers and PC), when the instruction's condition passes; after it, the
  // task whose record OSTCBCur holds runs. A resume through an exception
  // return shows as a mode change instead. The points are probed while an
  // observer is registered.
  using TaskResumeFn = void (*)(void* ctx, Cpu& cpu, uint32_t pc);
  void add_task_resume_observer(TaskResumeFn fn, void* ctx);
  void remove_task_resume_observer(TaskResumeFn fn, void* ctx);
  // The core's probe hook is the simulator's. A tool that takes it over
  // (Observers) hands every probe to probe() as well, leaves the probes of
  // owns_probe() in place, and gives the hook back with restore_probe_hook().
  void probe(Cpu& cpu, uint32_t pc) { on_probe(this, cpu, pc); }
  bool owns_probe(uint32_t addr) const;
  void restore_probe_hook();
  // Whether running into flash that the image did not load (and the flash
  // controller did not program) is a fault (RunOutcome::kFault, kind
  // kUnloadedCode); on by default.
  void set_unloaded_code_check(bool on) { machine_.set_unloaded_code_check(on); }
  // The stack watch (see stack_watch.h): off by default. Turning it on starts
  // its figures afresh; load() keeps it on for the new image.
  void set_stack_watch(bool on);
  StackWatch* stack_watch() { return stack_watch_.get(); }
  const StackWatch* stack_watch() const { return stack_watch_.get(); }
  // From a hook: the run ends after the current instruction as kFault with
  // this report (its registers and time are filled in here).
  void stop_with_fault(FaultReport report);

  // Trace each instruction (up to `count` of them) to `out`.
  void set_trace(std::FILE* out, uint64_t count);

  // ------------------------------------------------------ the board now
  Machine& machine() { return machine_; }
  const Machine& machine() const { return machine_; }
  Cpu& cpu() { return machine_.cpu(); }
  uint64_t now_ps() const { return machine_.now_ps(); }
  uint64_t cycles() const { return machine_.cycles(); }
  // Instructions executed since load (across chip resets).
  uint64_t instructions() const { return machine_.instructions(); }
  // PIOA pin levels (bit n = PAn), and the LEDs lit (bit n = LED n+1).
  uint32_t pins() const;
  uint32_t leds_lit() const;
  // A peripheral register by datasheet name ("PIO_ODSR", "AIC_IMR"), read
  // without side effects. Throws std::invalid_argument for an unknown or
  // write-only register.
  uint32_t peripheral(std::string_view reg_name);

  // Firmware variables, by symbol. Throws std::invalid_argument if there is
  // no such symbol, if T is larger than the symbol, or if index is past its
  // end (for arrays: index counts elements of T).
  const Symbol& symbol(std::string_view name) const;
  template <class T>
  T read(std::string_view name, size_t index = 0) const;
  // Memory (flash or SRAM) without side effects; throws std::out_of_range
  // outside them.
  void read_memory(uint32_t addr, void* dst, uint32_t size) const;
  uint32_t read_word(uint32_t addr) const;

  // Every change of LED `led` (1..4) since power-on, with its time.
  const std::vector<LedToggle>& led_toggles(unsigned led) const;
  // The fault that ended the last run, if it was one.
  const std::optional<FaultReport>& fault() const { return fault_; }
  // Chip resets (watchdog, software) since load.
  unsigned resets() const { return resets_; }
  // Host time spent running, for speed figures.
  std::chrono::duration<double> host_time() const { return host_time_; }

 private:
  static bool on_swi(void* ctx, Cpu& cpu, uint32_t comment, bool thumb);
  static void on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event);
  static bool on_self_branch(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_breakpoint(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_pins(void* ctx, uint32_t old_levels, uint32_t new_levels, uint64_t time_ps);
  static void on_reset(void* ctx, ResetCause cause, uint64_t time_ps);
  static void on_null_vector(void* ctx, int source);
  static void on_probe(void* ctx, Cpu& cpu, uint32_t pc);
  void disarm_reset_probe();
  void arm_resume_points(bool on);

  class Env;
  RunOutcome run(uint64_t until_ps, uint64_t max_instructions);
  RunOutcome finish(RunStop stop);
  std::optional<FaultReport::Kind> classify_spin(const Cpu& cpu) const;
  void capture(FaultReport& report, const Cpu& cpu) const;
  bool could_interrupt(uint32_t cpsr) const;
  RunResult trace_step(uint64_t until_ps);

  // Mutable: reading registers and memory for tools goes through the
  // machine's side-effect-free views, which are not const member functions.
  mutable Machine machine_;
  ElfImage image_;
  mutable std::optional<DebugInfo> debug_info_;
  mutable std::optional<std::optional<KernelView>> kernel_;
  mutable std::string no_kernel_reason_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<StackWatch> stack_watch_;
  Semihost semihost_;
  bool semihosting_ = false;
  OutputFn output_fn_ = nullptr;
  void* output_ctx_ = nullptr;
  InputFn input_fn_ = nullptr;
  void* input_ctx_ = nullptr;
  UartPort uart_;

  // Set by the hooks during a run.
  std::optional<RunOutcome> pending_;
  std::optional<FaultReport> fault_;
  std::optional<ExceptionEvent> last_exception_;
  FaultReport at_exception_{};  // registers when last_exception_ was taken
  bool stop_called_ = false;
  // The AIC handed out a null vector: address 0 is watched until the chip
  // resets (a probe there), and the source is kept for the report.
  bool reset_probe_ = false;
  int null_source_ = -1;

  struct ExceptionObserver {
    Cpu::ExceptionHook fn;
    void* ctx;
  };
  std::vector<ExceptionObserver> exception_observers_;
  struct ModeChangeObserver {
    Cpu::ModeChangeHook fn;
    void* ctx;
  };
  std::vector<ModeChangeObserver> mode_change_observers_;
  struct TaskResumeObserver {
    TaskResumeFn fn;
    void* ctx;
  };
  std::vector<TaskResumeObserver> task_resume_observers_;
  std::vector<uint32_t> resume_points_;  // armed: probed while observers are registered
  static void on_mode_change(void* ctx, Cpu& cpu, uint32_t old_cpsr);
  std::vector<LedToggle> toggles_[4];
  unsigned resets_ = 0;
  uint32_t trace_regs_[15] = {};
  std::FILE* trace_out_ = nullptr;
  uint64_t trace_left_ = 0;
  std::chrono::duration<double> host_time_{0};
};

template <class T>
T Simulator::read(std::string_view name, size_t index) const {
  static_assert(std::is_trivially_copyable_v<T>);
  const Symbol& s = symbol(name);
  if (s.size != 0 && (index + 1) * sizeof(T) > s.size)
    throw std::invalid_argument("'" + std::string(name) + "' has " + std::to_string(s.size) +
                                " bytes; element " + std::to_string(index) + " of " +
                                std::to_string(sizeof(T)) + " bytes lies past its end");
  T value;
  read_memory(s.addr + static_cast<uint32_t>(index * sizeof(T)), &value, sizeof(T));
  return value;
}

}  // namespace sam7sim
