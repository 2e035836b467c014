/*
 * Lets several tools watch one simulated board although the core takes a single hook for
 * instructions, probes and interrupt masks. Tools register a function with a context pointer, and
 * each kind of event has its own list. A static on_ function, registered with this object as its
 * context, receives the event and calls the list's entries in the order they were added.
 * Registration with the core, simulator or machine follows the lists, and the destructor undoes it
 * by looking at the same lists.
 */
#include <sam7sim/board/observers.h>

#include <algorithm>

namespace sam7sim {

// Call it from within a mode change: it decodes the instruction at the current PC, the one that
// wrote the CPSR. An unreadable address counts as no exception return.
bool is_exception_return(const Bus& bus, const Cpu& cpu, uint32_t old_cpsr) {
  if ((old_cpsr & kPsrT) != 0) return false;  // Thumb code has neither MSR nor an exception return
  uint32_t instr = 0;
  if (!bus.peek(cpu.current_pc() & ~3u, 4, instr)) return false;
  // The mask leaves out the condition, bit 25 (immediate or register) and bit 22 (CPSR or SPSR).
  // MSR CPSR_c, r0 is 0xE121F000 and masks to 0x0120F000, so it is no return; MOVS pc, lr is
  // 0xE1B0F00E and masks to 0x01B0F000, so it is one.
  return (instr & 0x0DB0F000) != 0x0120F000;  // MSR, immediate or register form
}

Observers::Observers(Simulator& sim) : sim_(sim) {}

Observers::~Observers() {
  Cpu& cpu = sim_.cpu();
  cpu.set_instruction_hook(nullptr, nullptr);
  if (!masks_.empty()) cpu.set_interrupt_mask_hook(nullptr, nullptr);
  for (const Probe& p : probes_)
    if (!sim_.owns_probe(p.addr)) cpu.remove_probe(p.addr);
  // The flag stays set after the last probe is removed, because on_probe is still installed then.
  if (took_probe_hook_) sim_.restore_probe_hook();
  if (!modes_.empty()) sim_.remove_mode_change_observer(&Observers::on_mode, this);
  if (!resumes_.empty()) sim_.remove_task_resume_observer(&Observers::on_task_resume, this);
  if (!exceptions_.empty()) sim_.remove_exception_observer(&Observers::on_exception, this);
  if (!interrupts_.empty()) sim_.machine().remove_interrupt_observer(&Observers::on_interrupt, this);
}

void Observers::add_instruction(InstructionFn fn, void* ctx) {
  every_.push_back({fn, ctx});
  update_instruction_hook();
}

void Observers::call_before_next(InstructionFn fn, void* ctx) {
  once_.push_back({fn, ctx});
  update_instruction_hook();
}

bool Observers::add_probe(uint32_t addr, InstructionFn fn, void* ctx) {
  // Drops the Thumb bit, so 0x100101 is stored as 0x100100, the form on_probe compares with the
  // PC.
  addr &= ~1u;
  Cpu& cpu = sim_.cpu();
  if (!cpu.add_probe(addr)) return false;
  probes_.push_back({addr, fn, ctx});
  cpu.set_probe_hook(&Observers::on_probe, this);
  took_probe_hook_ = true;
  return true;
}

void Observers::remove_probe(uint32_t addr, InstructionFn fn, void* ctx) {
  addr &= ~1u;
  std::erase_if(probes_, [&](const Probe& p) { return p.addr == addr && p.fn == fn && p.ctx == ctx; });
  // The core's probe stays while another tool, or the simulator, probes the
  // address.
  if (std::none_of(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.addr == addr; }) &&
      !sim_.owns_probe(addr))
    sim_.cpu().remove_probe(addr);
}

void Observers::add_mode_change(ModeFn fn, void* ctx) {
  // Registered with the first entry only; a second registration would call every tool twice per
  // event.
  if (modes_.empty()) sim_.add_mode_change_observer(&Observers::on_mode, this);
  modes_.push_back({fn, ctx});
}

void Observers::add_task_resume(TaskResumeFn fn, void* ctx) {
  if (resumes_.empty()) sim_.add_task_resume_observer(&Observers::on_task_resume, this);
  resumes_.push_back({fn, ctx});
}

void Observers::add_exception(ExceptionFn fn, void* ctx) {
  if (exceptions_.empty()) sim_.add_exception_observer(&Observers::on_exception, this);
  exceptions_.push_back({fn, ctx});
}

void Observers::add_interrupt(InterruptFn fn, void* ctx) {
  if (interrupts_.empty()) sim_.machine().add_interrupt_observer(&Observers::on_interrupt, this);
  interrupts_.push_back({fn, ctx});
}

void Observers::add_interrupt_mask(MaskFn fn, void* ctx) {
  if (masks_.empty()) sim_.cpu().set_interrupt_mask_hook(&Observers::on_mask, this);
  masks_.push_back({fn, ctx});
}

// The core's hook: the tools' own when one tool wants every instruction and
// nothing waits for the next one, the fan-out otherwise, none when nobody
// asks.
void Observers::update_instruction_hook() {
  Cpu& cpu = sim_.cpu();
  // A pending one-time call forces the fan-out even for a single tool; on_instruction comes back
  // here afterwards to restore the direct hook.
  if (once_.empty() && every_.size() == 1) {
    cpu.set_instruction_hook(every_[0].fn, every_[0].ctx);
  } else if (once_.empty() && every_.empty()) {
    cpu.set_instruction_hook(nullptr, nullptr);
  } else {
    cpu.set_instruction_hook(&Observers::on_instruction, this);
  }
}

void Observers::on_instruction(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Observers*>(ctx);
  if (!self->once_.empty()) {
    // The swap leaves once_ empty while the calls run, so a callback may use call_before_next
    // again: its entry waits for the next instruction and does not disturb this loop.
    self->running_once_.swap(self->once_);
    for (const Call& c : self->running_once_) c.fn(c.ctx, cpu, pc);
    self->running_once_.clear();
    self->update_instruction_hook();
  }
  // Still needed after the hook was changed above, since the new hook takes effect only from the
  // next instruction.
  for (const Call& c : self->every_) c.fn(c.ctx, cpu, pc);
}

// The simulator's own probes (the reset vector's watch, the port's resume
// points) first: this hook stands in for its.
void Observers::on_probe(void* ctx, Cpu& cpu, uint32_t pc) {
  auto* self = static_cast<Observers*>(ctx);
  self->sim_.probe(cpu, pc);
  for (const Probe& p : self->probes_)
    if (p.addr == pc) p.fn(p.ctx, cpu, pc);
}

void Observers::on_task_resume(void* ctx, Cpu& cpu, uint32_t pc) {
  for (const auto& e : static_cast<Observers*>(ctx)->resumes_) e.fn(e.ctx, cpu, pc);
}

void Observers::on_mode(void* ctx, Cpu& cpu, uint32_t old_cpsr) {
  for (const auto& e : static_cast<Observers*>(ctx)->modes_) e.fn(e.ctx, cpu, old_cpsr);
}

void Observers::on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event) {
  for (const auto& e : static_cast<Observers*>(ctx)->exceptions_) e.fn(e.ctx, cpu, event);
}

void Observers::on_interrupt(void* ctx, Machine::InterruptEvent what, int source, uint64_t cycle) {
  for (const auto& e : static_cast<Observers*>(ctx)->interrupts_) e.fn(e.ctx, what, source, cycle);
}

void Observers::on_mask(void* ctx, Cpu& cpu) {
  for (const auto& e : static_cast<Observers*>(ctx)->masks_) e.fn(e.ctx, cpu);
}

}  // namespace sam7sim
