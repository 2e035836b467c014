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
    : obs_(observers), sim_(observers.sim()), bus_(sim_.machine().bus()), cost_(kCodeSlots, 0), fn_of_(kCodeSlots, -2), starts_(kCodeSlots, 0), last_call_(kCodeSlots, -1) {
  Cpu& cpu = sim_.cpu();
  for (const Symbol& sym : sim_.image().symbols) {
    const uint32_t w = sym.addr >> 20;
    if (sym.function && !sym.absolute && (w == 1 || w == 2)) starts_[code_slot(sym.addr, false)] = 1;
  }
  // The core charges every instruction's cycles to its slot and reports
  // the jumps; calls and returns are found at the jumps.
  cpu.set_cycle_profile(cost_.data(), &Profile::on_jump, this);
  obs_.add_exception(&Profile::on_exception, this);
  obs_.add_mode_change(&Profile::on_mode, this);
  obs_.add_task_resume(&Profile::on_task_resume, this);
  start_cycles_ = since_ = cpu.cycles();
  prev_slot_ = code_slot(cpu.pc(), sim_.machine().bus().remapped());
  prev_next_ = 1;
  step_ = cpu.thumb() ? 2 : 4;
  stack_ = &stacks_[0];
  // Jumps that are none of a call, a return, a tail call or a resumption
  // need not reach on_jump (see jumped()).
  filter_.starts = starts_.data();
  filter_.returns = stack_->returns.data();
  filter_.all = false;
  cpu.set_jump_filter(&filter_);
  push(prev_slot_, prev_slot_, 0, false, true, start_cycles_);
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
  }
  return f;
}

inline void Profile::push(uint32_t site, uint32_t target_slot, uint32_t ret, bool exception, bool root, uint64_t now) {
  const int callee = function_of(target_slot);
  int call = -1;
  if (!root) {
    // A call site mostly calls one function: its last call record first.
    call = last_call_[site];
    if (call < 0 || calls_[static_cast<size_t>(call)].callee != callee) {
      auto [it, added] = call_index_.try_emplace({site, callee}, static_cast<int>(calls_.size()));
      if (added) calls_.push_back({function_of(site), site, callee});
      call = last_call_[site] = it->second;
    }
  }
  // Filled in place: a frame built aside and copied in is read back wider
  // than it was written, which stalls the store.
  Frame& f = stack_->frames.emplace_back();
  f.callee = callee;
  f.call = call;
  f.ret = ret;
  f.start = stack_time(now);
  f.exception = exception;
  f.root = root;
  f.tail = false;
  ++stack_->returns[return_bucket(ret)];
  if (stack_->active.size() <= static_cast<size_t>(callee)) stack_->active.resize(names_.size(), 0);
  ++stack_->active[static_cast<size_t>(callee)];
}

inline void Profile::pop(uint64_t now) {
  const Frame& f = stack_->frames.back();
  const uint64_t inclusive = stack_time(now) - f.start;
  if (--stack_->active[static_cast<size_t>(f.callee)] == 0) inclusive_[static_cast<size_t>(f.callee)] += inclusive;
  if (f.call >= 0) {
    Call& c = calls_[static_cast<size_t>(f.call)];
    ++c.count;
    c.inclusive += inclusive;
  }
  --stack_->returns[return_bucket(f.ret)];
  stack_->frames.pop_back();
}

void Profile::switch_stack(uint32_t key, uint32_t pc_slot, uint64_t now) {
  stack_->elapsed += now - since_;
  since_ = now;
  auto [it, added] = stacks_.try_emplace(key);
  stack_ = &it->second;
  filter_.returns = stack_->returns.data();
  if (added) push(pc_slot, pc_slot, 0, false, true, now);
}

Profile::~Profile() {
  if (!finished_) sim_.cpu().set_cycle_profile(nullptr, nullptr, nullptr);
}

