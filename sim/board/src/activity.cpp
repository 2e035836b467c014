/*
 * Turns simulator events into a JSON timeline and into figures on interrupt latency, masked
 * stretches, task response and CPU share. The constructor registers the callbacks. on_exception
 * opens handler levels; on_mode and on_task_resume merely note a return, and on_returned, run at a
 * following instruction, closes the levels and starts the next task span. Cycle counts feed the
 * figures, while picosecond times place events on the timeline and for the listener. finish()
 * closes what is still open and completes the JSON; figures() also works with spans open, and
 * activity_text and activity_json format its result.
 */
#include <sam7sim/board/activity.h>

#include <sam7sim/chip/text.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>

namespace sam7sim {
namespace {

// Process ids of the timeline's groups of tracks.
constexpr unsigned kPidTasks = 1;
constexpr unsigned kPidInterrupts = 2;
constexpr unsigned kPidKernel = 3;
constexpr unsigned kPidLeds = 4;
constexpr unsigned kTidTick = 1;
constexpr unsigned kTidEvents = 2;
// Interrupt sources use their own number, 0 to 31, as the track id in the same group, so 100
// cannot collide with one of them.
constexpr unsigned kTidExceptions = 100;  // exceptions other than IRQ and FIQ
constexpr unsigned kTidStartup = 0;       // the tasks' group: before the first task

// The first of the AIC's source vector registers, one 32-bit word per source: the handler of
// source 6 is read at + 24.
constexpr uint32_t kAicSvr = Aic::kBase + 0x080;

// The kernel's services the timeline marks, where the image has them.
constexpr const char* kServices[] = {
    "OSSemPost",   "OSSemPend",    "OSQPost",       "OSQPostFront", "OSQPend",   "OSMboxPost", "OSMboxPend",
    "OSFlagPost",  "OSFlagPend",   "OSMutexPost",   "OSMutexPend",  "OS_EventTO", "OSTaskCreate",
    "OSTaskCreateExt", "OSTaskDel",
};

// The AT91SAM7S64's peripheral identifiers.
const char* peripheral_name(unsigned id) {
  // Entries past the last initialiser are null, like entry 3, so 30 and 31 have to be answered
  // before the table is read. source_name turns a null into a numbered name.
  static const char* const names[32] = {"FIQ", "SYSC", "PIOA", nullptr, "ADC", "SPI", "US0", "US1",
                                        "SSC", "TWI",  "PWMC", "UDP",   "TC0", "TC1", "TC2"};
  if (id == 30) return "IRQ0";
  if (id == 31) return "IRQ1";
  return id < 32 ? names[id] : nullptr;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += format("\\u%04x", c);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Picoseconds as microseconds with all six decimals: exact.
std::string json_us(uint64_t ps) { return format("%" PRIu64 ".%06" PRIu64, ps / 1'000'000, ps % 1'000'000); }

}  // namespace

// Names an address as symbol plus offset, or as plain hex when no symbol covers it. Addresses
// below the flash are looked up a second time at their flash alias.
std::string where(const ElfImage& image, uint32_t addr) {
  const Symbol* s = image.symbol_at(addr);
  if (s == nullptr && addr < kFlashBase) s = image.symbol_at(addr + kFlashBase);  // the boot area
  if (s == nullptr) return hex32(addr);
  // A symbol found through the alias is moved down by the flash base as well, so that the offset
  // is taken within one address range. With a function at kFlashBase + 0x200, address 0x204 gives
  // its name and +0x4.
  const uint32_t base = addr < kFlashBase && s->addr >= kFlashBase ? s->addr - kFlashBase : s->addr;
  return addr == base ? s->name : s->name + format("+0x%x", addr - base);
}

Activity::Activity(Observers& observers, ActivityOptions options)
    : obs_(observers), sim_(observers.sim()), opt_(options), kernel_(sim_.kernel()) {
  // Without a start address the window is open from the beginning; otherwise on_start opens it
  // when the probe at that address is reached.
  window_open_ = !opt_.start_pc.has_value();
  obs_.add_exception(&Activity::on_exception, this);
  obs_.add_mode_change(&Activity::on_mode, this);
  obs_.add_task_resume(&Activity::on_task_resume, this);
  obs_.add_interrupt(&Activity::on_interrupt, this);
  const ElfImage& image = sim_.image();
  if (opt_.timeline != nullptr) {
    // Opens the JSON object and its event array; finish() writes the closing brackets, so the
    // output is not valid JSON until that has run.
    std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", opt_.timeline);
    if (opt_.start_pc) obs_.add_probe(*opt_.start_pc, &Activity::on_start, this);
    if (kernel_ != nullptr) {
      for (const char* name : kServices) {
        const Symbol* s = image.symbol(name);
        if (s != nullptr && s->function) services_.emplace(s->addr, name);
      }
      if (const Symbol* s = image.symbol("OSTimeTick"); s != nullptr && s->function) {
        tick_addr_ = s->addr;
        services_.emplace(s->addr, "OSTimeTick");
      }
      // services_ must be filled before this call, since arm_services sets its probes from that
      // map and does nothing when asked again for the same state.
      arm_services(true);
    }
    last_pins_ = sim_.pins();
    sim_.machine().add_pin_observer(&Activity::on_pins, this);
    if (window_open_ && opt_.from_ps <= sim_.now_ps())
      for (unsigned led = 0; led < 4; ++led) counter("LED" + std::to_string(led + 1), sim_.now_ps(), (last_pins_ >> led & 1) == 0);
  }
  // The mask observer reports changes, so the state it starts from has to be read from the CPSR
  // here.
  masked_ = (sim_.cpu().cpsr() & kPsrI) != 0;
  if (opt_.listener != nullptr) {
    // The listener gets a complete starting state before the first event: no task (-1), no
    // interrupt active and, if asked for, the mask.
    opt_.listener->running(sim_.now_ps(), -1, "start-up");
    opt_.listener->irq_active(sim_.now_ps(), false);
    if (opt_.listen_masked) opt_.listener->irq_masked(sim_.now_ps(), masked_);
  }
  // Clearing the option when there is no listener lets the mask code test listen_masked alone
  // before it uses the pointer.
  if (!opt_.listener) opt_.listen_masked = false;
  if (opt_.figures || opt_.listen_masked) obs_.add_interrupt_mask(&Activity::on_mask, this);
  if (opt_.figures) {
    const Symbol* rdy = image.symbol("OSRdyTbl");
    // One bit stands for one priority, so 32 bytes cover priorities 0 to 255. Without a usable
    // table no ready times are recorded and the response figures stay empty.
    if (kernel_ != nullptr && rdy != nullptr && rdy->size > 0 && rdy->size <= 32) {
      rdy_addr_ = rdy->addr;
      rdy_.resize(rdy->size);
      // rdy_ shadows the table from here on: on_ready_write compares each written byte with it to
      // tell newly set bits from those that were set before.
      sim_.machine().bus().peek_bytes(rdy_addr_, rdy_.data(), rdy->size);
      rdy_watch_ = sim_.machine().bus().add_watch(rdy_addr_, rdy->size, Bus::kWatchWrite, &Activity::on_ready_write, this);
    }
  }
  span_cycle_ = sim_.cycles();
  span_ps_ = sim_.now_ps();
  task_span_open_ = true;  // the start-up
}

Activity::~Activity() {
  if (rdy_watch_ != 0) sim_.machine().bus().remove_watch(rdy_watch_);
}

// --------------------------------------------------------------- recording

std::string Activity::task_name(uint32_t tcb) const {
  // A zero TCB stands for code outside any task. Names are tried in this order: the kernel's own,
  // the entry function noted in on_returned, then the priority.
  if (tcb == 0 || kernel_ == nullptr) return "start-up";
  const TaskInfo t = kernel_->task_at(sim_.machine().bus(), tcb);
  if (!t.name.empty() && t.name != "?") return t.name;
  // An unnamed task by the function it began in.
  const auto it = entry_names_.find(tcb);
  return it != entry_names_.end() ? it->second : format("task %u", t.prio);
}

// Gives a TCB its track number when it is first seen and keeps it afterwards, so the spans already
// written match the track names that finish() adds at the end.
Activity::TaskState& Activity::task(uint32_t tcb) {
  auto [it, added] = tasks_.try_emplace(tcb);
  if (added) it->second.tid = tcb == 0 ? kTidStartup : next_tid_++;
  return it->second;
}

void Activity::end_task_span(uint64_t cycle, uint64_t ps) {
  // Callers may ask more than once: an exception closes the span at its entry, and on_returned
  // asks again for switches that came without an exception.
  if (!task_span_open_) return;
  task_span_open_ = false;
  // The cycles go to whatever cur_tcb_ still names, so this has to run before cur_tcb_ or
  // kernel_started_ changes. Time before the kernel runs is kept apart from the tasks' own.
  if (cur_tcb_ == 0 && !kernel_started_) startup_cycles_ += cycle - span_cycle_;
  TaskState& t = task(cur_tcb_);
  if (cur_tcb_ != 0 || kernel_started_) t.cycles += cycle - span_cycle_;
  if (cycle > span_cycle_) span(kPidTasks, t.tid, task_name(cur_tcb_), span_ps_, ps, span_cycle_, cycle);
}

void Activity::start_task_span(uint64_t cycle, uint64_t ps) {
  task_span_open_ = true;
  span_cycle_ = cycle;
  span_ps_ = ps;
}

// Writes one handler's span. The track is the interrupt source, and the name is the function in
// its vector, or the peripheral's name when no vector was recorded. An IRQ whose source stayed
// unknown goes to the shared exceptions track.
void Activity::end_level(const Level& level, uint64_t cycle, uint64_t ps) {
  unsigned tid = kTidExceptions;
  std::string name = exception_name(level.kind);
  if (level.kind == Exception::kIrq || level.kind == Exception::kFiq) {
    tid = level.source >= 0 ? static_cast<unsigned>(level.source) : kTidExceptions;
    if (level.source >= 0) {
      const uint32_t h = handler_[static_cast<unsigned>(level.source)];
      name = h != 0 ? where(sim_.image(), h) : source_name(level.source);
    } else {
      name = level.kind == Exception::kIrq ? "IRQ (no source)" : "FIQ";
    }
  }
  span(kPidInterrupts, tid, name, level.start_ps, ps, level.start_cycle, cycle);
}

std::string Activity::source_name(int source) const {
  const char* n = peripheral_name(static_cast<unsigned>(source));
  return n != nullptr ? n : format("IRQ %d", source);
}

void Activity::on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event) {
  auto* self = static_cast<Activity*>(ctx);
  // An interrupt taken right at a return: the return is complete first.
  if (self->return_pending_) on_returned(self, cpu, event.instruction);
  // Counters are read once, so the end of the task's span, the end of a masked stretch and the
  // start of the level all meet at the same cycle.
  const uint64_t now = cpu.cycles();  // before the entry: the moment it is taken
  const uint64_t ps = self->sim_.now_ps();
  if (self->masked_ && (cpu.spsr(cpu.mode()) & kPsrI) == 0 && (self->opt_.figures || self->opt_.listen_masked)) {
    // The instruction just done unmasked, and the request came in at once.
    self->unmasked(now, ps, event.instruction);
  }
  // Only the outermost exception ends the task's span and starts the interrupt time. Nested ones
  // add a level of their own, but no second start.
  if (self->levels_.empty()) {
    if (self->opt_.listener != nullptr) self->opt_.listener->irq_active(ps, true);
    self->arm_services(true);
    self->end_task_span(now, ps);
    self->level_cycle_ = now;
  }
  // An IRQ begins with source -1; on_interrupt fills it in when the AIC reports the interrupt as
  // taken.
  self->levels_.push_back({event.kind, now, ps, event.kind == Exception::kFiq ? 0 : -1});
  if (event.kind == Exception::kFiq) ++self->taken_[0];  // the FIQ's source needs no AIC_IVR
  // Makes on_mode ignore the next mode change, which is this entry itself and not a return.
  self->entering_ = true;
}

void Activity::on_mode(void* ctx, Cpu& cpu, uint32_t old_cpsr) {
  auto* self = static_cast<Activity*>(ctx);
  if (self->entering_) {
    self->entering_ = false;
    return;
  }
  // Mode changes that are not exception returns, such as a handler switching modes for itself,
  // leave the levels alone.
  if (!is_exception_return(self->sim_.machine().bus(), cpu, old_cpsr)) return;
  // An exception return: into a task (or the start-up before the kernel
  // runs), or into the exception mode that was interrupted.
  const uint32_t mode = cpu.cpsr() & kPsrModeMask;
  // Before the kernel runs, Supervisor mode is the base level, so returning there ends all
  // handlers just as a return to a task does.
  const bool startup = mode == static_cast<uint32_t>(Mode::kSupervisor) && !self->kernel_started_ &&
                       (self->kernel_ == nullptr || !self->kernel_->running(self->sim_.machine().bus()));
  if (is_task_mode(mode) || startup) {
    self->resume_ = true;
  } else if (self->pops_ < self->levels_.size()) {
    // Counts the levels to close, at most as many as are open. They stay open until on_returned
    // runs, so that the return's own cycles still belong to the handler.
    ++self->pops_;
  }
  // One callback serves several returns noted before it runs; resume_ and pops_ collect what it
  // has to do.
  if (!self->return_pending_) {
    self->return_pending_ = true;
    self->obs_.call_before_next(&Activity::on_returned, self);
  }
}

// The port resumes a task with a load in System mode, no exception return:
// the same as one from the next instruction on.
void Activity::on_task_resume(void* ctx, Cpu&, uint32_t pc) {
  auto* self = static_cast<Activity*>(ctx);
  self->resume_ = true;
  self->resume_at_ = pc;
  if (!self->return_pending_) {
    self->return_pending_ = true;
    self->obs_.call_before_next(&Activity::on_returned, self);
  }
}

// The first instruction after an exception return, or after the port's
// resume: the handler spans end here and the task's begins.
void Activity::on_returned(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Activity*>(ctx);
  if (!self->return_pending_) return;  // done already, at an interrupt
  if (self->resume_at_ != 0) {
    if (pc == self->resume_at_) {
      // Asked from the probe, before the resume itself has run (the
      // instruction-at-a-time loop calls the two at the same instruction).
      self->obs_.call_before_next(&Activity::on_returned, self);
      // return_pending_ and resume_at_ stay set, so the call at the next instruction finishes the
      // work.
      return;
    }
    self->resume_at_ = 0;
  }
  self->return_pending_ = false;
  const uint64_t now = cpu.cycles();
  const uint64_t ps = self->sim_.now_ps();
  if (self->resume_) {
    self->resume_ = false;
    self->pops_ = 0;
    // A return to task level closes all levels, innermost first, even if the handlers did not each
    // return separately, as after a task switch.
    for (auto it = self->levels_.rbegin(); it != self->levels_.rend(); ++it) self->end_level(*it, now, ps);
    // Interrupt time runs from the outermost entry, so nested handlers are not counted twice:
    // entries at cycles 1000 and 1100 with a return to the task at 1500 add 500, not 900.
    if (!self->levels_.empty()) self->interrupt_cycles_ += now - self->level_cycle_;
    self->levels_.clear();
    // Charges the old task, so it has to come before cur_tcb_ is read anew below.
    self->end_task_span(now, ps);
    const Bus& bus = self->sim_.machine().bus();
    const bool running = self->kernel_ != nullptr && self->kernel_->running(bus);
    self->cur_tcb_ = running ? self->kernel_->current_tcb(bus) : 0;
    if (self->cur_tcb_ != 0 && !self->entry_names_.contains(self->cur_tcb_)) {
      const Symbol* s = self->sim_.image().symbol_at(cpu.pc());
      // The PC names the task only when it stands exactly on a function's first instruction, with
      // the Thumb bit removed. Otherwise the entry is erased again, and the next resume gets
      // another try.
      self->entry_names_[self->cur_tcb_] = s != nullptr && s->function && s->addr == (cpu.pc() & ~1u) ? s->name : "";
      if (self->entry_names_[self->cur_tcb_].empty()) self->entry_names_.erase(self->cur_tcb_);
    }
    if (running && !self->kernel_started_) {
      // Masked stretches count from here: the start-up's is by design.
      self->kernel_started_ = true;
      self->masked_since_ = now;
      self->masked_pc_ = cpu.pc();
      self->masked_task_level_ = true;
    }
    self->start_task_span(now, ps);
    if (self->opt_.listener != nullptr) {
      self->opt_.listener->irq_active(ps, false);
      const int prio = self->cur_tcb_ != 0 ? self->kernel_->task_at(bus, self->cur_tcb_).prio : -1;
      self->opt_.listener->running(ps, prio, self->task_name(self->cur_tcb_));
    }
    if (self->cur_tcb_ != 0 && self->opt_.figures) {
      const uint8_t prio = self->kernel_->task_at(bus, self->cur_tcb_).prio;
      // The response runs from the write that set the ready bit to the task's first instruction:
      // set at cycle 5000 and running at 5240 gives 240. Resetting the time keeps a task that is
      // preempted and resumed, with its bit still set, from being counted again.
      if (auto& since = self->ready_since_[prio]) {
        TaskState& t = self->task(self->cur_tcb_);
        const uint64_t r = now - *since;
        ++t.responses;
        t.response_sum += r;
        t.response_max = std::max(t.response_max, r);
        since.reset();
      }
    }
  }
  // Returns into an interrupted handler close just the innermost levels and leave the outer ones
  // running. After a resume nothing is left to do here.
  for (; self->pops_ > 0 && !self->levels_.empty(); --self->pops_) {
    self->end_level(self->levels_.back(), now, ps);
    self->levels_.pop_back();
    if (self->levels_.empty()) self->interrupt_cycles_ += now - self->level_cycle_;
  }
  self->pops_ = 0;
}

void Activity::on_interrupt(void* ctx, Machine::InterruptEvent what, int source, uint64_t cycle) {
  auto* self = static_cast<Activity*>(ctx);
  using E = Machine::InterruptEvent;
  // A negative source means that the AIC had nothing to deliver; it has no entry in the per-source
  // arrays.
  if (source < 0) {
    if (what == E::kTaken) ++self->spurious_;
    return;
  }
  const auto n = static_cast<unsigned>(source);
  switch (what) {
    case E::kPending: self->pending_since_[n] = cycle; break;
    case E::kCleared: self->pending_since_[n].reset(); break;
    case E::kTaken: {
      ++self->taken_[n];
      // Read at each interrupt taken, so a vector the firmware has changed is followed. Zero
      // stands for a register that could not be read.
      self->handler_[n] = self->sim_.machine().peek_register(kAicSvr + 4 * n).value_or(0);
      // The search runs from the innermost level outwards, because the newest IRQ without a source
      // is the one now being acknowledged.
      for (auto it = self->levels_.rbegin(); it != self->levels_.rend(); ++it)
        if (it->kind == Exception::kIrq && it->source < 0) {
          it->source = source;
          break;
        }
      if (self->opt_.figures && self->pending_since_[n]) {
        const uint32_t handler = self->handler_[n] & ~1u;
        self->awaiting_.push_back({handler, *self->pending_since_[n], n});
        // The latency ends at the handler's first instruction: a probe
        // there, kept for the rest of the run (probes cost nothing where
        // they are not, and setting one makes the core decode again).
        auto& probed = self->probed_handlers_;
        // A handler is remembered only if its probe could be set, so a failed attempt is repeated
        // at the next interrupt.
        if (std::find(probed.begin(), probed.end(), handler) == probed.end() &&
            self->obs_.add_probe(handler, &Activity::on_handler, self))
          probed.push_back(handler);
      }
      break;
    }
  }
}

// Before a handler's first instruction.
void Activity::on_handler(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Activity*>(ctx);
  // Ends one waiting measurement per call, the oldest for this address, so two sources that share
  // a handler are matched in the order they were taken. Pending since cycle 1000 and reached at
  // 1042 gives a latency of 42.
  for (size_t i = 0; i < self->awaiting_.size(); ++i) {
    const Pending& p = self->awaiting_[i];
    if (p.handler != pc) continue;
    self->latency_[p.source].push_back(static_cast<uint32_t>(cpu.cycles() - p.since));
    self->awaiting_.erase(self->awaiting_.begin() + static_cast<ptrdiff_t>(i));
    break;
  }
}

// The I bit changed: before the instruction at the PC (or an interrupt's
// entry), with the counters as then.
void Activity::on_mask(void* ctx, Cpu& cpu) {
  auto* self = static_cast<Activity*>(ctx);
  const bool masked = (cpu.cpsr() & kPsrI) != 0;
  // Skips a change that is already known, so a stretch is not started or ended twice.
  if (masked == self->masked_) return;
  // Clears the bits below the instruction size: two bytes in Thumb state, four in ARM state.
  const uint32_t pc = cpu.pc() & (cpu.thumb() ? ~1u : ~3u);
  const uint64_t now = cpu.cycles();
  if (masked) {
    self->masked_ = true;
    self->masked_since_ = now;
    self->masked_pc_ = pc;
    const Mode mode = cpu.mode();
    // The mode at the moment of masking decides which record the stretch counts for, whatever mode
    // unmasks later.
    self->masked_task_level_ = mode == Mode::kSystem || mode == Mode::kUser || mode == Mode::kSupervisor;
    if (self->opt_.listen_masked) self->opt_.listener->irq_masked(self->sim_.now_ps(), true);
  } else {
    self->unmasked(now, self->opt_.listen_masked ? self->sim_.now_ps() : 0, pc);  // the time only for the listener
  }
}

// Ends a masked stretch, for on_mask and for an interrupt taken directly on unmasking. The
// listener hears of stretches during start-up too, but the figures leave them out. Of equally long
// stretches the first is kept.
void Activity::unmasked(uint64_t now, uint64_t ps, uint32_t pc) {
  masked_ = false;
  if (opt_.listen_masked) opt_.listener->irq_masked(ps, false);
  if (!kernel_started_) return;
  MaskedStretch& m = masked_task_level_ ? task_level_ : interrupt_level_;
  if (now - masked_since_ > m.cycles) m = {now - masked_since_, masked_since_, masked_pc_, pc};
}

void Activity::on_ready_write(void* ctx, const Bus::MemoryAccess& a) {
  auto* self = static_cast<Activity*>(ctx);
  const uint64_t now = self->sim_.cycles();
  for (unsigned b = 0; b < a.size; ++b) {
    // A write may begin below the table or run past it. The unsigned difference wraps for lower
    // addresses, so the one comparison below drops both kinds of byte.
    const uint32_t row = a.addr + b - self->rdy_addr_;
    if (row >= self->rdy_.size()) continue;
    const auto value = static_cast<uint8_t>(a.value >> (8 * b));
    // Only bits that change matter, so rewriting a set bit does not restart its time. In row 2,
    // going from 0x01 to 0x09 sets bit 3, which is priority 2 * 8 + 3 = 19.
    const uint8_t set = value & ~self->rdy_[row], cleared = self->rdy_[row] & ~value;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned prio = row * 8 + bit;
      if ((set >> bit & 1) != 0) self->ready_since_[prio] = now;
      if ((cleared >> bit & 1) != 0) self->ready_since_[prio].reset();
    }
    self->rdy_[row] = value;
  }
}

