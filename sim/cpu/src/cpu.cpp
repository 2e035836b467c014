// The run loop, the register banks, CPSR writes and exception entry.
//
// The hot loop per instruction: sample the interrupt lines (one test of the
// lines against the CPSR masks), fetch through the cached code window, check
// the condition, make one indirect call through the decode table, and add
// the cycles. Everything else is off that path.
#include <sam7sim/cpu/cpu.h>

#include <cstring>
#include <utility>

#include "exec.h"
#include "translate.h"

namespace sam7sim {

namespace {

constexpr uint32_t mode_bits(Mode m) { return static_cast<uint32_t>(m); }

constexpr uint32_t exception_mode(Exception e) {
  switch (e) {
    case Exception::kReset:
    case Exception::kSwi: return mode_bits(Mode::kSupervisor);
    case Exception::kUndefined: return mode_bits(Mode::kUndefined);
    case Exception::kPrefetchAbort:
    case Exception::kDataAbort: return mode_bits(Mode::kAbort);
    case Exception::kIrq: return mode_bits(Mode::kIrq);
    case Exception::kFiq: return mode_bits(Mode::kFiq);
  }
  return mode_bits(Mode::kSupervisor);
}

// The range test keeps an arbitrary integer from indexing past the 32-entry table. User and System
// both give bank 0, so code that compares banks treats them as one register set.
constexpr unsigned bank_of(uint32_t mode) { return mode < 32 ? kModeBank[mode] : kNoBank; }
constexpr unsigned kFiqBank = 1;

}  // namespace

// ------------------------------------------------------------------- names

bool is_valid_mode(uint32_t mode_bits) { return bank_of(mode_bits) != kNoBank; }

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::kUser: return "usr";
    case Mode::kFiq: return "fiq";
    case Mode::kIrq: return "irq";
    case Mode::kSupervisor: return "svc";
    case Mode::kAbort: return "abt";
    case Mode::kUndefined: return "und";
    case Mode::kSystem: return "sys";
  }
  return "invalid";
}

const char* exception_name(Exception e) {
  switch (e) {
    case Exception::kReset: return "reset";
    case Exception::kUndefined: return "undefined instruction";
    case Exception::kSwi: return "software interrupt";
    case Exception::kPrefetchAbort: return "prefetch abort";
    case Exception::kDataAbort: return "data abort";
    case Exception::kIrq: return "IRQ";
    case Exception::kFiq: return "FIQ";
  }
  return "unknown";
}

const char* stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::kCycleLimit: return "cycle limit";
    case StopReason::kExitRequested: return "exit requested";
    case StopReason::kSelfBranch: return "branch to itself";
    case StopReason::kInvalidMode: return "invalid processor mode";
    case StopReason::kBreakpoint: return "breakpoint";
    case StopReason::kWatchpoint: return "watchpoint";
  }
  return "unknown";
}

const char* unpredictable_name(Unpredictable what) {
  switch (what) {
    case Unpredictable::kMsrThumbBit: return "MSR changing the T bit (ignored)";
    case Unpredictable::kSpsrInUserMode: return "SPSR access in User or System mode";
    case Unpredictable::kUserBankWriteback: return "LDM/STM of the User bank with writeback";
    case Unpredictable::kEmptyRegisterList: return "LDM/STM with an empty register list";
    case Unpredictable::kRegisterOverlap: return "register overlap or R15 operand";
  }
  return "unknown";
}

// ---------------------------------------------------------------- run loop

Cpu::Cpu(Bus& bus) : Cpu(bus, default_engine()) {}

// The bus keeps this object's address as the listeners' context, so the destructor has to
// unregister that same pointer. A map change must end the inner loop, which holds a code window in
// locals.
Cpu::Cpu(Bus& bus, Engine engine) : bus_(bus), engine_(engine) {
  bus_.set_map_listener([](void* cpu) { static_cast<Cpu*>(cpu)->attention(); }, this);
  bus_.set_code_listener(
      [](void* cpu, bool flash, uint32_t offset, uint32_t size) {
        static_cast<Cpu*>(cpu)->code_written(flash, offset, size);
      },
      this);
  reset();
}

