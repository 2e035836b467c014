#include <sam7sim/board/profile.h>

#include <sam7sim/board/activity.h>
#include <sam7sim/chip/text.h>

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

namespace sam7sim {
namespace {

constexpr unsigned kReturnSearch = 16;  // open calls a return may skip (longjmp-like unwinding)

}  // namespace

Profile::Profile(Observers& observers)
    : obs_(observers), sim_(observers.sim()), bus_(sim_.machine().bus()), cost_(kCodeSlots, 0), fn_of_(kCodeSlots, -2), starts_(kCodeSlots, 0), last_call_(kCodeSlots) {
  Cpu& cpu = sim_.cpu();
  for (const Symbol& sym : sim_.image().symbols) {
    const uint32_t w = sym.addr >> 20;
    if (sym.function && !sym.absolute && (w == 1 || w == 2)) starts_[code_slot(sym.addr, false)] = 1;
  }
  // The core charges every instruction's cycles to its slot and reports
  // the jumps; calls and returns are found at the jumps.
  cpu.set_cycle_profile(cost_.data(), &Profile::on_jump, this, &Profile::on_quick_jump);
  obs_.add_exception(&Profile::on_exception, this);
  obs_.add_mode_change(&Profile::on_mode, this);
  obs_.add_task_resume(&Profile::on_task_resume, this);
  start_cycles_ = cpu.cycles();
  offset_ = start_cycles_;
  const uint32_t slot = code_slot(cpu.pc(), sim_.machine().bus().remapped());
  step_ = cpu.thumb() ? 2 : 4;
  select(stacks_[0]);
  // Jumps that are none of a call, a return, a tail call or a resumption
  // need not reach on_jump (see jumped()).
  filter_.starts = starts_.data();
  filter_.all = false;
  cpu.set_jump_filter(&filter_);
  push(slot, slot, 0, Opens::kRoot, start_cycles_);
}

int Profile::name_function(uint32_t slot) {
  int& f = fn_of_[slot];
  const uint32_t addr = slot_address(slot);
  const Symbol* s = sim_.image().symbol_at(addr);
  std::string name = s != nullptr ? s->name : "(no symbol)";
  if (name.rfind("_Z", 0) == 0) {  // C++ names as the source spells them
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && plain != nullptr) name = plain;
    std::free(plain);
  }
  const auto it = std::find(names_.begin(), names_.end(), name);
  if (it != names_.end()) {
    f = static_cast<int>(it - names_.begin());
  } else {
    f = static_cast<int>(names_.size());
    names_.push_back(name);
    fn_addr_.push_back(s != nullptr ? s->addr : addr);
    inclusive_.push_back(0);
    // Every stack counts the open frames of every function named.
    for (auto& [key, stack] : stacks_) stack.active.resize(names_.size(), 0);
    active_ = stack_->active.data();
  }
  return f;
}

void Profile::select(Stack& stack) {
  if (stack.frames.empty()) {
    stack.frames.resize(64);
    stack.frames[0].root = true;
    stack.active.resize(names_.size(), 0);
  }
  stack_ = &stack;
  top_ = stack.frames.data() + stack.depth;
  end_ = stack.frames.data() + stack.frames.size();
  active_ = stack.active.data();
  returns_ = stack.returns.data();
  filter_.returns = returns_;
}

void Profile::grow() {
  deselect();
  stack_->frames.resize(2 * stack_->frames.size());
  select(*stack_);
}

inline void Profile::push(uint32_t site, uint32_t target_slot, uint32_t ret, Opens what, uint64_t now) {
  const int callee = function_of(target_slot);
  int call = -1;
  if (what != Opens::kRoot) {
    // A call site mostly calls one function: its last call record first.
    LastCall& last = last_call_[site];
    if (last.callee != callee) {
      auto [it, added] = call_index_.try_emplace({site, callee}, static_cast<int>(calls_.size()));
      if (added) calls_.push_back({function_of(site), site, callee});
      last = {callee, it->second};
    }
    call = last.call;
  }
  open(callee, call, ret, what, now);
}

inline void Profile::open(int callee, int call, uint32_t ret, Opens what, uint64_t now) {
  // Filled in place: a frame built aside and copied in is read back wider
  // than it was written, which stalls the store.
  if (!room()) grow();
  Frame& f = *++top_;
  f.callee = callee;
  f.call = call;
  f.ret = ret;
  f.start = stack_time(now);
  f.exception = what == Opens::kException;
  f.root = what == Opens::kRoot;
  f.tail = what == Opens::kTailCall;
  if (!f.tail) ++returns_[return_bucket(ret)];
  ++active_[callee];
}