void Activity::on_probe(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Activity*>(ctx);
  const uint64_t ps = self->sim_.now_ps();
  // The same window test as for the events, made early to save reading the task and building
  // strings for nothing.
  if (!self->window_open_ || ps < self->opt_.from_ps || ps > self->opt_.to_ps) return;
  const Bus& bus = self->sim_.machine().bus();
  const std::string task = json_string(self->task_name(self->levels_.empty() ? self->cur_tcb_ : 0));
  if (pc == self->tick_addr_) {
    // The probe comes before OSTimeTick's first instruction, so the kernel's time still lacks this
    // tick; hence the + 1.
    self->instant(kPidKernel, kTidTick, "tick", ps, cpu.cycles(),
                  format("\"OSTime\":%u", self->kernel_->time(bus) + 1));
    return;
  }
  const auto it = self->services_.find(pc);
  if (it == self->services_.end()) return;
  const std::string& name = it->second;
  std::string args = self->levels_.empty() ? "\"task\":" + task : "\"from\":\"interrupt\"";
  // The prefix test covers OSTaskCreateExt as well. The priority is the fourth argument of both
  // and so in r3, while OSTaskDel has it in r0; the mask keeps its eight bits.
  if (name.rfind("OSTaskCreate", 0) == 0) {
    args += format(",\"prio\":%u", cpu.reg(3) & 0xFF);
  } else if (name == "OSTaskDel") {
    args += format(",\"prio\":%u", cpu.reg(0) & 0xFF);
  } else {
    args += ",\"object\":\"" + hex32(cpu.reg(0)) + "\"";
  }
  self->instant(kPidKernel, kTidEvents, name == "OS_EventTO" ? "time-out" : name, ps, cpu.cycles(), args);
}

