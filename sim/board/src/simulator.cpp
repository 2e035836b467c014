/*
 * Joins the simulated machine to the host: puts an image into memory, runs it, and turns whatever
 * ended the run into a RunOutcome, with a FaultReport when the firmware has died. The constructor
 * hangs static callbacks on the core and the machine; they fire inside machine_.run_until and
 * leave their verdict in pending_ or fault_. After each stretch run checks the stop reason, and
 * finish puts a pending_ verdict ahead of it. Kernel view and debug information are worked out on
 * first use and dropped by load, which also clears the state of earlier runs.
 */
#include <sam7sim/board/simulator.h>

#include <sam7sim/chip/text.h>

#include <sam7sim/cpu/bus.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sam7sim {
namespace {

constexpr uint32_t kAicFfsr = Aic::kBase + Aic::kFfsr;
constexpr uint32_t kAicDcrGmsk = 1u << 1;
constexpr uint32_t kAicDcr = Aic::kBase + Aic::kDcr;

}  // namespace

// What semihosting reaches: memory through the side-effect-free bus view
// (the firmware's parameter blocks may not land in flash), simulated time,
// and the output sink.
class Simulator::Env final : public SemihostEnv {
 public:
  explicit Env(Simulator& sim) : sim_(sim) {}

  bool read_memory(uint32_t addr, void* dst, uint32_t size) override {
    return sim_.machine_.bus().peek_bytes(addr, dst, size);
  }
  bool write_memory(uint32_t addr, const void* src, uint32_t size) override {
    Bus& bus = sim_.machine_.bus();
    // The top 12 address bits pick a 1 MB window. Window 1 is flash, and window 0 mirrors flash
    // until the remap, so 0x00100040 is refused at all times while 0x00000040 is accepted only
    // once bus.remapped() is true. Other windows are left to poke_bytes to accept or refuse.
    const uint32_t window = addr >> 20;
    if (window == 1 || (window == 0 && !bus.remapped())) return false;  // flash is not RAM
    return bus.poke_bytes(addr, src, size);
  }
  uint64_t now_ps() const override { return sim_.machine_.now_ps(); }
  void output(int handle, std::string_view text) override {
    if (sim_.output_fn_ != nullptr) {
      sim_.output_fn_(sim_.output_ctx_, handle, text);
      return;
    }
    std::FILE* f = handle == 2 ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), f);
    // Flushed on each call so that text shows while the simulation is still running, and so that
    // stdout and stderr keep their order.
    std::fflush(f);
  }
  size_t read_console(char* dst, size_t max) override {
    if (sim_.input_fn_ != nullptr) return sim_.input_fn_(sim_.input_ctx_, dst, max);
    // Only a read interrupted by a signal is tried again. End of input and any other error both
    // come back as 0 bytes, so the caller cannot tell them apart.
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, dst, max);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

 private:
  Simulator& sim_;
};

// semihost_ is built from *env_, so env_ has to be declared before it in the class. Every hook
// below is given this as its context, which ties the callbacks to the object's address: a
// Simulator must stay where it was built.
Simulator::Simulator() : env_(std::make_unique<Env>(*this)), semihost_(*env_), uart_(machine_.dbgu()) {
  Cpu& c = machine_.cpu();
  c.set_swi_hook(&Simulator::on_swi, this);
  c.set_exception_hook(&Simulator::on_exception, this);
  c.set_self_branch_hook(&Simulator::on_self_branch, this);
  c.set_breakpoint_hook(&Simulator::on_breakpoint, this);
  machine_.add_pin_observer(&Simulator::on_pins, this);
  machine_.add_reset_observer(&Simulator::on_reset, this);
  machine_.set_null_vector_observer(&Simulator::on_null_vector, this);
  c.set_probe_hook(&Simulator::on_probe, this);
  machine_.set_unloaded_code_check(true);
}

// The watch goes first because its destructor calls back into this object to remove its observers
// and clear the core's stack floor, which needs the other members still alive.
Simulator::~Simulator() { stack_watch_.reset(); }

