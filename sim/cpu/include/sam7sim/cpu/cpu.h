// The ARM7TDMI core (ARMv4T): ARM and Thumb interpreters, the seven modes
// with their banked registers, the exceptions and cycle counting.
//
// Time is Cpu::cycles(), the count of MCK cycles since reset: every
// instruction adds its S, N and I cycles, each bus cycle with the wait states
// of the memory it hits (see bus.h). The prefetch an instruction makes is
// charged at the memory it sits in; a write to the PC adds the fetch of the
// target and the refill. In Thumb state a flash fetch of the second halfword
// of a word fetched just before costs 1 (the flash prefetch buffer).
//
// R15 between instructions is the address of the next instruction to
// execute; hooks see it that way too.
//
// Choices where the architecture leaves room (each unpredictable case met is
// also reported through the unpredictable hook):
//  - Undefined-instruction trap: the undefined space, every coprocessor
//    instruction (there is no coprocessor; the CP14 debug channel is not
//    modelled), and the later architectures' encodings (BLX, CLZ, BKPT,
//    LDRD/STRD, the saturating and DSP forms, Thumb BKPT and BLX). Condition
//    NV never executes.
//  - Only BX changes state; loads into the PC clear bits 1..0 (ARM) or bit 0
//    (Thumb). MSR never changes T. Unaligned word loads rotate; an odd LDRH
//    rotates the aligned halfword, an odd LDRSH gives the addressed byte.
//  - Aborts follow the base-updated model; an aborted LDM keeps the
//    registers loaded before the abort, never loads the PC, and restores the
//    base (to its written-back value if writeback was asked).
//  - The T forms (LDRT, STRT, ...) are the plain ones: the chip has no memory
//    protection.
//  - An unimplemented mode in a CPSR write stops the run (kInvalidMode) with
//    nothing changed and R15 at that instruction.
//  - MUL/MLA leave C and V alone; the long forms too.
//  - PSR bits 27..8 do not exist: they read 0 and MSR drops writes to them.
//
// The Cpu registers itself as the bus's map listener, so a remap or a new
// FWS takes effect at the next fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sam7sim/cpu/bus.h>