// The probes at the kernel's services. The block engine serves probes in its
// own loop, so they stay armed for the whole run (turning them off and on
// would make the core decode the code again each time).
void Activity::arm_services(bool on) {
  // on_exception asks at each outermost entry, so a request for the present state has to return at
  // once.
  if (on == services_armed_) return;
  services_armed_ = on;
  for (const auto& [addr, name] : services_)
    on ? (void)obs_.add_probe(addr, &Activity::on_probe, this) : obs_.remove_probe(addr, &Activity::on_probe, this);
}

void Activity::on_start(void* ctx, Cpu&, uint32_t pc) {
  auto* self = static_cast<Activity*>(ctx);
  if (self->window_open_) return;
  self->obs_.remove_probe(pc, &Activity::on_start, self);
  self->window_open_ = true;
  // Events before the start address stay out, and a later from_ps still holds. The LEDs' states
  // are written at that moment, since on_pins reports nothing but changes.
  self->opt_.from_ps = std::max(self->opt_.from_ps, self->sim_.now_ps());
  for (unsigned led = 0; led < 4; ++led)
    self->counter("LED" + std::to_string(led + 1), self->opt_.from_ps, (self->last_pins_ >> led & 1) == 0);
}

void Activity::on_pins(void* ctx, uint32_t, uint32_t new_levels, uint64_t time_ps) {
  auto* self = static_cast<Activity*>(ctx);
  const uint32_t changed = (self->last_pins_ ^ new_levels) & Pioa::kLedPins;
  // Updated outside the window too, so that on_start finds the current levels. A LED is lit while
  // its pin is low, which is why a 0 bit gives the value 1.
  self->last_pins_ = new_levels;
  for (unsigned led = 0; led < 4; ++led)
    if ((changed >> led & 1) != 0) self->counter("LED" + std::to_string(led + 1), time_ps, (new_levels >> led & 1) == 0);
}