void Simulator::set_stack_watch(bool on) {
  // The old watch must be gone before a new one is built. Assigning over it would construct the
  // new one first, and the old one's destructor would then clear the floor and the floor hook that
  // the new one had just set.
  stack_watch_.reset();
  if (on) stack_watch_ = std::make_unique<StackWatch>(*this);
}

void Simulator::stop_with_fault(FaultReport report) {
  // Set before capture, which copies spin_pc into regs[15] for kinds that are not exception
  // handlers. Setting pending_ makes finish report a fault; the stop request alone would read as
  // kStopped.
  report.spin_pc = machine_.cpu().pc();
  capture(report, machine_.cpu());
  fault_ = std::move(report);
  pending_ = RunOutcome{RunOutcome::Kind::kFault, 0, {}};
  machine_.request_stop();
}

void Simulator::load(const std::string& path) { load(read_elf(path)); }

const DebugInfo& Simulator::debug_info() const {
  // Parsed once per image, on first demand. An image built by hand has no file behind it and gets
  // an empty DebugInfo, which is cached just the same.
  if (!debug_info_) {
    debug_info_ = image_.file != nullptr ? DebugInfo::parse(*image_.file) : DebugInfo{};
  }
  return *debug_info_;
}

const KernelView* Simulator::kernel() const {
  // Two optionals, one inside the other: the outer one says whether detection has run, the inner
  // one whether it found a kernel. A failed search is therefore remembered too and not repeated
  // until load resets it. The returned pointer is into kernel_, so it does not outlive the next
  // load.
  if (!kernel_) kernel_ = KernelView::detect(image_, debug_info(), no_kernel_reason_);
  return kernel_->has_value() ? &**kernel_ : nullptr;
}

const std::string& Simulator::no_kernel_reason() const {
  // Called for its side effect: the reason is filled in only once detection has run.
  kernel();
  return no_kernel_reason_;
}

void Simulator::load(ElfImage image) {
  // parse_elf checked the segments against the memory map; an image built by
  // hand is checked here, before anything changes.
  for (const Segment& s : image.segments)
    if (!s.bytes.empty() && region_of(s.load_addr, static_cast<uint32_t>(s.bytes.size())) == nullptr)
      throw ElfError("a segment of " + std::to_string(s.bytes.size()) + " bytes at " + hex32(s.load_addr) +
                     " is not inside the flash or the SRAM");
  Bus& bus = machine_.bus();
  std::memset(bus.flash_array(), 0xFF, kFlashSize);  // erased flash
  std::memset(bus.sram_array(), 0, kSramSize);
  bus.forget_sram_writes();  // the segments poked below count as written
  machine_.clear_flash_contents();
  for (const Segment& s : image.segments) {
    if (s.bytes.empty()) continue;
    // Cannot be null here, as the loop at the top has already thrown for a non-empty segment
    // outside every region.
    const MemoryRegion* r = region_of(s.load_addr, static_cast<uint32_t>(s.bytes.size()));
    // Translates the load address to where the bytes are really kept. With a region base of 0 and
    // a store_base of 0x00100000, load address 0x40 gives 0x00100040.
    const uint32_t store = r->store_base + (s.load_addr - r->base);
    bus.poke_bytes(store, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()));
    if (store >= kFlashBase && store - kFlashBase < kFlashSize)
      machine_.mark_flash_contents(store - kFlashBase, static_cast<uint32_t>(s.bytes.size()));
  }
  // From here on, everything derived from the old image is dropped: caches, breakpoints and
  // probes. arm_resume_points(false) works from its own list of addresses, so it still finds the
  // old probes although image_ has already been replaced.
  image_ = std::move(image);
  debug_info_.reset();
  kernel_.reset();
  no_kernel_reason_.clear();
  machine_.cpu().clear_breakpoints();  // addresses in the old image
  disarm_reset_probe();
  arm_resume_points(false);
  machine_.reset();
  // The records are cleared after machine_.reset() and not before, because on_reset raises resets_
  // and the reset may move pins; neither should show up in the new image's history.
  for (auto& t : toggles_) t.clear();
  uart_.clear();
  fault_.reset();
  last_exception_.reset();
  pending_.reset();
  resets_ = 0;
  host_time_ = {};
  // The watch holds a kernel pointer and stack bounds taken from the old image, so it is rebuilt
  // rather than kept. The next line covers resume observers other than the watch; arming twice is
  // harmless because arm_resume_points first removes what it had set.
  if (stack_watch_) set_stack_watch(true);  // the new image's kernel and stacks
  if (!task_resume_observers_.empty()) arm_resume_points(true);
}