namespace sam7sim {

enum class Mode : uint8_t {
  kUser = 0x10,
  kFiq = 0x11,
  kIrq = 0x12,
  kSupervisor = 0x13,
  kAbort = 0x17,
  kUndefined = 0x1B,
  kSystem = 0x1F,
};

// True for the seven M[4:0] values the core implements.
bool is_valid_mode(uint32_t mode_bits);
const char* mode_name(Mode mode);  // "usr", "fiq", "irq", "svc", "abt", "und", "sys"

// CPSR/SPSR bits.
inline constexpr uint32_t kPsrN = 1u << 31;
inline constexpr uint32_t kPsrZ = 1u << 30;
inline constexpr uint32_t kPsrC = 1u << 29;
inline constexpr uint32_t kPsrV = 1u << 28;
inline constexpr uint32_t kPsrI = 1u << 7;
inline constexpr uint32_t kPsrF = 1u << 6;
inline constexpr uint32_t kPsrT = 1u << 5;
inline constexpr uint32_t kPsrModeMask = 0x1F;

// The exceptions, numbered by their vector (vector address = 4 * value).
enum class Exception : uint8_t {
  kReset = 0,
  kUndefined = 1,
  kSwi = 2,
  kPrefetchAbort = 3,
  kDataAbort = 4,
  kIrq = 6,
  kFiq = 7,
};
const char* exception_name(Exception e);  // "reset", "undefined instruction", ...

// Why run() returned.
enum class StopReason : uint8_t {
  kCycleLimit,     // cycles() reached the limit
  kExitRequested,  // request_exit() was called (by a peripheral or a hook)
  kSelfBranch,     // a branch to itself, and the self-branch hook said stop
  kInvalidMode,    // a CPSR write would have set an unimplemented mode; not done
  kBreakpoint,     // the next instruction is at an execution breakpoint; not executed
  kWatchpoint,     // a memory watch's hook asked to stop, after the access's instruction
};
const char* stop_reason_name(StopReason reason);

// How run() executes instructions. Both give the same results, cycle for
// cycle: the interpreter fetches and decodes every instruction as it comes;
// the block engine decodes each instruction once into a record (kept per
// memory cell of the flash and the SRAM, dropped when the cell is written)
// and runs straight runs of records as chains, one jump per instruction,
// with the cycles and instructions charged per chain. The interpreter serves as the reference the block engine
// is tested against, and runs while the instruction hook is set (and, with
// the block engine, while SP is below the stack floor; see the hooks).
// kTranslate is the block engine with chains that run often translated to
// host code (on x86-64 hosts; elsewhere it is the block engine), the same
// results again.
enum class Engine : uint8_t { kInterpreter, kBlocks, kTranslate };
const char* engine_name(Engine engine);  // "interpreter", "blocks", "translate"
// The engine a new Cpu uses: kTranslate, or what the environment variable
// SAM7SIM_ENGINE names ("interpreter", "blocks" or "translate"; anything
// else throws std::invalid_argument).
Engine default_engine();

// Behaviour the architecture leaves unpredictable, which the core meets with
// a documented choice and reports through the unpredictable hook.
enum class Unpredictable : uint8_t {
  kMsrThumbBit,        // MSR tried to change T: ignored, T is kept
  kSpsrInUserMode,     // SPSR access (MRS/MSR, exception return) in User or System mode:
                       // MRS reads the CPSR, writes are ignored, returns keep the CPSR
  kUserBankWriteback,  // LDM/STM ^ of the User bank with writeback: the base is written back
  kEmptyRegisterList,  // LDM/STM with no register: R15 is transferred, the base moves by 0x40
  kRegisterOverlap,    // MUL/MLA Rd = Rm, long multiply or SWP register overlap, R15 operands
};
const char* unpredictable_name(Unpredictable what);

// The exception entry just made, as the exception hook receives it.
struct ExceptionEvent {
  Exception kind;
  Mode from_mode;             // the mode the core was in
  bool from_thumb;            // the state the core was in
  uint32_t instruction;       // address of the instruction the exception belongs to (the
                              // undefined one, the SWI, the aborted one, or for IRQ/FIQ the
                              // one that was about to execute)
  uint32_t return_address;    // what the core put in the new mode's LR
  uint32_t fault_address;     // data abort: the address that aborted; prefetch abort: the
                              // instruction address; otherwise 0
};

struct Op;  // a decoded instruction of the block engine
struct CodeView;  // the code window the block engine runs in
class Translator;  // the block engine's translations to host code

// The register file: the current mode's view plus the banked copies of the
// modes not current. Cpu::switch_mode() swaps banks; nothing searches them.
struct CpuState {
  uint32_t r[16] = {};
  uint32_t cpsr = 0;
  uint32_t spsr = 0;  // the current mode's SPSR (unused in User and System mode)

  // Banks of the modes that are not current. Bank index: 0 User/System,
  // 1 FIQ, 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined.
  uint32_t r8_r12_usr[5] = {};  // valid while in FIQ mode
  uint32_t r8_r12_fiq[5] = {};  // valid while not in FIQ mode
  uint32_t r13_bank[6] = {};
  uint32_t r14_bank[6] = {};
  uint32_t spsr_bank[6] = {};
};

class Cpu {
 public:
  // ------------------------------------------------------------------- hooks
  // All hooks are a plain function and a context pointer; nullptr disables.