Cpu::~Cpu() { bus_.remove_listeners(this); }

// Clears the processor state and the counters but leaves the interrupt lines, breakpoints, probes
// and hooks as they were set. A line still asserted is therefore taken once code clears its mask
// bit.
void Cpu::reset() {
  state_ = CpuState{};
  state_.cpsr = kPsrI | kPsrF | mode_bits(Mode::kSupervisor);
  cycles_ = 0;
  instructions_ = 0;
  current_pc_ = 0;
  next_pc_ = 0;
  stopping_ = false;
  pass_pc_ = kNoPass;
  attention();
}

namespace {

// IRQ or FIQ between instructions; FIQ first. The fetch in progress at the
// interrupted address is discarded, then the vector is fetched.
void take_interrupt(Cpu& c, CpuState& st, uint32_t pending) {
  const bool fiq = pending & kPsrF;
  const uint32_t a = st.r[15];
  // LR becomes a + 4 in both states, as SUBS PC, LR, #4 expects: interrupted before 0x8000, LR is
  // 0x8004 and the handler returns to 0x8000.
  const uint32_t cost = Exec::fetch_cost(c, a, (st.cpsr & kPsrT) && (a & 2)) +
                        Exec::enter_exception(c, fiq ? Exception::kFiq : Exception::kIrq, a + 4, a, 0);
  Exec::entry_cycles(c, cost);
}

}  // namespace

void Exec::prefetch_abort(Cpu& c, uint32_t a, bool thumb_state) {
  c.bus().fetch_abort(a, thumb_state ? AccessSize::kHalfword : AccessSize::kWord);
  entry_cycles(c, 1 + enter_exception(c, Exception::kPrefetchAbort, a + 4, a, a));
}

uint32_t Cpu::slot_at(uint32_t pc) const {
  const Bus::CodeWindow w = bus_.code_window(pc);
  return w.base != nullptr ? memory_slot(!w.flash, pc & w.mask) : profile_last_slot_;
}

void Cpu::entry_cycles(uint64_t n) {
  cycles_ += n;
  // R15 already holds the vector, stored by enter_exception(), so the entry is charged there and
  // not to the interrupted instruction.
  if (profile_costs_ != nullptr) charge(slot_at(state_.r[15]), n);
  exception_entered_ = false;
}

void Cpu::profile_step(uint32_t pc, uint32_t next, uint32_t step, uint64_t n, uint32_t slot) {
  // An instruction that ended in an exception has its cycles charged to the vector, and the PC
  // change is not reported as a jump. Otherwise a jump is a next PC other than the following one:
  // from 0x100 with step 4, 0x104 is none and 0x120 is one.
  if (exception_entered_) {
    exception_entered_ = false;
    charge(slot_at(next), n);  // the vector's
    return;
  }
  charge(slot, n);
  if (next != pc + step) jumped(pc, next);
}

void Cpu::report_jump() {
  jump_pending_ = false;
  if (jump_hook_ != nullptr) jump_hook_(jump_context_, *this, jump_from_, jump_to_);
}

void Cpu::set_execution_counts(uint32_t* counts, uint32_t* conditions) {
  sync_execution_counts();  // into the arrays counted so far
  conditions = counts != nullptr ? conditions : nullptr;
  // Records note themselves as conditional, and translations note runs and
  // failed conditions, only if made while these are counted.
  if ((conditions != nullptr) != (condition_counts_ != nullptr) ||
      (counts != nullptr) != (execution_counts_ != nullptr))
    drop_decoded();
  execution_counts_ = counts;
  condition_counts_ = conditions;
  // The marks are allocated on first use, zeroed, and then kept. Each sync zeroes them again, so
  // turning the counts off and on finds no old marks.
  if (counts != nullptr && !run_marks_store_) run_marks_store_ = std::make_unique<int64_t[]>(kAllRecords);
  run_marks_ = counts != nullptr ? run_marks_store_.get() : nullptr;
  if (conditions != nullptr && !fail_marks_store_) {
    fail_marks_store_ = std::make_unique<uint64_t[]>(kAllRecords);
    conditional_store_ = std::make_unique<uint8_t[]>(kAllRecords);
  }
  fail_marks_ = conditions != nullptr ? fail_marks_store_.get() : nullptr;
  attention();
}