void Simulator::set_output(OutputFn fn, void* ctx) {
  output_fn_ = fn;
  output_ctx_ = ctx;
}

void Simulator::set_console_input(InputFn fn, void* ctx) {
  input_fn_ = fn;
  input_ctx_ = ctx;
}

void Simulator::set_trace(std::FILE* out, uint64_t count) {
  trace_out_ = out;
  trace_left_ = count;
}

void Simulator::stop() {
  stop_called_ = true;
  machine_.request_stop();
}

// ---------------------------------------------------------------- running

RunOutcome Simulator::run_for(uint64_t duration_ps, uint64_t max_instructions) {
  const uint64_t now = machine_.now_ps();
  // Saturates instead of wrapping: with now at 10 and a duration of kNoLimit the sum would
  // overflow, so the limit becomes kNoLimit. run_until_pc does the same with its own limit.
  const uint64_t until = duration_ps > kNoLimit - now ? kNoLimit : now + duration_ps;
  return run(until, max_instructions);
}

RunOutcome Simulator::run_until_pc(uint32_t addr, uint64_t limit_ps) {
  Cpu& c = machine_.cpu();
  // A breakpoint the caller had already set at this address is used as it is and survives the run;
  // only one added here is removed afterwards.
  const bool temporary = !c.has_breakpoint(addr);
  if (temporary && !c.add_breakpoint(addr))
    throw std::length_error("no room for a breakpoint at " + hex32(addr) + ": " +
                            std::to_string(Cpu::kMaxBreakpoints) + " are set");
  const uint64_t now = machine_.now_ps();
  RunOutcome outcome = run(limit_ps > kNoLimit - now ? kNoLimit : now + limit_ps, kNoLimit);
  if (temporary) c.remove_breakpoint(addr);
  return outcome;
}

RunOutcome Simulator::run_until(std::string_view name, uint64_t limit_ps) {
  return run_until_pc(symbol(name).addr, limit_ps);
}

RunOutcome Simulator::run(uint64_t until_ps, uint64_t max_instructions) {
  const auto started = std::chrono::steady_clock::now();
  pending_.reset();
  fault_.reset();
  stop_called_ = false;
  machine_.cpu().pass_breakpoint();  // resuming from a stop at one
  RunOutcome outcome;
  uint64_t left = max_instructions;
  for (;;) {
    // Single steps while tracing; otherwise the machine runs freely up to the
    // limit (breakpoints are the core's).
    const uint64_t before = machine_.instructions();
    const RunResult r = trace_left_ != 0 ? trace_step(until_ps) : machine_.run_until(until_ps, left);
    if (left != kNoLimit) left -= machine_.instructions() - before;
    // A traced stretch ends with InstructionLimit after a single instruction, so that reason ends
    // the run only when the caller's own budget is used up. With a budget of 5 and 2 lines of
    // trace left, two single steps bring left to 3, then one free stretch of 3 brings it to 0 and
    // finish is called. A budget of kNoLimit is never counted down.
    if (pending_ || r.reason != RunStop::InstructionLimit || left == 0) {
      outcome = finish(r.reason);
      break;
    }
  }
  host_time_ += std::chrono::steady_clock::now() - started;
  return outcome;
}