// Ends the frame on top (never the stack's bottom, frames[0]).
inline void Profile::pop(uint64_t now) {
  const Frame& f = *top_;
  const uint64_t inclusive = stack_time(now) - f.start;
  if (--active_[f.callee] == 0) inclusive_[static_cast<size_t>(f.callee)] += inclusive;
  if (f.call >= 0) {
    Call& c = calls_[static_cast<size_t>(f.call)];
    ++c.count;
    c.inclusive += inclusive;
  }
  if (!f.tail) --returns_[return_bucket(f.ret)];
  --top_;
}

void Profile::switch_stack(uint32_t key, uint32_t pc_slot, uint64_t now) {
  stack_->elapsed = stack_time(now);
  deselect();
  auto [it, added] = stacks_.try_emplace(key);
  select(it->second);
  offset_ = now - stack_->elapsed;
  if (added) push(pc_slot, pc_slot, 0, Opens::kRoot, now);
}

Profile::~Profile() {
  if (!finished_) sim_.cpu().set_cycle_profile(nullptr, nullptr, nullptr);
}

// Right after the instruction at from, whose next one is at to.
void Profile::on_jump(void* ctx, Cpu& cpu, uint32_t from, uint32_t to) {
  auto* self = static_cast<Profile*>(ctx);
  const bool remapped = self->bus_.remapped();
  if (!self->quick_jump(from, to, cpu.reg(14), cpu.cycles(), cpu.thumb(), code_slot(from, remapped),
                        code_slot(to, remapped))) [[unlikely]]
    self->slow_jump(cpu, from, to);
}

// The translations' call, before they set up the core for on_jump.
bool Profile::on_quick_jump(void* ctx, uint32_t from, uint32_t to, uint32_t lr, uint64_t cycles, Cpu::QuickJump where) {
  return static_cast<Profile*>(ctx)->quick_jump(from, to, lr, cycles, where.thumb != 0, where.from_slot, where.to_slot);
}

// The jumps of a busy loop, which are most of them, with as little work
// as the host can do: a jump that only moves on, a call or tail call from
// a site whose last call went to the same function, a return to the open
// call on top. Each does what jumped() does with it. Anything else (a
// resumption due, a function or call site not met yet, a return past the
// top, a tail call ending) is left to slow_jump, and nothing is changed.
// site and slot: the code slots of from and to.
inline bool Profile::quick_jump(uint32_t from, uint32_t to, uint32_t lr, uint64_t now, bool thumb, uint32_t site,
                                uint32_t slot) {
  if (filter_.all) return false;
  const uint32_t next = from + step_;
  if ((lr & ~1u) == next) {
    const int callee = fn_of_[slot];
    const LastCall last = last_call_[site];
    if (callee < 0 || last.callee != callee || !room()) return false;
    open(callee, last.call, next, Opens::kCall, now);
  } else if (returns_[return_bucket(to)] != 0) {
    if (top_->root || top_->ret != to) return false;
    // Tail calls share their caller's return.
    do pop(now);
    while (!top_->root && top_->ret == to);
  } else if (starts_[slot] != 0) {
    const int callee = fn_of_[slot];
    const int caller = fn_of_[site];
    if (callee < 0 || caller < 0 || top_->tail || depth() == 0) return false;
    if (callee != caller) {
      const LastCall last = last_call_[site];
      if (last.callee != callee || !room()) return false;
      open(callee, last.call, top_->ret, Opens::kTailCall, now);
    }
  }
  step_ = thumb ? 2 : 4;
  return true;
}

void Profile::slow_jump(Cpu& cpu, uint32_t from, uint32_t to) {
  if (finished_) return;
  // The port's resume (a load of the PC, announced by its probe): the task
  // goes on at the target of its jump, as after an exception return.
  if (resume_at_ == from) {
    resume_at_ = kNoResume;
    switch_pending_ = true;
  }
  const bool remapped = bus_.remapped();
  const uint32_t slot = code_slot(to, remapped);
  jumped(cpu.reg(14), cpu.thumb(), to, slot, code_slot(from, remapped), from + step_, cpu.cycles());
}