  // SWI: called before the SWI exception is taken, with the comment field
  // (24 bits in ARM state, 8 in Thumb state). Return true if the hook handled
  // the call: the core then continues at the next instruction and takes no
  // exception. Return false to take the SWI exception.
  using SwiHook = bool (*)(void* context, Cpu& cpu, uint32_t comment, bool thumb);
  // Exception entry: called after the core has entered the exception (new
  // mode, LR and SPSR set, PC at the vector). May call request_exit().
  using ExceptionHook = void (*)(void* context, Cpu& cpu, const ExceptionEvent& event);
  // Self-branch: a B whose target is itself (and whose condition passed) at
  // address pc. Return true to stop: run() returns kSelfBranch with R15 at
  // that branch. Returning false lets it spin; while it spins and no enabled
  // interrupt is pending, the core skips ahead to the cycle limit in whole
  // turns of the loop (the result is the same as executing them).
  using SelfBranchHook = bool (*)(void* context, Cpu& cpu, uint32_t pc);
  // Unpredictable behaviour met at the instruction at pc (see Unpredictable).
  using UnpredictableHook = void (*)(void* context, Cpu& cpu, Unpredictable what, uint32_t pc);
  // Breakpoint: the next instruction, at pc, is at an execution breakpoint.
  // run() returns kBreakpoint after the hook, with R15 at pc. A machine
  // around the core uses it to end its own run (Machine::request_stop()).
  using BreakpointHook = void (*)(void* context, Cpu& cpu, uint32_t pc);

  // Observation hooks for tools (debugger, stack watch, timeline, profile,
  // coverage). Each costs nothing while unset: run() then uses the plain
  // loop. With the interpreter, while any of them is set (or a breakpoint),
  // run() uses its loop that looks at them before and after every
  // instruction. The block engine serves breakpoints and probes at the
  // decoded instructions whose memory cells their addresses reach, and the
  // stack floor after the instructions that may change SP or the mode; it
  // hands over to the interpreter's observed loop while the instruction
  // hook is set, and while SP stays below the floor after the stack floor
  // hook (that loop calls it after every instruction, as the interpreter
  // does, and hands back once SP is at or above the floor).
  //
  // Hooks must not change the registers or the PC. A hook that stops the run
  // before an instruction (request_exit) leaves it unexecuted; the hooks see
  // it again when the run resumes.
  //
  // Instruction: called before every instruction executes (after pending
  // interrupts were taken and breakpoints checked), with R15 = pc, the
  // instruction's address, and cycles() as it was before the instruction.
  using InstructionHook = void (*)(void* context, Cpu& cpu, uint32_t pc);
  // Probe: called before the instruction at a probe address executes, like
  // the instruction hook but only there; the run goes on unless the hook
  // calls request_exit().
  using ProbeHook = void (*)(void* context, Cpu& cpu, uint32_t pc);
  // Stack floor: called after an instruction that left the current mode's
  // SP (R13) below the floor set with set_stack_floor(), with that SP. The
  // hook usually moves the floor (a low-water mark) or stops the run.
  using StackFloorHook = void (*)(void* context, Cpu& cpu, uint32_t sp);
  // Mode change: called after every change of the CPSR's mode bits, by an
  // exception entry (after the exception hook), an exception return, MSR or
  // set_cpsr(), with the CPSR from before the change.
  using ModeChangeHook = void (*)(void* context, Cpu& cpu, uint32_t old_cpsr);

  explicit Cpu(Bus& bus);
  Cpu(Bus& bus, Engine engine);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Bus& bus() { return bus_; }

  // The engine run() uses (see Engine); may be changed between runs.
  void set_engine(Engine engine) {
    if (engine != engine_) drop_decoded();  // no translation outlives its engine
    engine_ = engine;
    attention();
  }
  Engine engine() const { return engine_; }
  // The engine kTranslate translates a chain once the loop has entered it
  // `heat` times (at least 1; 16 by default), into a code cache of
  // `cache_bytes` (4 MiB by default; too small for one translation, or not
  // mapped by the host: nothing is translated) that is emptied whole when
  // it is full. Drops the translations made so far.
  void set_translation(unsigned heat, size_t cache_bytes);
  // How many translations were made, and how often the code cache was
  // emptied because it was full.
  uint64_t translations_made() const;
  uint64_t translation_flushes() const;

  // Processor reset: Supervisor mode, I and F set, ARM state, PC 0. Other
  // registers are cleared (the hardware leaves them undefined). The cycle and
  // instruction counters restart at 0; breakpoints stay. The bus is not
  // reset, and the exception hook is not called. May be called from inside run() (a
  // peripheral that resets the chip): execution goes on at address 0.
  void reset();