RunOutcome Simulator::finish(RunStop stop) {
  // The hooks end a run through request_stop, so the machine's own reason would say only that a
  // stop was requested. What the hook recorded is more precise and wins.
  if (pending_) return *pending_;
  RunOutcome o;
  switch (stop) {
    case RunStop::Limit: o.kind = RunOutcome::Kind::kTimeLimit; break;
    case RunStop::InstructionLimit: o.kind = RunOutcome::Kind::kInstructionLimit; break;
    case RunStop::StopRequested: o.kind = RunOutcome::Kind::kStopped; break;
    case RunStop::Breakpoint: o.kind = RunOutcome::Kind::kBreakpoint; break;
    case RunStop::CoreStopped:
    case RunStop::ClockStopped:
    case RunStop::ProcessorStopped:
    case RunStop::UnloadedCode:
      // on_self_branch has already filled fault_ when it ended the run, and that report must not
      // be overwritten.
      if (!fault_) {
        // Not a spin the self-branch hook caught: the core refused a mode, a
        // clock stopped for good, or the core runs where nothing was put.
        FaultReport f{};
        // Code nothing put there: in flash (never loaded or programmed) or
        // in SRAM (never loaded or written).
        const bool in_flash = machine_.bus().code_window(machine_.cpu().pc()).flash;
        f.kind = stop == RunStop::ClockStopped       ? FaultReport::Kind::kClockStopped
                 : stop == RunStop::ProcessorStopped ? FaultReport::Kind::kProcessorStopped
                 : stop == RunStop::UnloadedCode     ? (in_flash ? FaultReport::Kind::kUnloadedCode
                                                                 : FaultReport::Kind::kUnwrittenCode)
                                                     : FaultReport::Kind::kInvalidMode;
        f.spin_pc = machine_.cpu().current_pc();
        capture(f, machine_.cpu());
        fault_ = f;
      }
      o.kind = RunOutcome::Kind::kFault;
      break;
  }
  return o;
}

// One instruction, and a line for it: cycle count before it, address,
// encoding, mode, and the registers it changed.
RunResult Simulator::trace_step(uint64_t until_ps) {
  Cpu& c = machine_.cpu();
  const uint64_t cycles = c.cycles();
  const uint32_t pc = c.pc();
  const bool thumb = c.thumb();
  const Mode mode = c.mode();
  uint32_t word = 0;
  // Aligned to the instruction size: 0x1003 is read at 0x1002 in Thumb state and at 0x1000 in ARM
  // state. The word stays 0 in the trace if the address cannot be read.
  machine_.bus().peek(pc & ~(thumb ? 1u : 3u), thumb ? 2 : 4, word);
  for (unsigned n = 0; n < 15; ++n) trace_regs_[n] = c.reg(n);
  const RunResult r = machine_.run_until(until_ps, 1);
  if (pending_ && pending_->kind == RunOutcome::Kind::kBreakpoint) return r;  // nothing executed
  std::fprintf(trace_out_, "%12" PRIu64 "  %08" PRIX32 "  %0*" PRIX32 "%s  %s%s", cycles, pc, thumb ? 4 : 8, word,
               thumb ? "    " : "", mode_name(mode), thumb ? " T" : "  ");
  // r15 is left out since it moves with every instruction. Both readings are of the mode current
  // at the time, so after a mode change r13 and r14 can be listed merely because another bank is
  // now in view.
  for (unsigned n = 0; n < 15; ++n)
    if (c.reg(n) != trace_regs_[n]) std::fprintf(trace_out_, "  r%u=%08" PRIX32, n, c.reg(n));
  if (c.mode() != mode) std::fprintf(trace_out_, "  -> %s", mode_name(c.mode()));
  std::fputc('\n', trace_out_);
  if (--trace_left_ == 0) std::fputs("trace: limit reached, running on without it\n", trace_out_);
  return r;
}

// ------------------------------------------------------------------- hooks