// ----------------------------------------------------------------- timeline

bool Activity::in_window(uint64_t begin_ps, uint64_t end_ps) const {
  // A span that merely overlaps the window counts as inside, and both limits are inclusive; span()
  // cuts off the rest.
  return window_open_ && end_ps >= opt_.from_ps && begin_ps <= opt_.to_ps;
}

void Activity::emit(const std::string& event) {
  if (opt_.timeline == nullptr) return;
  // The comma goes before an event, not after it, because JSON allows none behind the last
  // element.
  if (!first_event_) std::fputs(",\n", opt_.timeline);
  first_event_ = false;
  std::fputs(event.c_str(), opt_.timeline);
}

void Activity::span(unsigned pid, unsigned tid, const std::string& name, uint64_t begin_ps, uint64_t end_ps,
                    uint64_t begin_cycle, uint64_t end_cycle) {
  if (opt_.timeline == nullptr || !in_window(begin_ps, end_ps)) return;
  // With a window from 2 to 5 us, a handler from 1 to 3 us is drawn at 2 with a length of 1. The
  // cycle numbers in its arguments stay those of the whole span.
  const uint64_t b = std::max(begin_ps, opt_.from_ps), e = std::min(end_ps, opt_.to_ps);
  emit(format("{\"ph\":\"X\",\"pid\":%u,\"tid\":%u,\"name\":", pid, tid) + json_string(name) + ",\"ts\":" + json_us(b) +
       ",\"dur\":" + json_us(e - b) + format(",\"args\":{\"cycle\":%" PRIu64 ",\"cycles\":%" PRIu64 "}}", begin_cycle,
                                        end_cycle - begin_cycle));
}