  // Executes instructions until cycles() >= cycle_limit, until request_exit()
  // is called, or until a stop condition (self-branch hook, invalid mode,
  // breakpoint). Interrupt lines are sampled before every instruction. An
  // instruction is never split: cycles() may pass the limit by the last
  // instruction's cost.
  StopReason run(uint64_t cycle_limit);
  // Executes exactly one instruction (or takes one pending interrupt, or
  // stops at a breakpoint at R15 unless pass_breakpoint() was called).
  StopReason step();
  // Makes run() return after the current instruction with `reason`.
  void request_exit(StopReason reason = StopReason::kExitRequested);

  // nIRQ/nFIQ as levels: true = asserted. The AIC drives them.
  void set_irq_line(bool asserted);
  void set_fiq_line(bool asserted);
  bool irq_line() const { return lines_ & kPsrI; }
  bool fiq_line() const { return lines_ & kPsrF; }

  // -------------------------------------------------------------- breakpoints
  // Execution breakpoints: run() stops before the instruction at one of these
  // addresses executes, whether or not its condition would pass, and returns
  // kBreakpoint with R15 at it. Addresses are of ARM or Thumb instructions
  // (bit 0 is ignored). While none is set the run loop does not look at them;
  // while some are it tests one bit of a filter per instruction.
  static constexpr unsigned kMaxBreakpoints = 16;
  // False if the set is full (an address already set counts as added).
  bool add_breakpoint(uint32_t addr);
  // False if there was no breakpoint at addr.
  bool remove_breakpoint(uint32_t addr);
  void clear_breakpoints();
  bool has_breakpoint(uint32_t addr) const;
  unsigned breakpoint_count() const { return breakpoint_count_; }
  // The next instruction executes even if it is at a breakpoint: how a run
  // resumes from the stop at one. Applies to the instruction at the current
  // R15 only; an interrupt taken first, or any instruction executed, ends it.
  void pass_breakpoint() { pass_pc_ = state_.r[15] & ~1u; }

  // ------------------------------------------------------------------ probes
  // Probe addresses (ARM or Thumb instructions, bit 0 ignored); the probe
  // hook runs before the instruction at one executes. Up to kMaxProbes.
  static constexpr unsigned kMaxProbes = 64;
  bool add_probe(uint32_t addr);  // false if the set is full
  bool remove_probe(uint32_t addr);
  void clear_probes();
  bool has_probe(uint32_t addr) const;
  unsigned probe_count() const { return probe_count_; }

  // The stack floor the stack floor hook watches; 0 (the default) is off.
  void set_stack_floor(uint32_t floor) {
    stack_floor_ = floor;
    attention();
  }
  uint32_t stack_floor() const { return stack_floor_; }

  // ----------------------------------------------------------------- counters
  uint64_t cycles() const { return cycles_; }
  // Adds cycles that pass without instructions (used by tools and tests).
  void add_cycles(uint64_t n) { cycles_ += n; }
  // Instructions executed (an exception entry taken between instructions is
  // not an instruction; each Thumb BL half is one).
  uint64_t instructions() const { return instructions_; }

  // ------------------------------------------------------------ state access
  // Registers of the current mode; R15 is the address of the next instruction.
  uint32_t reg(unsigned n) const { return state_.r[n & 15]; }
  void set_reg(unsigned n, uint32_t value) { state_.r[n & 15] = value; }
  // Registers as a given mode sees them (User and System share a bank).
  uint32_t reg(Mode mode, unsigned n) const;
  void set_reg(Mode mode, unsigned n, uint32_t value);
  uint32_t pc() const { return state_.r[15]; }
  void set_pc(uint32_t addr) { state_.r[15] = addr; }
  // Address of the instruction executing now, or of the last one executed.
  uint32_t current_pc() const { return current_pc_; }

  uint32_t cpsr() const { return state_.cpsr; }
  // Writes the whole CPSR, switching banks if the mode changes. Returns false
  // and changes nothing if the mode bits are not a valid mode.
  bool set_cpsr(uint32_t value);
  Mode mode() const { return static_cast<Mode>(state_.cpsr & kPsrModeMask); }
  bool thumb() const { return state_.cpsr & kPsrT; }
  // SPSR of an exception mode; User and System have none (spsr() returns 0,
  // set_spsr() does nothing).
  uint32_t spsr(Mode mode) const;
  void set_spsr(Mode mode, uint32_t value);