// mark_run() adds 1 at a run's first record and takes 1 off just past its last, so a record's
// executions are the running sum of the marks up to it. A run over records 3 to 5 leaves +1 at 3
// and -1 at 6: the sum is 1 for 3, 4 and 5, and 0 from 6 on.
void Cpu::sync_execution_counts() {
  if (run_marks_ == nullptr) return;
  for (unsigned memory = 0; memory < 2; ++memory) {
    for (unsigned state = 0; state < 2; ++state) {
      const bool sram = memory == 1, thumb = state == 1;
      const uint32_t at = records_at(sram, thumb);
      int64_t* marks = run_marks_ + at;
      const uint32_t step = thumb ? 2 : 4;
      const uint32_t records = (sram ? kSramSize : kFlashSize) / step;
      int64_t runs = 0;
      // The bound is inclusive because a run reaching the memory's last cell has its end mark on
      // the extra record after it. That mark must be cleared too, though it has no cell to count
      // for.
      for (uint32_t k = 0; k <= records; ++k) {
        runs += marks[k];
        marks[k] = 0;
        const uint64_t fails = fail_marks_ != nullptr ? std::exchange(fail_marks_[at + k], 0) : 0;
        if (runs <= 0 || k == records) continue;
        const uint32_t slot = memory_slot(sram, k * step);
        uint32_t& n = execution_counts_[slot];
        const uint64_t sum = uint64_t{n} + static_cast<uint64_t>(runs);
        n = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
        // A conditional record run in chains: its outcomes, as
        // count_outcome() keeps them (1 + the failures).
        if (fail_marks_ != nullptr && conditional_store_[at + k] != 0) {
          // With c at 0 and 3 failures the new value is 1 + 3 = 4; 2 more failures later make it
          // 6. A record that ran without failing becomes 1, which tells it from one that never
          // ran.
          uint32_t& c = condition_counts_[slot];
          const uint64_t failed = uint64_t{c == 0 ? 1u : c} + fails;
          c = failed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(failed);
        }
      }
    }
  }
}

void Cpu::count_condition(bool sram, uint32_t offset, uint32_t instr, bool thumb, uint32_t cpsr) {
  uint32_t cond;
  if (thumb) {
    if ((instr & 0xF000) != 0xD000) return;  // only B<cond> is conditional
    cond = (instr >> 8) & 0xF;
    if (cond >= 0xE) return;  // undefined, SWI
  } else {
    cond = instr >> 28;
    if (cond == 0xE) return;
  }
  count_outcome(sram, offset, condition_passes(cond, cpsr));
}

void Cpu::set_cycle_profile(uint64_t* costs, JumpHook hook, void* context, QuickJumpHook quick) {
  profile_costs_ = costs;
  jump_hook_ = hook;
  quick_jump_hook_ = hook != nullptr ? quick : nullptr;
  jump_context_ = context;
  jump_filter_ = nullptr;
  exception_entered_ = false;
  jump_pending_ = false;
  profile_last_slot_ = costs != nullptr ? slot_at(state_.r[15] & ~1u) : 0;
  drop_decoded();  // the block engine's records take the profile's links
  attention();
}

// The outer loop: everything that is not the next instruction of the same
// state. The inner loop (run_state) runs until cycles_ reaches stop_at_,
// which attention() drops to 0.
StopReason Cpu::run(uint64_t cycle_limit) {
  // Kept in a member so that request_exit() can zero it from inside a hook or handler, which ends
  // this loop as well as the inner one.
  limit_ = cycle_limit;
  stopping_ = false;
  stop_ = StopReason::kCycleLimit;
  while (!stopping_ && cycles_ < limit_) {
    if (mask_pending_) [[unlikely]] {
      mask_pending_ = false;
      if (mask_hook_ != nullptr) mask_hook_(mask_context_, *this);
      // Without this, an interrupt already pending would still be entered after the hook asked to
      // stop.
      if (stopping_) break;
    }
    // Undoes an earlier attention(), which left stop_at_ at 0; otherwise run_state() would return
    // before running anything.
    stop_at_ = limit_;
    const uint32_t pending = lines_ & ~state_.cpsr & (kPsrI | kPsrF);
    if (pending != 0) {
      take_interrupt(*this, state_, pending);
      // pass_pc_ exempts one address from its breakpoint for one instruction. Taking the interrupt
      // uses that up, so the return to the address stops there.
      pass_pc_ = kNoPass;
    } else if (observed()) {
      if (state_.cpsr & kPsrT) {
        run_state<true, true>();
      } else {
        run_state<false, true>();
      }
    } else {
      if (engine_ != Engine::kInterpreter) {
        run_blocks();
      } else if (state_.cpsr & kPsrT) {
        run_state<true, false>();
      } else {
        run_state<false, false>();
      }
      pass_pc_ = kNoPass;
    }
  }
  return stopping_ ? stop_ : StopReason::kCycleLimit;
}