// args holds ready-made JSON members without braces, so the caller has to escape any strings in
// it.
void Activity::instant(unsigned pid, unsigned tid, const std::string& name, uint64_t ps, uint64_t cycle,
                       const std::string& args) {
  if (opt_.timeline == nullptr || !in_window(ps, ps)) return;
  emit(format("{\"ph\":\"i\",\"s\":\"t\",\"pid\":%u,\"tid\":%u,\"name\":", pid, tid) + json_string(name) +
       ",\"ts\":" + json_us(ps) + format(",\"args\":{\"cycle\":%" PRIu64, cycle) + (args.empty() ? "" : ",") + args + "}}");
}

void Activity::counter(const std::string& name, uint64_t ps, unsigned value) {
  if (opt_.timeline == nullptr || !in_window(ps, ps)) return;
  emit(format("{\"ph\":\"C\",\"pid\":%u,\"name\":", kPidLeds) + json_string(name) + ",\"ts\":" + json_us(ps) +
       format(",\"args\":{\"lit\":%u}}", value));
}

bool Activity::finish() {
  const uint64_t now = sim_.cycles(), ps = sim_.now_ps();
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) end_level(*it, now, ps);
  if (!levels_.empty()) interrupt_cycles_ += now - level_cycle_;
  // Cleared after their time has been added, so that figures() called later does not add the open
  // levels a second time.
  levels_.clear();
  end_task_span(now, ps);
  if (opt_.timeline == nullptr) return true;
  // The names of the groups and tracks.
  auto meta = [&](unsigned pid, std::optional<unsigned> tid, const std::string& name, unsigned sort) {
    const std::string where_ = tid ? format("\"pid\":%u,\"tid\":%u", pid, *tid) : format("\"pid\":%u", pid);
    emit(std::string("{\"ph\":\"M\",\"name\":\"") + (tid ? "thread_name" : "process_name") + "\"," + where_ +
         ",\"args\":{\"name\":" + json_string(name) + "}}");
    emit(std::string("{\"ph\":\"M\",\"name\":\"") + (tid ? "thread_sort_index" : "process_sort_index") + "\"," +
         where_ + format(",\"args\":{\"sort_index\":%u}}", sort));
  };
  meta(kPidTasks, std::nullopt, "Tasks", 1);
  meta(kPidInterrupts, std::nullopt, "Interrupts", 2);
  meta(kPidKernel, std::nullopt, "Kernel", 3);
  meta(kPidLeds, std::nullopt, "LEDs", 4);
  // The names come last because tracks are numbered as tasks appear. The start-up sorts first with
  // 0, and priority 4 sorts as 5, so more urgent tasks stand higher.
  for (const auto& [tcb, t] : tasks_) {
    const uint8_t prio = tcb != 0 && kernel_ != nullptr ? kernel_->task_at(sim_.machine().bus(), tcb).prio : 0;
    meta(kPidTasks, t.tid, tcb == 0 ? "start-up" : format("%s (prio %u)", task_name(tcb).c_str(), prio),
         tcb == 0 ? 0 : 1 + prio);
  }
  for (unsigned n = 0; n < 32; ++n)
    if (taken_[n] != 0) meta(kPidInterrupts, n, format("%s (source %u)", source_name(static_cast<int>(n)).c_str(), n), n);
  meta(kPidInterrupts, kTidExceptions, "other exceptions", 100);
  meta(kPidKernel, kTidTick, "tick", 1);
  meta(kPidKernel, kTidEvents, "kernel events", 2);
  std::fputs("\n]}\n", opt_.timeline);
  // Flushing brings out errors of buffered writes, and ferror tells of earlier ones. The stream is
  // not closed here; dropping the pointer makes later events do nothing.
  if (std::fflush(opt_.timeline) != 0 || std::ferror(opt_.timeline) != 0) write_failed_ = true;
  opt_.timeline = nullptr;
  return !write_failed_;
}