  // The whole register file, for tools that save and restore it.
  const CpuState& state() const { return state_; }

  void set_swi_hook(SwiHook fn, void* context) {
    swi_hook_ = fn;
    swi_context_ = context;
  }
  void set_exception_hook(ExceptionHook fn, void* context) {
    exception_hook_ = fn;
    exception_context_ = context;
  }
  void set_self_branch_hook(SelfBranchHook fn, void* context) {
    self_branch_hook_ = fn;
    self_branch_context_ = context;
  }
  void set_unpredictable_hook(UnpredictableHook fn, void* context) {
    unpredictable_hook_ = fn;
    unpredictable_context_ = context;
  }
  void set_breakpoint_hook(BreakpointHook fn, void* context) {
    breakpoint_hook_ = fn;
    breakpoint_context_ = context;
  }
  void set_instruction_hook(InstructionHook fn, void* context) {
    instruction_hook_ = fn;
    instruction_context_ = context;
    attention();
  }
  void set_probe_hook(ProbeHook fn, void* context) {
    probe_hook_ = fn;
    probe_context_ = context;
    attention();
  }
  void set_stack_floor_hook(StackFloorHook fn, void* context) {
    stack_floor_hook_ = fn;
    stack_floor_context_ = context;
    attention();
  }
  // Counts every instruction executed (whatever its condition) in counts:
  // an array of (kFlashSize + kSramSize) / 2 counters, one per halfword,
  // the flash's first, then the SRAM's (saturating at UINT32_MAX). nullptr
  // stops counting. Cheaper than an instruction hook: the block engine
  // counts the instructions of each block it runs.
  //
  // conditions (laid out as counts, or nullptr) also gets the outcomes of
  // the conditional instructions (ARM: any condition but AL; Thumb: the
  // conditional branches): 0 for an instruction never executed as one, else
  // 1 + the times its condition failed (saturating). The times it passed are
  // then its count less those. The block engine notes each failure where
  // a condition fails in a chain.
  //
  // The block engine notes where each straight run of instructions it ran
  // began and ended, and adds them up into counts when they are read:
  // sync_execution_counts() brings counts up to date (as does a change of
  // the arrays or nullptr).
  void set_execution_counts(uint32_t* counts, uint32_t* conditions = nullptr);
  void sync_execution_counts();
  // A cycle profile: costs (an array of (kFlashSize + kSramSize) / 2
  // counters, laid out as the execution counts) gets the cycles of every
  // instruction executed, in its slot; the cycles of an instruction that
  // enters an exception, and of an interrupt's entry, go to the slot of the
  // vector; cycles that pass while the processor clock is stopped
  // (idle_cycles) to the last slot charged. The jump hook is called right
  // after an instruction whose next instruction is not the one after it (a
  // taken branch, a write of the PC, a change of state; not an exception's
  // entry), when the next instruction is about to start, or before an
  // exception entered before it (the registers then those of the code that
  // jumped), with the counters and registers as after the jump: from is the
  // instruction's address, to the next one's. A run that ends between the
  // two reports the jump when it goes on. The hook may read the core and
  // stop the run, but changes no register. nullptr costs: no profile.
  // The block engine charges the instructions of each block it runs.
  using JumpHook = void (*)(void* context, Cpu& cpu, uint32_t from, uint32_t to);
  // The hook's quick form, which the translations call first with what
  // the jump is (from, to, LR, the cycles as after it, and where: the
  // slots of the two instructions and whether the target is Thumb code),
  // before they set the counters and registers for the hook: true if it
  // took the jump (the hook is then not called), false if the hook must be
  // called for it (it has then changed nothing). The other engines call
  // the hook only.
  struct QuickJump {
    uint16_t from_slot, to_slot;
    uint32_t thumb;
  };
  using QuickJumpHook = bool (*)(void* context, uint32_t from, uint32_t to, uint32_t lr, uint64_t cycles,
                                 QuickJump where);
  void set_cycle_profile(uint64_t* costs, JumpHook hook, void* context, QuickJumpHook quick = nullptr);
  // Which jumps the hook may be spared, kept up to date by its owner: a
  // jump within a state that leaves LR other than the address after the
  // jumping instruction, whose target's bucket in returns ((to >> 1) & 63)
  // is 0 and whose target's code slot is 0 in starts. The block engine then
  // need not report it (the hook sees such jumps only sometimes); with all
  // set, or no filter, every jump is reported. The filter must outlive the
  // profile or be reset first.
  struct JumpFilter {
    const uint8_t* starts = nullptr;   // per code slot
    const uint32_t* returns = nullptr; // 64 buckets
    bool all = true;
  };
  void set_jump_filter(const JumpFilter* filter) { jump_filter_ = filter; }
  // Cycles that pass with the processor clock stopped: no instruction runs.
  void idle_cycles(uint64_t n) {
    cycles_ += n;
    if (profile_costs_ != nullptr) profile_costs_[profile_last_slot_] += n;
  }
  // Called when the CPSR's I bit has changed (an instruction, an exception
  // entry or return, set_cpsr), once the instruction or the entry is done
  // and before anything else happens: with the counters, the registers and
  // R15 as before the next instruction (or interrupt entry). Tools that
  // follow interrupt masking need no instruction hook. nullptr costs
  // nothing.
  using InterruptMaskHook = void (*)(void* context, Cpu& cpu);
  void set_interrupt_mask_hook(InterruptMaskHook fn, void* context) {
    mask_hook_ = fn;
    mask_context_ = context;
    mask_pending_ = false;
  }
  void set_mode_change_hook(ModeChangeHook fn, void* context) {
    mode_change_hook_ = fn;
    mode_change_context_ = context;
  }