// The limit is one cycle away and a fetch costs at least one, so from cycle 100 the first
// instruction or exception entry reaches 101 and ends the run.
StopReason Cpu::step() { return run(cycles_ + 1); }

void Cpu::request_exit(StopReason reason) {
  // The first reason given stays. An instruction already in its handler still finishes and is
  // charged. run() clears the flag, so a request made between runs does not affect the next one.
  if (!stopping_) stop_ = reason;
  stopping_ = true;
  limit_ = 0;
  attention();
}

void Cpu::set_irq_line(bool asserted) {
  lines_ = asserted ? (lines_ | kPsrI) : (lines_ & ~kPsrI);
  // Only an assertion can make an interrupt pending; after a release the outer loop reads the
  // lines afresh before it takes anything.
  if (asserted) attention();
}

void Cpu::set_fiq_line(bool asserted) {
  lines_ = asserted ? (lines_ | kPsrF) : (lines_ & ~kPsrF);
  if (asserted) attention();
}

// ------------------------------------------------------------- breakpoints

bool Cpu::add_breakpoint(uint32_t addr) {
  addr &= ~1u;
  // A duplicate reports success even when the table is full. A second entry would survive
  // remove_breakpoint(), which deletes one match.
  if (has_breakpoint(addr)) return true;
  if (breakpoint_count_ == kMaxBreakpoints) return false;
  breakpoints_[breakpoint_count_++] = addr;
  breakpoint_filter_ |= breakpoint_bit(addr);
  // Breakpoint cells are decoded as marked records, so records made earlier must go, or the block
  // engine would run past the new address. Probes need the same.
  drop_decoded();
  attention();  // the inner loop in use does not look at breakpoints
  return true;
}

bool Cpu::remove_breakpoint(uint32_t addr) {
  addr &= ~1u;
  unsigned i = 0;
  while (i < breakpoint_count_ && breakpoints_[i] != addr) ++i;
  if (i == breakpoint_count_) return false;
  breakpoints_[i] = breakpoints_[--breakpoint_count_];
  // Addresses can share a filter bit, so clearing just the removed one's bit could hide another
  // breakpoint. The filter is rebuilt from the entries left.
  breakpoint_filter_ = 0;
  for (unsigned k = 0; k < breakpoint_count_; ++k) breakpoint_filter_ |= breakpoint_bit(breakpoints_[k]);
  drop_decoded();
  attention();
  return true;
}

void Cpu::clear_breakpoints() {
  if (breakpoint_count_ != 0) drop_decoded();
  breakpoint_count_ = 0;
  breakpoint_filter_ = 0;
  attention();
}

bool Cpu::has_breakpoint(uint32_t addr) const {
  addr &= ~1u;
  if ((breakpoint_filter_ & breakpoint_bit(addr)) == 0) return false;
  for (unsigned i = 0; i < breakpoint_count_; ++i)
    if (breakpoints_[i] == addr) return true;
  return false;
}

bool Cpu::add_probe(uint32_t addr) {
  addr &= ~1u;
  if (has_probe(addr)) return true;
  if (probe_count_ == kMaxProbes) return false;
  probes_[probe_count_++] = addr;
  drop_decoded();
  attention();
  return true;
}