// ------------------------------------------------------------------ figures

ActivityFigures Activity::figures() const {
  ActivityFigures f;
  for (unsigned n = 0; n < 32; ++n) {
    if (taken_[n] == 0) continue;
    LatencyFigures l;
    l.source = n;
    l.name = source_name(static_cast<int>(n));
    l.handler = handler_[n] != 0 ? where(sim_.image(), handler_[n] & ~1u) : "";
    l.count = taken_[n];
    const std::vector<uint32_t>& v = latency_[n];
    l.samples = v.size();
    if (!v.empty()) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      l.min = *lo;
      l.max = *hi;
      uint64_t sum = 0;
      for (uint32_t x : v) sum += x;
      l.mean = static_cast<double>(sum) / static_cast<double>(v.size());
      const uint64_t span = l.max - l.min + 1;
      // Rounds the width up so that at most eight bins are needed. Latencies of 40 to 59 cycles
      // span 20 values: the width is 27 / 8 = 3, which makes 22 / 3 = 7 bins, and 59 falls into
      // bin 19 / 3 = 6, the last.
      l.bin_width = (span + 7) / 8;
      const uint64_t bins = (span + l.bin_width - 1) / l.bin_width;
      for (uint64_t b = 0; b < bins; ++b) l.histogram.push_back({l.min + b * l.bin_width, 0});
      for (uint32_t x : v) ++l.histogram[(x - l.min) / l.bin_width].second;
    }
    f.sources.push_back(std::move(l));
  }
  f.spurious = spurious_;
  f.task_level = task_level_;
  f.interrupt_level = interrupt_level_;
  const uint64_t now = sim_.cycles();
  for (const auto& [tcb, t] : tasks_) {
    // TCB 0 is the start-up, which has a figure of its own. A nonzero TCB also implies that there
    // is a kernel to ask for the priority.
    if (tcb == 0) continue;
    TaskFigures tf;
    tf.tcb = tcb;
    tf.prio = kernel_->task_at(sim_.machine().bus(), tcb).prio;
    tf.name = task_name(tcb);
    // Adds the part of the current span that has not been closed yet, without closing it, so
    // reading the figures does not disturb the recording.
    tf.cycles = t.cycles + (task_span_open_ && cur_tcb_ == tcb && levels_.empty() ? now - span_cycle_ : 0);
    tf.responses = t.responses;
    tf.response_max = t.response_max;
    tf.response_mean = t.responses != 0 ? static_cast<double>(t.response_sum) / static_cast<double>(t.responses) : 0;
    f.tasks.push_back(std::move(tf));
  }
  std::sort(f.tasks.begin(), f.tasks.end(), [](const TaskFigures& a, const TaskFigures& b) { return a.prio < b.prio; });
  f.startup_cycles = startup_cycles_ + (task_span_open_ && !kernel_started_ ? now - span_cycle_ : 0);
  f.interrupt_cycles = interrupt_cycles_ + (levels_.empty() ? 0 : now - level_cycle_);
  f.total_cycles = now;
  return f;
}