 private:
  friend struct Exec;
  template <bool>
  friend struct ChainOf;
  friend class Translator;

  template <bool Thumb, bool Observed>
  void run_state();
  // The block engine's loop (blocks.cpp), in both states: one state's
  // loop returns true when a branch changed the state and nothing else
  // needs run()'s attention.
  void run_blocks();
  template <bool Thumb>
  bool run_blocks_in(CodeView& view);
  // Memory a decoded record was made from changed (the bus's code listener).
  void code_written(bool flash, uint32_t offset, uint32_t size);
  // Whether run() must use the observed loop. The block engine serves
  // breakpoints, probes and the stack floor itself while SP is at or above
  // the floor.
  bool observed() const {
    if (instruction_hook_ != nullptr) return true;
    if (engine_ == Engine::kInterpreter) {
      return execution_counts_ != nullptr || profile_costs_ != nullptr || breakpoint_count_ != 0 || (probe_count_ != 0 && probe_hook_ != nullptr) ||
             (stack_floor_ != 0 && stack_floor_hook_ != nullptr);
    }
    return stack_floor_hook_ != nullptr && state_.r[13] < stack_floor_;
  }
  // Drops every decoded record (the breakpoints or the probes changed).
  void drop_decoded();
  // Whether a breakpoint's or a probe's address reaches the cell at offset
  // of the flash or the SRAM, through any window that shows it.
  bool marked_cell(bool flash, uint32_t offset) const;
  // Before the instruction at pc, in the observed loop: false if the run
  // stops there (a breakpoint).
  [[gnu::always_inline]] inline bool observe_before(uint32_t pc);
  [[gnu::always_inline]] inline void observe_after(uint32_t step);
  // The block engine, after an instruction that left SP below the floor:
  // stores the loop's counters and PCs as the interpreter has them, and
  // calls the stack floor hook.
  [[gnu::noinline, gnu::cold]] void stack_floor_below(uint64_t cycles, uint64_t count, uint32_t last, uint32_t pc);
  // The filter bit an instruction address falls on.
  static uint64_t breakpoint_bit(uint32_t addr) { return uint64_t{1} << ((addr >> 1) & 63); }
  void stop_at_breakpoint(uint32_t pc);
  // Makes the inner loop hand back to run() after this instruction: an
  // interrupt may be pending, the state or the memory map changed, or the
  // run ends.
  void attention() { stop_at_ = 0; }