bool Cpu::remove_probe(uint32_t addr) {
  addr &= ~1u;
  unsigned i = 0;
  while (i < probe_count_ && probes_[i] != addr) ++i;
  if (i == probe_count_) return false;
  probes_[i] = probes_[--probe_count_];
  drop_decoded();
  attention();
  return true;
}

void Cpu::clear_probes() {
  if (probe_count_ != 0) drop_decoded();
  probe_count_ = 0;
  attention();
}

bool Cpu::has_probe(uint32_t addr) const {
  addr &= ~1u;
  for (unsigned i = 0; i < probe_count_; ++i)
    if (probes_[i] == addr) return true;
  return false;
}

void Cpu::stop_at_breakpoint(uint32_t pc) {
  // R15 is set first so that the hook sees the address of the instruction not yet run. The exit is
  // requested before the hook too, so a request_exit() inside it cannot replace the breakpoint
  // reason.
  state_.r[15] = pc;
  request_exit(StopReason::kBreakpoint);
  if (breakpoint_hook_ != nullptr) breakpoint_hook_(breakpoint_context_, *this, pc);
}

// In the observed loop, before the instruction at pc: breakpoints (the
// filter bit first, the set only when it is set), probes, the instruction
// hook. R15 is pc while hooks run.
inline bool Cpu::observe_before(uint32_t pc) {
  if (breakpoint_count_ != 0 && (breakpoint_filter_ & breakpoint_bit(pc)) != 0 && pc != pass_pc_ &&
      has_breakpoint(pc)) [[unlikely]] {
    stop_at_breakpoint(pc);
    return false;
  }
  pass_pc_ = kNoPass;
  if (probe_count_ != 0 && probe_hook_ != nullptr && has_probe(pc)) probe_hook_(probe_context_, *this, pc);
  if (instruction_hook_ != nullptr) instruction_hook_(instruction_context_, *this, pc);
  if (execution_counts_ != nullptr) {
    const Bus::CodeWindow w = bus_.code_window(pc);
    if (w.base != nullptr) count_execution(!w.flash, pc & w.mask);
  }
  if (profile_costs_ != nullptr) {
    if (jump_pending_) report_jump();
    profile_start_ = cycles_;
    exception_entered_ = false;
  }
  // A hook above may have asked to stop; false then keeps run_state() from executing the
  // instruction at pc.
  return !stopping_;
}

inline void Cpu::observe_after(uint32_t step) {
  if (profile_costs_ != nullptr) profile_step(current_pc_, next_pc_, step, cycles_ - profile_start_, slot_at(current_pc_));
  // The hook fires after each observed instruction that ends with SP below the floor, not just the
  // one that crossed it. SP equal to the floor is not reported.
  if (stack_floor_hook_ != nullptr && state_.r[13] < stack_floor_) [[unlikely]] {
    stack_floor_hook_(stack_floor_context_, *this, state_.r[13]);
  } else if (engine_ != Engine::kInterpreter && instruction_hook_ == nullptr) [[unlikely]] {
    attention();  // here only while SP was below the floor: back to the block engine
  }
}