std::string activity_text(const ActivityFigures& f, const ElfImage& image, double mck_hz) {
  // Converts cycles to microseconds if the clock is known, otherwise adds nothing: 96 cycles at 48
  // MHz give 2.00 us.
  const auto time = [&](double cycles) {
    return mck_hz > 0 ? format(" (%.2f us)", cycles / mck_hz * 1e6) : std::string();
  };
  std::string s;
  for (const LatencyFigures& l : f.sources) {
    s += format("  IRQ %-2u %-8s  %" PRIu64 " taken", l.source, l.name.c_str(), l.count);
    if (!l.handler.empty()) s += ", handler " + l.handler;
    s += "\n";
    if (l.samples == 0) continue;
    s += format("    latency        min %" PRIu64 ", mean %.1f, max %" PRIu64 " cycles", l.min, l.mean, l.max);
    if (mck_hz > 0)
      s += format(" (%.2f, %.2f, %.2f us)", static_cast<double>(l.min) / mck_hz * 1e6, l.mean / mck_hz * 1e6,
                  static_cast<double>(l.max) / mck_hz * 1e6);
    s += "\n";
    s += "    histogram     ";
    // Bins one cycle wide print as value:count, wider ones as a range. The last range may reach
    // past the maximum: seven bins of 3 from 40 end with 58-60, although the longest latency was
    // 59.
    for (const auto& [lo, n] : l.histogram)
      s += l.bin_width == 1 ? format(" %" PRIu64 ":%" PRIu64, lo, n)
                            : format(" %" PRIu64 "-%" PRIu64 ":%" PRIu64, lo, lo + l.bin_width - 1, n);
    s += "\n";
  }
  if (f.spurious != 0) s += format("  spurious IRQs    %" PRIu64 "\n", f.spurious);
  const auto masked = [&](const char* what, const MaskedStretch& m) {
    if (m.cycles == 0) return;
    s += format("  IRQ masked, %-10s longest %" PRIu64 " cycles", what, m.cycles) + time(static_cast<double>(m.cycles)) +
         ", from " + where(image, m.begin_pc) + " to " + where(image, m.end_pc) +
         format(" (cycle %" PRIu64 ")\n", m.begin_cycle);
  };
  masked("task level", f.task_level);
  masked("interrupts", f.interrupt_level);
  if (!f.tasks.empty() && f.total_cycles > 0) {
    const double total = static_cast<double>(f.total_cycles);
    s += "  task              prio  CPU share  responses  response mean / max (cycles)\n";
    for (const TaskFigures& t : f.tasks) {
      s += format("    %-16s %4u  %7.3f %%  %9" PRIu64, t.name.c_str(), t.prio, 100.0 * static_cast<double>(t.cycles) / total,
                  t.responses);
      if (t.responses != 0) s += format("  %.1f / %" PRIu64, t.response_mean, t.response_max);
      s += "\n";
    }
    s += format("    %-16s       %7.3f %%\n", "(interrupts)", 100.0 * static_cast<double>(f.interrupt_cycles) / total);
    s += format("    %-16s       %7.3f %%\n", "(start-up)", 100.0 * static_cast<double>(f.startup_cycles) / total);
  }
  return s;
}