  Bus& bus_;
  Engine engine_ = Engine::kTranslate;
  // Decoded records (blocks.cpp), made ready on first use: [memory][state],
  // memory 0 the flash, 1 the SRAM; state 0 ARM (a record per word), 1 Thumb
  // (a record per halfword). All four lie in records_, one past each
  // memory's last cell included, so that a record's place there names its
  // cell and state wherever the record is reached from.
  std::unique_ptr<Op[]> records_;
  Op* ops_[2][2] = {};
  // Counting executions, the block engine's runs of records (the first
  // run, one past the last): +1 at the first, -1 at the one past, by place
  // in records_; the sums from each memory's start are the counts that
  // sync_execution_counts() adds. Kept once made (a translation may hold
  // its address); run_marks_ is it while counting, else nullptr.
  std::unique_ptr<int64_t[]> run_marks_store_;
  int64_t* run_marks_ = nullptr;
  // Counting outcomes too: the times each record's condition failed in a
  // chain, and whether the record was made as a conditional instruction,
  // by place in records_ (kept as the marks are); added to the outcomes by
  // sync_execution_counts(). fail_marks_ is nullptr while not counting.
  std::unique_ptr<uint64_t[]> fail_marks_store_;
  std::unique_ptr<uint8_t[]> conditional_store_;
  uint64_t* fail_marks_ = nullptr;
  void mark_run(const Op* first, const Op* end);  // exec.h
  // The translations of the engine kTranslate, made on first use.
  std::unique_ptr<Translator> translator_;
  uint16_t translate_heat_ = 16;
  size_t translate_cache_ = size_t{4} << 20;
  CpuState state_;
  uint64_t cycles_ = 0;
  uint64_t instructions_ = 0;
  uint64_t limit_ = 0;    // run()'s cycle limit
  uint64_t stop_at_ = 0;  // the inner loop's: limit_, or 0 when run() must look
  uint32_t current_pc_ = 0;
  uint32_t next_pc_ = 0;
  uint32_t lines_ = 0;  // kPsrI: nIRQ asserted, kPsrF: nFIQ asserted
  StopReason stop_ = StopReason::kCycleLimit;
  bool stopping_ = false;

  // The block engine's chain in progress (blocks.cpp): its first record
  // and that record's address; where it stopped (the first record it did
  // not run) and, if a branch ended it, the target; the code window it
  // runs in (its records, offset mask, fetch cost) and what the bus's fast
  // path serves. A taken branch may go straight on into the chain at its
  // target: the instructions of the chains left so far, the cycles left
  // before the loop's limit when the current chain began, and
  // how many more chains may follow in this way.
  const Op* chain_first_ = nullptr;
  uint32_t chain_pc_ = 0;
  const Op* chain_exit_ = nullptr;
  uint32_t chain_target_ = 0;
  bool chain_branched_ = false;
  bool chain_thumb_ = false;  // the state of the current chain
  CodeView* chain_views_ = nullptr;  // run_blocks()'s code window per state
  bool chain_sram_ = false;
  uint32_t chain_window_ = 0;
  uint32_t chain_fetch_cost_ = 0;
  uint32_t chain_odd_cost_ = 0;
  uint32_t chain_mask_ = 0;
  const Op* chain_ops_ = nullptr;
  const Bus::FastView* chain_fast_ = nullptr;
  uint64_t chain_count_ = 0;
  uint64_t chain_budget_ = 0;
  unsigned chain_links_ = 0;
  uint32_t chain_last_ = 0;  // the branch that went on into the current chain
  // Where the first chain began (a profile's jump hook gets the counters).
  uint64_t chain_start_cycles_ = 0, chain_start_count_ = 0, chain_start_budget_ = 0;
  // A translation under a profile: the cycles beyond the fetches when the
  // record under way began (what it adds is charged to its slot).
  uint32_t chain_own_start_ = 0;

  static constexpr uint32_t kNoPass = 1;  // no instruction address is odd
  uint32_t breakpoints_[kMaxBreakpoints] = {};
  unsigned breakpoint_count_ = 0;
  uint64_t breakpoint_filter_ = 0;  // breakpoint_bit() of every breakpoint
  uint32_t pass_pc_ = kNoPass;      // pass_breakpoint()