bool Simulator::on_swi(void* ctx, Cpu& cpu, uint32_t comment, bool thumb) {
  auto* self = static_cast<Simulator*>(ctx);
  // The SWI number differs between ARM and Thumb state. Any other number, or semihosting switched
  // off, returns false to tell the core that the call was not handled here.
  if (!self->semihosting_ || comment != (thumb ? kSemihostSwiThumb : kSemihostSwiArm)) return false;
  SemihostResult r = self->semihost_.call(cpu.reg(0), cpu.reg(1));
  switch (r.action) {
    case SemihostResult::Action::kResume:
      cpu.set_reg(0, r.r0);
      return true;
    case SemihostResult::Action::kExit:
      self->pending_ = RunOutcome{RunOutcome::Kind::kExit, r.exit_status, r.message};
      break;
    case SemihostResult::Action::kError:
      self->pending_ = RunOutcome{RunOutcome::Kind::kError, 0, r.message + " (SWI at " + hex32(cpu.current_pc()) + ")"};
      break;
  }
  // Reached only for exit and error, since a resumed call has returned above. The outcome is in
  // pending_ already, and the stop request brings control back to run.
  self->machine_.request_stop();
  return true;
}

void Simulator::on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event) {
  auto* self = static_cast<Simulator*>(ctx);
  self->last_exception_ = event;
  FaultReport& f = self->at_exception_;
  // Taken now because a handler goes on to use the shared registers before it ends up spinning.
  // The core is already in the exception's mode, so the interrupted code's registers are read
  // through from_mode and its status from the current SPSR. capture later copies this snapshot
  // into the report.
  for (unsigned n = 0; n < 15; ++n) f.regs[n] = cpu.reg(event.from_mode, n);
  f.regs[15] = event.instruction;
  f.cpsr = cpu.spsr(cpu.mode());
  for (const ExceptionObserver& o : self->exception_observers_) o.fn(o.ctx, cpu, event);
}

void Simulator::add_exception_observer(Cpu::ExceptionHook fn, void* ctx) { exception_observers_.push_back({fn, ctx}); }

void Simulator::remove_exception_observer(Cpu::ExceptionHook fn, void* ctx) {
  std::erase_if(exception_observers_, [&](const ExceptionObserver& o) { return o.fn == fn && o.ctx == ctx; });
}

void Simulator::add_mode_change_observer(Cpu::ModeChangeHook fn, void* ctx) {
  mode_change_observers_.push_back({fn, ctx});
  // The core has one mode change hook, shared by all observers through on_mode_change. It is
  // installed only while somebody listens and taken out with the last observer.
  machine_.cpu().set_mode_change_hook(&Simulator::on_mode_change, this);
}

void Simulator::remove_mode_change_observer(Cpu::ModeChangeHook fn, void* ctx) {
  std::erase_if(mode_change_observers_, [&](const ModeChangeObserver& o) { return o.fn == fn && o.ctx == ctx; });
  if (mode_change_observers_.empty()) machine_.cpu().set_mode_change_hook(nullptr, nullptr);
}

void Simulator::on_mode_change(void* ctx, Cpu& cpu, uint32_t old_cpsr) {
  for (const ModeChangeObserver& o : static_cast<Simulator*>(ctx)->mode_change_observers_) o.fn(o.ctx, cpu, old_cpsr);
}

void Simulator::add_task_resume_observer(TaskResumeFn fn, void* ctx) {
  task_resume_observers_.push_back({fn, ctx});
  arm_resume_points(true);
}

void Simulator::remove_task_resume_observer(TaskResumeFn fn, void* ctx) {
  std::erase_if(task_resume_observers_, [&](const TaskResumeObserver& o) { return o.fn == fn && o.ctx == ctx; });
  if (task_resume_observers_.empty()) arm_resume_points(false);
}