// Gives the same figures in machine-readable form, with durations in cycles alone. A latency
// without samples, or a masked stretch that was not seen, is written as null so that its key is
// still present.
std::string activity_json(const ActivityFigures& f, const ElfImage& image) {
  std::string s = "{\"interrupts\":[";
  for (size_t i = 0; i < f.sources.size(); ++i) {
    const LatencyFigures& l = f.sources[i];
    s += (i ? "," : "") + format("{\"source\":%u,\"name\":", l.source) + json_string(l.name) +
         ",\"handler\":" + json_string(l.handler) + format(",\"count\":%" PRIu64 ",\"latency\":", l.count);
    if (l.samples == 0) {
      s += "null}";
      continue;
    }
    s += format("{\"samples\":%" PRIu64 ",\"min\":%" PRIu64 ",\"mean\":%.3f,\"max\":%" PRIu64 ",\"bin_width\":%" PRIu64
                ",\"histogram\":[",
                l.samples, l.min, l.mean, l.max, l.bin_width);
    for (size_t b = 0; b < l.histogram.size(); ++b)
      s += (b ? "," : "") + format("[%" PRIu64 ",%" PRIu64 "]", l.histogram[b].first, l.histogram[b].second);
    s += "]}}";
  }
  s += format("],\"spurious\":%" PRIu64 ",\"irq_masked\":{", f.spurious);
  const auto masked = [&](const char* key, const MaskedStretch& m) {
    s += std::string("\"") + key + "\":";
    if (m.cycles == 0) {
      s += "null";
      return;
    }
    s += format("{\"cycles\":%" PRIu64 ",\"begin_cycle\":%" PRIu64 ",\"begin\":", m.cycles, m.begin_cycle) +
         json_string(where(image, m.begin_pc)) + ",\"end\":" + json_string(where(image, m.end_pc)) + "}";
  };
  masked("task_level", f.task_level);
  s += ",";
  masked("interrupt_level", f.interrupt_level);
  s += "},\"tasks\":[";
  for (size_t i = 0; i < f.tasks.size(); ++i) {
    const TaskFigures& t = f.tasks[i];
    s += (i ? "," : "") + std::string("{\"name\":") + json_string(t.name) +
         format(",\"prio\":%u,\"cycles\":%" PRIu64 ",\"responses\":%" PRIu64 ",\"response_max\":%" PRIu64
                ",\"response_mean\":%.3f}",
                t.prio, t.cycles, t.responses, t.response_max, t.response_mean);
  }
  s += format("],\"interrupt_cycles\":%" PRIu64 ",\"startup_cycles\":%" PRIu64 ",\"total_cycles\":%" PRIu64 "}",
              f.interrupt_cycles, f.startup_cycles, f.total_cycles);
  return s;
}

}  // namespace sam7sim