// Back in a task after an exception return: the exception calls end, and
// the task's own stack goes on.
void Profile::resume_task(uint32_t slot, uint64_t now) {
  switch_pending_ = false;
  refresh_filter();
  const Frame* bottom = stack_->frames.data();
  const Frame* last_exception = top_;
  while (last_exception != bottom && !last_exception->exception) --last_exception;
  if (last_exception != bottom)
    while (top_ >= last_exception) pop(now);
  const KernelView* k = sim_.kernel();
  const uint32_t key = k != nullptr && k->running(bus_) ? k->current_tcb(bus_) : 0;
  switch_stack(key, slot, now);
}

// After a jump from the instruction in site, whose next one is at next, to
// pc (in slot).
inline void Profile::jumped(uint32_t lr, bool thumb, uint32_t pc, uint32_t slot, uint32_t site, uint32_t next,
                            uint64_t now) {
  // Back in a task: the jump was the exception return. The task may resume
  // at the return address of a call it made (OSCtxSw), but it makes no call.
  const bool resumed = switch_pending_;
  if (resumed) resume_task(slot, now);
  // A call sets LR to the address after the jump (a return never does); a
  // jump to the return address of an open call is a return.
  if (!resumed && (lr & ~1u) == next) {
    push(site, slot, next, Opens::kCall, now);
  } else {
    bool returned = false;
    const bool may_return = returns_[return_bucket(pc)] != 0;
    // (The search stops at the root a stack began in, or at its bottom.)
    unsigned n = 0;
    for (Frame* f = top_; may_return && !f->root && n < kReturnSearch; --f, ++n) {
      if (f->ret == pc) {
        // Tail calls share their caller's return.
        while (!f[-1].root && f[-1].ret == pc) --f;
        while (top_ >= f) pop(now);
        returned = true;
        break;
      }
    }
    // A jump to the first instruction of another function, with the
    // return address left as it was: a tail call. A jump back into the
    // function that made it ends it.
    if (!returned && !resumed && depth() != 0) {
      if (top_->tail && depth() >= 2 && top_[-1].callee == function_of(slot)) {
        pop(now);
      } else if (starts_[slot] != 0 && function_of(slot) != function_of(site)) {
        push(site, slot, top_->ret, Opens::kTailCall, now);
      }
    }
  }
  step_ = thumb ? 2 : 4;
}

void Profile::on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event) {
  auto* self = static_cast<Profile*>(ctx);
  if (self->finished_) return;
  const uint64_t now = cpu.cycles();  // before the entry
  const bool remapped = self->bus_.remapped();
  const uint32_t vector = code_slot(4 * static_cast<uint32_t>(event.kind), remapped);
  // Where the handler returns to: the interrupted or aborted instruction, or
  // the one after an SWI or an undefined instruction.
  const bool retry = event.kind == Exception::kIrq || event.kind == Exception::kFiq ||
                     event.kind == Exception::kPrefetchAbort || event.kind == Exception::kDataAbort;
  const uint32_t ret = retry ? event.instruction : event.return_address;
  self->push(code_slot(event.instruction, remapped), vector, ret & ~1u, Opens::kException, now);
  self->step_ = 4;
}

// The port resumes a task with a load of the PC in System mode at pc, which
// is no exception return: the task's stack goes on where it jumps to, as
// after an exception return.
void Profile::on_task_resume(void* ctx, Cpu&, uint32_t pc) {
  auto* self = static_cast<Profile*>(ctx);
  self->resume_at_ = pc;
  self->refresh_filter();
}

void Profile::on_mode(void* ctx, Cpu& cpu, uint32_t old_cpsr) {
  auto* self = static_cast<Profile*>(ctx);
  if (!is_task_mode(cpu.cpsr()) || is_task_mode(old_cpsr)) return;
  if (!is_exception_return(self->bus_, cpu, old_cpsr)) return;
  self->switch_pending_ = true;
  self->refresh_filter();
}

void Profile::finish() {
  if (finished_) return;
  const uint64_t now = sim_.cycles();
  sim_.cpu().set_cycle_profile(nullptr, nullptr, nullptr);
  while (depth() != 0) pop(now);
  deselect();
  Stack* running = stack_;
  for (auto& [key, stack] : stacks_) {
    if (&stack == running) continue;
    select(stack);
    offset_ = now - stack.elapsed;  // a stack not running adds nothing
    while (depth() != 0) pop(now);
    deselect();
  }
  select(*running);
  total_ = now - start_cycles_;
  finished_ = true;
  refresh_filter();
}