// Right after the instruction at from, whose next one is at to.
void Profile::on_jump(void* ctx, Cpu& cpu, uint32_t from, uint32_t to) {
  auto* self = static_cast<Profile*>(ctx);
  if (self->finished_) return;
  // The port's resume (a load of the PC, announced by its probe): the task
  // goes on at the target of its jump, as after an exception return.
  if (self->resume_at_ == from) {
    self->resume_at_ = kNoResume;
    self->switch_pending_ = true;
  }
  const bool remapped = self->bus_.remapped();
  const uint32_t slot = code_slot(to, remapped);
  const uint32_t lr = cpu.reg(14);
  const bool thumb = cpu.thumb();
  self->prev_next_ = from + self->step_;
  // Most jumps are neither a call (LR at the next instruction), nor a
  // return (no open call returns there), nor a tail call (not to the start
  // of a function), nor a task's resumption: they only move on.
  if (!self->switch_pending_ && (lr & ~1u) != self->prev_next_ &&
      self->stack_->returns[return_bucket(to)] == 0 && self->starts_[slot] == 0) [[likely]] {
    self->step_ = thumb ? 2 : 4;
    self->prev_slot_ = slot;
    self->prev_next_ = to + self->step_;
    return;
  }
  self->prev_slot_ = code_slot(from, remapped);
  self->jumped(lr, thumb, to, slot, cpu.cycles());
}

// Back in a task after an exception return: the exception calls end, and
// the task's own stack goes on.
void Profile::resume_task(uint32_t slot, uint64_t now) {
  switch_pending_ = false;
  refresh_filter();
  auto& frames = stack_->frames;
  auto last_exception = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return f.exception; });
  if (last_exception != frames.rend()) {
    const size_t keep = static_cast<size_t>(frames.rend() - last_exception) - 1;
    while (frames.size() > keep) pop(now);
  }
  const KernelView* k = sim_.kernel();
  const uint32_t key = k != nullptr && k->running(bus_) ? k->current_tcb(bus_) : 0;
  switch_stack(key, slot, now);
}

// After a jump, an exception return or the end of the profile (which makes
// every address a jump, and then ignores it).
inline void Profile::jumped(uint32_t lr, bool thumb, uint32_t pc, uint32_t slot, uint64_t now) {
  if (finished_) return;
  // Back in a task: the jump was the exception return. The task may resume
  // at the return address of a call it made (OSCtxSw), but it makes no call.
  const bool resumed = switch_pending_;
  if (resumed) resume_task(slot, now);
  // A call sets LR to the address after the jump (a return never does); a
  // jump to the return address of an open call is a return.
  if (!resumed && (lr & ~1u) == prev_next_) {
    push(prev_slot_, slot, prev_next_, false, false, now);
  } else {
    auto& frames = stack_->frames;
    bool returned = false;
    const bool may_return = stack_->returns[return_bucket(pc)] != 0;
    for (size_t i = may_return ? frames.size() : 0, n = 0; i-- > 0 && n < kReturnSearch; ++n) {
      if (frames[i].root) break;
      if (frames[i].ret == pc) {
        // Tail calls share their caller's return.
        while (i > 0 && !frames[i - 1].root && frames[i - 1].ret == pc) --i;
        while (frames.size() > i) pop(now);
        returned = true;
        break;
      }
    }
    // A jump to the first instruction of another function, with the
    // return address left as it was: a tail call. A jump back into the
    // function that made it ends it.
    if (!returned && !resumed && !frames.empty()) {
      if (frames.back().tail && frames.size() >= 2 && frames[frames.size() - 2].callee == function_of(slot)) {
        pop(now);
      } else if (starts_[slot] != 0 && function_of(slot) != function_of(prev_slot_)) {
        push(prev_slot_, slot, frames.back().ret, false, false, now);
        frames.back().tail = true;
      }
    }
  }
  step_ = thumb ? 2 : 4;
  prev_slot_ = slot;
  prev_next_ = pc + step_;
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
  self->push(code_slot(event.instruction, remapped), vector, ret & ~1u, true, false, now);
  self->prev_slot_ = vector;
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
  for (auto& [key, stack] : stacks_) {
    if (&stack != stack_) continue;
    while (!stack_->frames.empty()) pop(now);
  }
  Stack* running = stack_;
  for (auto& [key, stack] : stacks_) {
    if (&stack == running) continue;
    stack_ = &stack;
    since_ = now;  // a stack not running adds nothing
    while (!stack.frames.empty()) pop(now);
  }
  stack_ = running;
  total_ = now - start_cycles_;
  finished_ = true;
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