// The port's resume points in this image, as probes (none when off).
void Simulator::arm_resume_points(bool on) {
  Cpu& c = machine_.cpu();
  // Old probes go first, so the call can be repeated for each new observer without adding a point
  // twice. Only addresses the core accepted are listed, which keeps removal and owns_probe in step
  // with what is really set.
  for (uint32_t addr : resume_points_) c.remove_probe(addr);
  resume_points_.clear();
  if (!on) return;
  for (const char* name : {"OS_CPU_ARM_CTX_SW_RESUME", "OS_CPU_ARM_INT_CTX_SW_RESUME"}) {
    const Symbol* s = image_.symbol(name);
    if (s == nullptr || (s->addr & 3) != 0) continue;  // ARM code only
    if (c.add_probe(s->addr)) resume_points_.push_back(s->addr);
  }
}

bool Simulator::owns_probe(uint32_t addr) const {
  return (addr == 0 && reset_probe_) || std::find(resume_points_.begin(), resume_points_.end(), addr) != resume_points_.end();
}

// For use after other code has put its own function in the core's single probe hook.
void Simulator::restore_probe_hook() { machine_.cpu().set_probe_hook(&Simulator::on_probe, this); }

namespace {

// Whether an ARM instruction's condition field passes with these flags.
bool condition_passes(uint32_t instr, uint32_t cpsr) {
  // N, Z, C and V are CPSR bits 31 to 28, and the condition is the top four bits of the
  // instruction. With a CPSR of 0x60000000, Z and C are set: condition 0x8 fails because Z is set,
  // while 0x9 passes.
  const bool n = (cpsr >> 31 & 1) != 0, z = (cpsr >> 30 & 1) != 0, c = (cpsr >> 29 & 1) != 0, v = (cpsr >> 28 & 1) != 0;
  switch (instr >> 28) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    case 0xE: return true;
    default: return false;  // never, on this core
  }
}

}  // namespace

bool Simulator::on_self_branch(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Simulator*>(ctx);
  // Returning false lets the core go on waiting. For a real dead end only fault_ is set, not
  // pending_; finish then finds the report in place and returns kFault.
  const std::optional<FaultReport::Kind> kind = self->classify_spin(cpu);
  if (!kind) return false;  // an idle wait: an interrupt can end it
  FaultReport f{};
  f.kind = *kind;
  f.spin_pc = pc;
  self->capture(f, cpu);
  self->fault_ = f;
  return true;
}

void Simulator::on_breakpoint(void* ctx, Cpu&, uint32_t) {
  auto* self = static_cast<Simulator*>(ctx);
  self->pending_ = RunOutcome{RunOutcome::Kind::kBreakpoint, 0, {}};
  self->machine_.request_stop();
}

void Simulator::on_pins(void* ctx, uint32_t old_levels, uint32_t new_levels, uint64_t time_ps) {
  auto* self = static_cast<Simulator*>(ctx);
  // The LEDs light on a low level, so a pin that falls to 0 is recorded as lit. Levels going from
  // 0xF to 0xD differ in bit 1 alone and add one entry with true to toggles_[1], which is LED 2.
  const uint32_t changed = (old_levels ^ new_levels) & Pioa::kLedPins;
  for (unsigned led = 0; led < 4; ++led)
    if ((changed >> led & 1) != 0) self->toggles_[led].push_back({time_ps, (new_levels >> led & 1) == 0});
}

void Simulator::on_reset(void* ctx, ResetCause, uint64_t) {
  auto* self = static_cast<Simulator*>(ctx);
  ++self->resets_;
  self->last_exception_.reset();
  self->disarm_reset_probe();  // a reset starts at address 0 by right
}

void Simulator::on_null_vector(void* ctx, int source) {
  auto* self = static_cast<Simulator*>(ctx);
  // Kept for capture, which names this interrupt source if address 0 is then reached in an
  // exception mode. The probe is added once, however many null vectors follow.
  self->null_source_ = source;
  if (!self->reset_probe_) self->reset_probe_ = self->machine_.cpu().add_probe(0);
}