// The hot loop: fetch through the cached code window, check the condition,
// one indirect call, add the cycles. Interrupts, state changes and map
// changes come through attention(), which ends it. The observed variant
// looks at breakpoints, probes and the instruction hook before each
// instruction and at the stack floor after it.
template <bool Thumb, bool Observed>
void Cpu::run_state() {
  CpuState& st = state_;
  Bus::CodeWindow win{};
  uint32_t win_id = ~0u;
  uint32_t odd_cost = 0;  // Thumb: a fetch served by the flash prefetch buffer
  while (cycles_ < stop_at_) {
    const uint32_t pc = st.r[15] & (Thumb ? ~1u : ~3u);
    if constexpr (Observed) {
      st.r[15] = pc;
      if (!observe_before(pc)) [[unlikely]] return;
    }
    // The window is reused within one 1 MB region: 0x00200010 and 0x002F0000 both give 2. A remap
    // cannot leave it stale, because the map listener calls attention(), which ends this loop
    // before the next fetch.
    if ((pc >> 20) != win_id) [[unlikely]] {
      win = bus_.code_window(pc);
      if (win.base == nullptr) {
        Exec::prefetch_abort(*this, pc, Thumb);
        return;
      }
      win_id = pc >> 20;
      odd_cost = win.flash ? 1 : win.fetch_cost;
    }
    current_pc_ = pc;
    uint32_t cost;
    if constexpr (Thumb) {
      uint16_t instr;
      std::memcpy(&instr, win.base + (pc & win.mask), 2);
      // Set before the handler runs, so that a handler writing the PC just overwrites it. R15
      // holds the operand value meanwhile and takes next_pc_ at the end.
      next_pc_ = pc + 2;
      st.r[15] = pc + 4;
      cost = (pc & 2) ? odd_cost : win.fetch_cost;
      if (Observed && condition_counts_ != nullptr) count_condition(!win.flash, pc & win.mask, instr, true, st.cpsr);
      cost += kThumbTable[thumb_index(instr)](*this, instr);
    } else {
      uint32_t instr;
      std::memcpy(&instr, win.base + (pc & win.mask), 4);
      next_pc_ = pc + 4;
      st.r[15] = pc + 8;
      cost = win.fetch_cost;
      // Counted before the handler runs, as it may change the flags the condition is tested
      // against.
      if (Observed && condition_counts_ != nullptr) count_condition(!win.flash, pc & win.mask, instr, false, st.cpsr);
      // AL skips the flag lookup. A failed condition costs the fetch alone and still counts as an
      // instruction.
      if ((instr >> 28) == 0xE || condition_passes(instr >> 28, st.cpsr)) {
        cost += kArmTable[arm_index(instr)](*this, instr);
      }
    }
    st.r[15] = next_pc_;
    cycles_ += cost;
    ++instructions_;
    if constexpr (Observed) observe_after(Thumb ? 2 : 4);
  }
}

template void Cpu::run_state<false, false>();
template void Cpu::run_state<true, false>();
template void Cpu::run_state<false, true>();
template void Cpu::run_state<true, true>();

// ----------------------------------------------------------- state access

uint32_t Cpu::reg(Mode mode, unsigned n) const {
  n &= 15;
  const unsigned want = bank_of(mode_bits(mode)), cur = bank_of(state_.cpsr & kPsrModeMask);
  // R0 to R7 and R15 are not banked. For an unknown mode the live register is read, whereas
  // set_reg() ignores the write.
  if (want == kNoBank || n < 8 || n == 15) return state_.r[n];
  if (n < 13) {
    // R8 to R12 exist twice, for FIQ and for the other modes. From IRQ mode, Supervisor's R9 is
    // the live R9; from FIQ mode it is r8_r12_usr[1].
    if ((want == kFiqBank) == (cur == kFiqBank)) return state_.r[n];
    return want == kFiqBank ? state_.r8_r12_fiq[n - 8] : state_.r8_r12_usr[n - 8];
  }
  if (want == cur) return state_.r[n];
  return n == 13 ? state_.r13_bank[want] : state_.r14_bank[want];
}

void Cpu::set_reg(Mode mode, unsigned n, uint32_t value) {
  n &= 15;
  const unsigned want = bank_of(mode_bits(mode)), cur = bank_of(state_.cpsr & kPsrModeMask);
  if (want == kNoBank) return;
  if (n < 8 || n == 15) {
    state_.r[n] = value;
  } else if (n < 13) {
    if ((want == kFiqBank) == (cur == kFiqBank)) {
      state_.r[n] = value;
    } else if (want == kFiqBank) {
      state_.r8_r12_fiq[n - 8] = value;
    } else {
      state_.r8_r12_usr[n - 8] = value;
    }
  } else if (want == cur) {
    state_.r[n] = value;
  } else if (n == 13) {
    state_.r13_bank[want] = value;
  } else {
    state_.r14_bank[want] = value;
  }
}

bool Cpu::set_cpsr(uint32_t value) {
  if (!is_valid_mode(value & kPsrModeMask)) return false;
  const uint32_t old = state_.cpsr;
  // switch_mode() reads the old mode from the CPSR, so it must run before the assignment. A bad
  // mode is refused above without stopping the run, unlike in Exec::write_cpsr().
  Exec::switch_mode(state_, value & kPsrModeMask);
  state_.cpsr = value;
  attention();
  mask_written(old);
  Exec::mode_changed(*this, old);
  return true;
}