std::vector<Profile::Function> Profile::functions() const {
  auto* me = const_cast<Profile*>(this);  // names are looked up on first use
  for (uint32_t slot = 0; slot < kCodeSlots; ++slot)
    if (cost_[slot] != 0) me->function_of(slot);
  std::vector<Function> out(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    out[i].name = names_[i];
    out[i].inclusive = inclusive_[i];
  }
  for (uint32_t slot = 0; slot < kCodeSlots; ++slot)
    if (cost_[slot] != 0) out[static_cast<size_t>(fn_of_[slot])].self += cost_[slot];
  for (const Call& c : calls_) out[static_cast<size_t>(c.callee)].calls += c.count;
  std::sort(out.begin(), out.end(), [](const Function& a, const Function& b) { return a.name < b.name; });
  return out;
}

bool Profile::write_callgrind(std::FILE* out, const std::string& command) const {
  auto* me = const_cast<Profile*>(this);
  const DebugInfo& debug = sim_.debug_info();
  const auto file_line = [&](uint32_t addr) -> std::pair<std::string, uint32_t> {
    const DebugInfo::Line* l = debug.line_at(addr);
    if (l == nullptr || l->end_sequence) return {"???", 0};
    return {debug.files()[l->file], l->line};
  };
  // Self cost per function and line.
  std::map<int, std::map<std::pair<std::string, uint32_t>, uint64_t>> self;
  for (uint32_t slot = 0; slot < kCodeSlots; ++slot)
    if (cost_[slot] != 0) self[me->function_of(slot)][file_line(slot_address(slot))] += cost_[slot];
  std::map<int, std::vector<const Call*>> calls;  // by caller, in (site, callee) order
  for (const auto& [key, index] : call_index_) calls[calls_[static_cast<size_t>(index)].caller].push_back(&calls_[static_cast<size_t>(index)]);
  std::vector<int> order(names_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return names_[static_cast<size_t>(a)] < names_[static_cast<size_t>(b)]; });

  std::fprintf(out, "# callgrind format\nversion: 1\ncreator: sam7sim\ncmd: %s\npositions: line\nevents: Cycles\n",
               command.c_str());
  std::fprintf(out, "summary: %" PRIu64 "\n\n", total_);
  for (int fn : order) {
    const auto [file, line] = file_line(fn_addr_[static_cast<size_t>(fn)]);
    std::fprintf(out, "fl=%s\nfn=%s\n", file.c_str(), names_[static_cast<size_t>(fn)].c_str());
    std::string current = file;
    auto set_file = [&](const std::string& f) {
      if (f != current) std::fprintf(out, "fi=%s\n", f.c_str());
      current = f;
    };
    if (auto it = self.find(fn); it != self.end())
      for (const auto& [pos, cycles] : it->second) {
        set_file(pos.first);
        std::fprintf(out, "%u %" PRIu64 "\n", pos.second, cycles);
      }
    if (auto it = calls.find(fn); it != calls.end())
      for (const Call* c : it->second) {
        if (c->count == 0) continue;
        const auto [site_file, site_line] = file_line(slot_address(c->site));
        const auto [callee_file, callee_line] = file_line(fn_addr_[static_cast<size_t>(c->callee)]);
        set_file(site_file);
        std::fprintf(out, "cfi=%s\ncfn=%s\ncalls=%" PRIu64 " %u\n%u %" PRIu64 "\n", callee_file.c_str(),
                     names_[static_cast<size_t>(c->callee)].c_str(), c->count, callee_line, site_line, c->inclusive);
      }
    std::fputc('\n', out);
  }
  std::fprintf(out, "totals: %" PRIu64 "\n", total_);
  return std::fflush(out) == 0 && std::ferror(out) == 0;
}

std::string Profile::top(unsigned n) const {
  std::vector<Function> f = functions();
  std::stable_sort(f.begin(), f.end(), [](const Function& a, const Function& b) { return a.self > b.self; });
  const double total = total_ != 0 ? static_cast<double>(total_) : 1;
  std::string s = format("profile: %" PRIu64 " cycles\n  %12s %7s %12s %7s %9s  function\n", total_, "self", "",
                         "inclusive", "", "calls");
  for (size_t i = 0; i < f.size() && i < n; ++i)
    s += format("  %12" PRIu64 " %6.2f%% %12" PRIu64 " %6.2f%% %9" PRIu64 "  %s\n", f[i].self,
                100.0 * static_cast<double>(f[i].self) / total, f[i].inclusive,
                100.0 * static_cast<double>(f[i].inclusive) / total, f[i].calls, f[i].name.c_str());
  return s;
}

}  // namespace sam7sim