// Address 0 reached after a null vector: in an exception mode that is the
// firmware restarting by accident, not a reset.
void Simulator::on_probe(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Simulator*>(ctx);
  if (!self->resume_points_.empty() &&
      std::find(self->resume_points_.begin(), self->resume_points_.end(), pc) != self->resume_points_.end()) {
    uint32_t instr = 0;
    // A conditional instruction whose condition fails resumes nothing, so observers are told only
    // when it will really execute.
    if (!cpu.thumb() && self->machine_.bus().peek(pc, 4, instr) && condition_passes(instr, cpu.cpsr())) {
      for (size_t i = 0; i < self->task_resume_observers_.size(); ++i)
        self->task_resume_observers_[i].fn(self->task_resume_observers_[i].ctx, cpu, pc);
    }
    return;
  }
  if (pc != 0 || !self->reset_probe_) return;
  const Mode mode = cpu.mode();
  // The probe serves once, whatever the mode. Arriving at 0 in User or System mode is not taken as
  // a fault, and the next null vector arms the probe again.
  self->disarm_reset_probe();
  if (mode == Mode::kUser || mode == Mode::kSystem) return;
  FaultReport f{};
  f.kind = FaultReport::Kind::kResetVector;
  f.spin_pc = 0;
  f.mode = mode;
  self->capture(f, cpu);
  self->fault_ = f;
  self->pending_ = RunOutcome{RunOutcome::Kind::kFault, 0, {}};
  self->machine_.request_stop();
}

void Simulator::disarm_reset_probe() {
  if (reset_probe_) machine_.cpu().remove_probe(0);
  reset_probe_ = false;
}

// ------------------------------------------------------------ fault checks

bool Simulator::could_interrupt(uint32_t cpsr) const {
  Machine& m = machine_;
  // With this bit set in the debug control register the controller holds back all interrupts,
  // whatever is enabled.
  if ((m.peek_register(kAicDcr).value_or(0) & kAicDcrGmsk) != 0) return false;
  const uint32_t imr = m.aic().enabled();
  const uint32_t ffsr = m.peek_register(kAicFfsr).value_or(0);
  const bool irq = (cpsr & kPsrI) == 0 && (imr & ~ffsr & ~1u) != 0;
  const bool fiq = (cpsr & kPsrF) == 0 && (imr & (ffsr | 1u)) != 0;
  return irq || fiq;
}

// Whether a branch to itself is the end of the firmware, and which end.
std::optional<FaultReport::Kind> Simulator::classify_spin(const Cpu& cpu) const {
  const uint32_t cpsr = cpu.cpsr();
  const std::optional<Exception> last =
      last_exception_ ? std::optional<Exception>(last_exception_->kind) : std::nullopt;
  switch (cpu.mode()) {
    case Mode::kUndefined: return FaultReport::Kind::kUndefinedInstruction;
    case Mode::kAbort:
      return last == Exception::kPrefetchAbort ? FaultReport::Kind::kPrefetchAbort : FaultReport::Kind::kDataAbort;
    case Mode::kSupervisor:
      if (last == Exception::kSwi && (cpsr & kPsrI) != 0) return FaultReport::Kind::kSoftwareInterrupt;
      break;
    case Mode::kFiq:
      if (!could_interrupt(cpsr)) return FaultReport::Kind::kFiqHandler;
      break;
    case Mode::kIrq:
      if (!could_interrupt(cpsr)) return FaultReport::Kind::kIrqHandler;
      break;
    default: break;
  }
  if (could_interrupt(cpsr)) return std::nullopt;
  return (cpsr & (kPsrI | kPsrF)) == (kPsrI | kPsrF) ? FaultReport::Kind::kMaskedWait
                                                     : FaultReport::Kind::kNothingToWait;
}