uint32_t Cpu::spsr(Mode mode) const {
  const unsigned want = bank_of(mode_bits(mode));
  // Bank 0 is User and System, which have no SPSR: reads give 0 and set_spsr() drops the write.
  if (want == kNoBank || want == 0) return 0;
  return want == bank_of(state_.cpsr & kPsrModeMask) ? state_.spsr : state_.spsr_bank[want];
}

void Cpu::set_spsr(Mode mode, uint32_t value) {
  const unsigned want = bank_of(mode_bits(mode));
  if (want == kNoBank || want == 0) return;
  if (want == bank_of(state_.cpsr & kPsrModeMask)) {
    state_.spsr = value;
  } else {
    state_.spsr_bank[want] = value;
  }
}

// -------------------------------------------------------------------- Exec

void Exec::switch_mode(CpuState& st, uint32_t to_mode) {
  // to_mode must be a valid mode, since kNoBank would index past the bank arrays. The callers here
  // check it first or pass an exception's fixed mode.
  const unsigned from = bank_of(st.cpsr & kPsrModeMask), to = bank_of(to_mode);
  if (from == to) return;
  st.r13_bank[from] = st.r[13];
  st.r14_bank[from] = st.r[14];
  st.spsr_bank[from] = st.spsr;
  // Only a move into or out of FIQ touches R8 to R12. Supervisor to FIQ saves R13 in r13_bank[3],
  // parks R8 to R12 in r8_r12_usr and loads the FIQ set; the banks differ here, so just one of the
  // two blocks can run.
  if (from == kFiqBank) {
    std::memcpy(st.r8_r12_fiq, &st.r[8], sizeof st.r8_r12_fiq);
    std::memcpy(&st.r[8], st.r8_r12_usr, sizeof st.r8_r12_usr);
  }
  if (to == kFiqBank) {
    std::memcpy(st.r8_r12_usr, &st.r[8], sizeof st.r8_r12_usr);
    std::memcpy(&st.r[8], st.r8_r12_fiq, sizeof st.r8_r12_fiq);
  }
  st.r[13] = st.r13_bank[to];
  st.r[14] = st.r14_bank[to];
  st.spsr = st.spsr_bank[to];
}

bool Exec::write_cpsr(Cpu& c, uint32_t value) {
  if (!is_valid_mode(value & kPsrModeMask)) {
    // The run loop copies next_pc_ to R15 after the handler, so this leaves the PC on the
    // instruction that wrote the bad mode.
    c.next_pc_ = c.current_pc_;
    c.request_exit(StopReason::kInvalidMode);
    return false;
  }
  const uint32_t old = c.state_.cpsr;
  switch_mode(c.state_, value & kPsrModeMask);
  c.state_.cpsr = value;
  cpsr_written(c, old);
  mode_changed(c, old);
  return true;
}

bool Exec::restore_cpsr(Cpu& c) {
  if (!has_spsr(c)) {
    unpredictable(c, Unpredictable::kSpsrInUserMode);
    return true;
  }
  return write_cpsr(c, c.state_.spsr);
}

uint32_t Exec::enter_exception(Cpu& c, Exception e, uint32_t return_address, uint32_t instruction,
                               uint32_t fault_address) {
  // A jump whose target the exception comes before: reported first, with
  // the registers of the code that jumped.
  if (c.jump_pending_) c.report_jump();
  CpuState& st = c.state_;
  const uint32_t old = st.cpsr;
  const uint32_t mode = exception_mode(e);
  // Must come before the SPSR and LR writes: made earlier, they would land in the old mode's
  // registers and be swapped out here.
  switch_mode(st, mode);
  st.spsr = old;
  st.r[14] = return_address;
  uint32_t cpsr = (old & ~(kPsrModeMask | kPsrT)) | mode | kPsrI;
  if (e == Exception::kFiq || e == Exception::kReset) cpsr |= kPsrF;
  st.cpsr = cpsr;
  // The enumerator's value is the vector's number: 6 gives 0x18. Reordering the enumeration would
  // move the vectors.
  const uint32_t vector = 4 * static_cast<uint32_t>(e);
  // Both stores are needed. After a handler the run loop copies next_pc_ into R15, while
  // interrupts and prefetch aborts are entered outside an instruction and rely on R15 directly.
  c.next_pc_ = vector;
  st.r[15] = vector;
  c.exception_entered_ = true;
  cpsr_written(c, old);
  if (c.exception_hook_ != nullptr) {
    const ExceptionEvent event{e, static_cast<Mode>(old & kPsrModeMask), (old & kPsrT) != 0, instruction,
                               return_address, fault_address};
    c.exception_hook_(c.exception_context_, c, event);
  }
  mode_changed(c, old);
  return refill_cost(c, vector, false);
}

