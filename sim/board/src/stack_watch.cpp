#include <sam7sim/board/stack_watch.h>

#include <sam7sim/board/simulator.h>

#include <algorithm>

namespace sam7sim {
namespace {

bool task_mode(Mode m) { return m == Mode::kSystem || m == Mode::kUser; }

}  // namespace

StackWatch::StackWatch(Simulator& sim) : sim_(sim), kernel_(sim.kernel()) {
  // The start-up's stack block, from Stack_Top downwards.
  const ElfImage& image = sim.image();
  const Symbol* top = image.symbol("Stack_Top");
  const Symbol* mem = image.symbol("Stack_Mem");
  if (top != nullptr && mem != nullptr && top->addr > mem->addr) {
    struct Block {
      const char* size_symbol;
      const char* name;
    } blocks[] = {{"UND_Stack_Size", "Undefined"}, {"ABT_Stack_Size", "Abort"}, {"FIQ_Stack_Size", "FIQ"},
                  {"IRQ_Stack_Size", "IRQ"},       {"SYS_Stack_Size", "System"}, {"SVC_Stack_Size", "Supervisor"}};
    uint32_t at = top->addr;
    for (const Block& b : blocks) {
      const Symbol* s = image.symbol(b.size_symbol);
      if (s == nullptr || s->addr > at - mem->addr) break;  // not this start-up's block
      if (s->addr != 0) {
        StackUse u;
        u.name = b.name;
        u.top = at;
        u.bottom = at - s->addr;
        u.lowest_sp = u.top;
        u.source = "start-up";
        modes_.push_back(u);
      }
      at -= s->addr;
    }
  }
  start_ = mark_ = sim_.cycles();
  Cpu& c = sim_.cpu();
  c.set_stack_floor_hook(&StackWatch::on_floor, this);
  sim_.add_mode_change_observer(&StackWatch::on_mode_change, this);
  sim_.add_task_resume_observer(&StackWatch::on_task_resume, this);
  set_floor();
}

StackWatch::~StackWatch() {
  Cpu& c = sim_.cpu();
  c.set_stack_floor(0);
  c.set_stack_floor_hook(nullptr, nullptr);
  sim_.remove_mode_change_observer(&StackWatch::on_mode_change, this);
  sim_.remove_task_resume_observer(&StackWatch::on_task_resume, this);
}

uint64_t StackWatch::cycles() const { return sim_.cycles() - start_; }

std::vector<StackUse> StackWatch::tasks() const {
  const_cast<StackWatch*>(this)->account();
  return tasks_;
}

// The record for the task at tcb, made (or made anew, when the record now
// describes another task) from what the kernel's record says.
StackUse* StackWatch::task_entry(uint32_t tcb) {
  const Bus& bus = sim_.machine().bus();
  const TaskInfo t = kernel_->task_at(bus, tcb);
  for (size_t i = tasks_.size(); i-- > 0;) {
    StackUse& u = tasks_[i];
    if (u.tcb != tcb || !u.alive) continue;
    // Still the same task: its saved stack pointer lies in the stack we know
    // (or below it, once it overflowed).
    const bool same = u.prio == t.prio && t.stack_ptr < u.top && (t.stack_ptr >= u.bottom || u.overflowed());
    if (same) {
      u.name = t.label();
      return &u;
    }
    u.alive = false;
    if (owner_ == static_cast<int>(i)) owner_ = -1;
    break;
  }
  if (t.extent_top == 0) return nullptr;  // no stack we can name
  StackUse u;
  u.name = t.label();
  u.tcb = tcb;
  u.prio = t.prio;
  u.bottom = t.extent_bottom;
  u.top = t.extent_top;
  u.source = t.stack_symbol.empty() ? "task record" : t.stack_symbol;
  // Its saved frame (the first one, for a task that has not run) is in use.
  u.lowest_sp = t.stack_ptr >= u.bottom && t.stack_ptr < u.top ? t.stack_ptr : u.top;
  tasks_.push_back(u);
  return &tasks_.back();
}

// Cycles since the last call go to the task that ran.
void StackWatch::account() {
  const uint64_t now = sim_.cycles();
  if (owner_ >= 0) tasks_[owner_].cycles += now - mark_;
  mark_ = now;
}

StackUse* StackWatch::in_use() {
  Cpu& c = sim_.cpu();
  const Mode mode = c.mode();
  const Bus& bus = sim_.machine().bus();
  if (task_mode(mode) && kernel_ != nullptr && kernel_->running(bus)) {
    const uint32_t tcb = kernel_->current_tcb(bus);
    if (tcb == 0) return nullptr;
    if (owner_ >= 0 && tasks_[owner_].tcb == tcb && tasks_[owner_].alive) return &tasks_[owner_];
    StackUse* u = task_entry(tcb);
    const int index = u == nullptr ? -1 : static_cast<int>(u - tasks_.data());
    if (index != owner_) {
      account();
      owner_ = index;
      if (u != nullptr) ++u->switches_in;
    }
    return u;
  }
  const char* name = mode == Mode::kIrq          ? "IRQ"
                     : mode == Mode::kFiq        ? "FIQ"
                     : mode == Mode::kSupervisor ? "Supervisor"
                     : mode == Mode::kAbort      ? "Abort"
                     : mode == Mode::kUndefined  ? "Undefined"
                                                 : "System";
  for (StackUse& m : modes_)
    if (m.name == name) return &m;
  return nullptr;
}

void StackWatch::set_floor() {
  const StackUse* u = in_use();
  // Off while the stack in use is not watched: the core then runs its plain loop.
  sim_.cpu().set_stack_floor(u == nullptr ? 0 : u->lowest_sp);
}

void StackWatch::on_mode_change(void* ctx, Cpu& cpu, uint32_t old_cpsr) {
  auto* self = static_cast<StackWatch*>(ctx);
  // Leaving System mode: the task's time so far is its own.
  if (task_mode(static_cast<Mode>(old_cpsr & kPsrModeMask)) && !task_mode(cpu.mode())) {
    self->account();
    self->owner_ = -1;
  }
  self->set_floor();
}

// The port resumes a task without leaving System mode: the resume sets SP to
// the task's stack, and the floor above every address has the core call
// on_floor then, which finds the new task's stack.
void StackWatch::on_task_resume(void* ctx, Cpu& cpu, uint32_t) {
  (void)ctx;
  cpu.set_stack_floor(~0u);
}

void StackWatch::on_floor(void* ctx, Cpu& cpu, uint32_t sp) {
  auto* self = static_cast<StackWatch*>(ctx);
  StackUse* u = self->in_use();
  if (u == nullptr) {
    cpu.set_stack_floor(0);
    return;
  }
  if (sp >= u->bottom) {
    u->lowest_sp = std::min(u->lowest_sp, sp);
    cpu.set_stack_floor(u->lowest_sp);
    return;
  }
  if (u->tcb == 0) {
    // A mode stack's SP outside it. Before the start-up sets it, it is
    // outside the SRAM: the floor stays, for the value that comes. Anything
    // else is not this stack: watched again from the next mode change.
    if (sp >= kSramBase) cpu.set_stack_floor(0);
    return;
  }
  const bool first = !u->overflowed();
  u->lowest_sp = std::min(u->lowest_sp, sp);
  cpu.set_stack_floor(u->lowest_sp);
  if (first) self->overflow(*u, sp);
}

void StackWatch::overflow(StackUse& s, uint32_t sp) {
  if (!stop_on_overflow_) return;
  FaultReport f{};
  f.kind = FaultReport::Kind::kStackOverflow;
  f.task = s.name;
  f.task_prio = s.prio;
  f.stack_bottom = s.bottom;
  f.stack_top = s.top;
  f.stack_pointer = sp;
  f.fault_pc = sim_.cpu().current_pc();
  f.fault_thumb = sim_.cpu().thumb();
  sim_.stop_with_fault(f);
}

}  // namespace sam7sim