// The caller must set kind first, as it decides which parts are filled in, and spin_pc too. For
// handler kinds the registers are those of the code that was interrupted, not of the spinning
// handler. Other kinds get the live registers and keep the fault_pc the caller gave, as a stack
// overflow report does.
void Simulator::capture(FaultReport& f, const Cpu& cpu) const {
  f.stack_spill = machine_.stack_spill();
  f.time_ps = machine_.now_ps();
  f.instructions = machine_.instructions();
  const bool handler = f.kind == FaultReport::Kind::kUndefinedInstruction ||
                       f.kind == FaultReport::Kind::kSoftwareInterrupt ||
                       f.kind == FaultReport::Kind::kPrefetchAbort || f.kind == FaultReport::Kind::kDataAbort ||
                       f.kind == FaultReport::Kind::kFiqHandler || f.kind == FaultReport::Kind::kIrqHandler;
  if (handler && last_exception_) {
    std::memcpy(f.regs, at_exception_.regs, sizeof f.regs);
    f.cpsr = at_exception_.cpsr;
    f.fault_pc = last_exception_->instruction;
    f.fault_thumb = last_exception_->from_thumb;
    uint32_t word = 0;
    const Bus& bus = machine_.bus();
    if (bus.peek(f.fault_pc & ~(f.fault_thumb ? 1u : 3u), f.fault_thumb ? 2 : 4, word)) f.instruction = word;
  } else {
    for (unsigned n = 0; n < 16; ++n) f.regs[n] = cpu.reg(n);
    f.regs[15] = f.spin_pc;
    f.cpsr = cpu.cpsr();
  }
  if (f.kind == FaultReport::Kind::kIrqHandler || f.kind == FaultReport::Kind::kResetVector) {
    const int source = f.kind == FaultReport::Kind::kResetVector ? null_source_ : machine_.aic().source_in_service();
    // A negative source means there is none to name, and the two AIC fields then keep the values
    // they had.
    if (source >= 0) {
      f.aic_source = source;
      f.aic_vector = machine_.aic().vector(static_cast<unsigned>(source));
    }
  }
  if (f.kind == FaultReport::Kind::kPrefetchAbort || f.kind == FaultReport::Kind::kDataAbort) {
    const Bus& bus = machine_.bus();
    f.abort_address = bus.abort_address();
    f.abort_status = bus.abort_status();
  }
}

// ------------------------------------------------------------ board state

uint32_t Simulator::pins() const { return machine_.pioa().pin_levels(); }
uint32_t Simulator::leds_lit() const { return machine_.pioa().leds_lit(); }

uint32_t Simulator::peripheral(std::string_view reg_name) {
  const std::optional<uint32_t> addr = machine_.register_address(reg_name);
  if (!addr) throw std::invalid_argument("no peripheral register named '" + std::string(reg_name) + "'");
  const std::optional<uint32_t> value = machine_.peek_register(*addr);
  if (!value) throw std::invalid_argument("'" + std::string(reg_name) + "' is write-only");
  return *value;
}

// The reference points into image_, so it must not be kept across a load.
const Symbol& Simulator::symbol(std::string_view name) const {
  const Symbol* s = image_.symbol(name);
  if (s == nullptr) throw std::invalid_argument("the image has no symbol '" + std::string(name) + "'");
  return *s;
}

void Simulator::read_memory(uint32_t addr, void* dst, uint32_t size) const {
  if (!machine_.bus().peek_bytes(addr, dst, size))
    throw std::out_of_range(std::to_string(size) + " bytes at " + hex32(addr) + " are not in flash or SRAM");
}

uint32_t Simulator::read_word(uint32_t addr) const {
  // Needs no initial value: read_memory either fills all four bytes or throws.
  uint32_t v;
  read_memory(addr, &v, 4);
  return v;
}

const std::vector<LedToggle>& Simulator::led_toggles(unsigned led) const {
  // Callers count from 1 and the storage from 0, so LED 1 is toggles_[0]. The list returned is the
  // live one: it grows as the machine runs and is emptied by load.
  if (led < 1 || led > 4) throw std::invalid_argument("LEDs are numbered 1 to 4");
  return toggles_[led - 1];
}

}  // namespace sam7sim