uint32_t Exec::undefined(Cpu& c) {
  const uint32_t a = c.current_pc_;
  return 1 + enter_exception(c, Exception::kUndefined, a + (thumb(c) ? 2 : 4), a, 0);
}

uint32_t Exec::data_abort(Cpu& c, uint32_t address) {
  const uint32_t a = c.current_pc_;
  // LR is a + 8 in both states, so SUBS PC, LR, #8 runs the aborted instruction again.
  return enter_exception(c, Exception::kDataAbort, a + 8, a, address);
}

uint32_t Exec::swi(Cpu& c, uint32_t comment) {
  const bool t = thumb(c);
  if (c.swi_hook_ != nullptr) {
    const uint32_t operand_pc = c.state_.r[15];
    // The hook sees R15 as the address to continue at. If it returns true, no exception is entered
    // and no cycles beyond the fetch are charged; if not, the operand value is put back and the
    // SWI is taken normally.
    c.state_.r[15] = c.next_pc_;
    if (c.swi_hook_(c.swi_context_, c, comment, t)) {
      c.next_pc_ = c.state_.r[15];  // the hook may have moved the PC
      return 0;
    }
    c.state_.r[15] = operand_pc;
  }
  const uint32_t a = c.current_pc_;
  return enter_exception(c, Exception::kSwi, a + (t ? 2 : 4), a, 0);
}

void Exec::self_branch(Cpu& c, uint32_t refill) {
  const uint32_t pc = c.current_pc_;
  if (c.self_branch_hook_ != nullptr) {
    const uint32_t operand_pc = c.state_.r[15];
    c.state_.r[15] = pc;
    const bool stop = c.self_branch_hook_(c.self_branch_context_, c, pc);
    c.state_.r[15] = operand_pc;
    if (stop) {
      c.request_exit(StopReason::kSelfBranch);
      return;
    }
  }
  // Nothing but an interrupt can leave the loop, and interrupts are sampled
  // at the cycle limit at the latest: run the whole turns that fit before it
  // (unless each turn must stop at a breakpoint on the branch).
  if (c.stop_at_ != c.limit_ || (c.lines_ & ~c.state_.cpsr & (kPsrI | kPsrF))) return;
  if (c.breakpoint_count_ != 0 && c.has_breakpoint(pc)) return;
  const bool t = thumb(c);
  const uint64_t turn = fetch_cost(c, pc, t && (pc & 2)) + refill;
  const uint64_t after = c.cycles_ + turn;
  if (c.limit_ <= after) return;
  // The turn in progress is left for the run loop to charge, hence after. With cycles_ 100, turn 3
  // and limit 1000, after is 103 and turns is 897 / 3 = 299; cycles_ becomes 997 and the loop's
  // own 3 make 1000. Rounding down leaves a remainder to an ordinary turn, and a turn costs at
  // least one cycle, so the divisor is not 0.
  const uint64_t turns = (c.limit_ - after) / turn;
  c.cycles_ += turns * turn;
  c.instructions_ += turns;
}

void Exec::unpredictable(Cpu& c, Unpredictable what) {
  if (c.unpredictable_hook_ == nullptr) return;
  const uint32_t operand_pc = c.state_.r[15];
  // Lent to the hook as the next instruction's address, then put back, because the calling handler
  // may still read R15 as an operand.
  c.state_.r[15] = c.next_pc_;
  c.unpredictable_hook_(c.unpredictable_context_, c, what, c.current_pc_);
  c.state_.r[15] = operand_pc;
}

}  // namespace sam7sim