  uint32_t probes_[kMaxProbes] = {};
  unsigned probe_count_ = 0;
  uint32_t stack_floor_ = 0;

  SwiHook swi_hook_ = nullptr;
  void* swi_context_ = nullptr;
  ExceptionHook exception_hook_ = nullptr;
  void* exception_context_ = nullptr;
  SelfBranchHook self_branch_hook_ = nullptr;
  void* self_branch_context_ = nullptr;
  UnpredictableHook unpredictable_hook_ = nullptr;
  void* unpredictable_context_ = nullptr;
  BreakpointHook breakpoint_hook_ = nullptr;
  void* breakpoint_context_ = nullptr;
  InstructionHook instruction_hook_ = nullptr;
  void* instruction_context_ = nullptr;
  ProbeHook probe_hook_ = nullptr;
  void* probe_context_ = nullptr;
  StackFloorHook stack_floor_hook_ = nullptr;
  void* stack_floor_context_ = nullptr;
  ModeChangeHook mode_change_hook_ = nullptr;
  void* mode_change_context_ = nullptr;
  uint32_t* execution_counts_ = nullptr;
  // The counter of the instruction at offset of the flash or the SRAM.
  static uint32_t memory_slot(bool sram, uint32_t offset) { return (sram ? kFlashSize : 0) / 2 + offset / 2; }
  void count_execution(bool sram, uint32_t offset) {
    uint32_t& n = execution_counts_[memory_slot(sram, offset)];
    if (n != UINT32_MAX) ++n;
  }
  uint32_t* condition_counts_ = nullptr;
  InterruptMaskHook mask_hook_ = nullptr;
  void* mask_context_ = nullptr;
  bool mask_pending_ = false;  // the I bit changed: the hook is due
  // After a CPSR write: the interrupt mask hook is due if the I bit changed.
  void mask_written(uint32_t old_cpsr) {
    if (mask_hook_ != nullptr && ((old_cpsr ^ state_.cpsr) & kPsrI) != 0) {
      mask_pending_ = true;
      attention();
    }
  }
  void count_outcome(bool sram, uint32_t offset, bool passed) {
    uint32_t& n = condition_counts_[memory_slot(sram, offset)];
    if (n == 0) n = 1;
    if (!passed && n != UINT32_MAX) ++n;
  }
  // The instruction instr, about to run at offset with the status cpsr: its
  // outcome if it is conditional.
  void count_condition(bool sram, uint32_t offset, uint32_t instr, bool thumb, uint32_t cpsr);
  // The cycle profile (set_cycle_profile): the slot last charged, an
  // exception entered by the
  // instruction under way, the cycles at its start (the observed loop).
  uint64_t* profile_costs_ = nullptr;
  JumpHook jump_hook_ = nullptr;
  QuickJumpHook quick_jump_hook_ = nullptr;
  const JumpFilter* jump_filter_ = nullptr;
  void* jump_context_ = nullptr;
  uint32_t profile_last_slot_ = 0;
  uint64_t profile_start_ = 0;
  bool exception_entered_ = false;
  // A jump not reported yet (see set_cycle_profile).
  bool jump_pending_ = false;
  uint32_t jump_from_ = 0, jump_to_ = 0;
  void jumped(uint32_t from, uint32_t to) {
    jump_pending_ = true;
    jump_from_ = from;
    jump_to_ = to;
  }
  void report_jump();
  void charge(uint32_t slot, uint64_t n) {
    profile_costs_[slot] += n;
    profile_last_slot_ = slot;
  }
  // The slot of the instruction at pc (the last slot if no memory is there).
  uint32_t slot_at(uint32_t pc) const;
  // The cycles of an exception's entry outside an instruction (an
  // interrupt, a prefetch abort): a profile charges them to the vector.
  void entry_cycles(uint64_t n);
  // After an instruction in a profile: charges its cycles (n) to its slot
  // (or the vector's, if it entered an exception) and notes a jump from pc
  // to next.
  void profile_step(uint32_t pc, uint32_t next, uint32_t step, uint64_t n, uint32_t slot);
};

}  // namespace sam7sim
