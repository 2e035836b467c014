// Several tools watching one run. The core has one instruction hook, one
// probe hook and one mode-change hook; while an Observers lives it owns them
// and hands each call to every tool that asked, so that the timeline, the
// interrupt figures, the profile and the coverage can run together. Exception
// entries come through the simulator, the AIC's requests through the machine.
//
// The core stays in its plain loop unless some tool wants every instruction
// or a probe is set; call_before_next() asks for one call before the next
// instruction only (the core leaves the plain loop for that one instruction).
#pragma once

#include <sam7sim/board/simulator.h>

#include <cstdint>
#include <vector>

namespace sam7sim {

// Tables over every halfword of code the core can run (flash, then SRAM),
// for tools that count per instruction.
inline constexpr uint32_t kCodeSlots = (kFlashSize + kSramSize) / 2;
// The slot of an instruction address as the core runs it (the boot area
// shows the flash, or the SRAM once remapped; the windows repeat).
inline uint32_t code_slot(uint32_t pc, bool remapped) {
  const uint32_t w = pc >> 20;
  if (w == 2 || (w == 0 && remapped)) return (kFlashSize + (pc & (kSramSize - 1))) / 2;
  return (pc & (kFlashSize - 1)) / 2;
}
// The address the image's symbols and lines use for a slot.
inline uint32_t slot_address(uint32_t slot) {
  return slot < kFlashSize / 2 ? kFlashBase + 2 * slot : kSramBase + 2 * slot - kFlashSize;
}

// User or System mode: where tasks run.
inline bool is_task_mode(uint32_t cpsr) {
  const uint32_t mode = cpsr & kPsrModeMask;
  return mode == 0x10 || mode == 0x1F;
}
// Whether a mode change the core reports (not an exception entry's) is an
// exception return (LDM with ^ and the PC, MOVS PC and the like) rather than
// the code's own MSR: the instruction that made it tells.
bool is_exception_return(const Bus& bus, const Cpu& cpu, uint32_t old_cpsr);

class Observers {
 public:
  using InstructionFn = Cpu::InstructionHook;  // (ctx, cpu, pc): before the instruction at pc
  using ModeFn = Cpu::ModeChangeHook;          // (ctx, cpu, old_cpsr)
  using ExceptionFn = Cpu::ExceptionHook;      // (ctx, cpu, event)
  using InterruptFn = Machine::InterruptFn;    // (ctx, what, source, cycle)
  using TaskResumeFn = Simulator::TaskResumeFn;  // (ctx, cpu, pc): before the port's resume at pc
  using MaskFn = Cpu::InterruptMaskHook;        // (ctx, cpu): the I bit changed, before the next instruction

  explicit Observers(Simulator& sim);
  ~Observers();
  Observers(const Observers&) = delete;
  Observers& operator=(const Observers&) = delete;

  Simulator& sim() { return sim_; }

  void add_instruction(InstructionFn fn, void* ctx);
  // One call before the next instruction (after the current one, if called
  // from inside an instruction), then none.
  void call_before_next(InstructionFn fn, void* ctx);
  // A probe at addr (bit 0 ignored); several tools may probe one address.
  // False if the core's probe set is full.
  bool add_probe(uint32_t addr, InstructionFn fn, void* ctx);
  void remove_probe(uint32_t addr, InstructionFn fn, void* ctx);
  void add_mode_change(ModeFn fn, void* ctx);
  // Before an instruction that resumes a task without an exception return
  // (Simulator::add_task_resume_observer).
  void add_task_resume(TaskResumeFn fn, void* ctx);
  void add_exception(ExceptionFn fn, void* ctx);
  void add_interrupt(InterruptFn fn, void* ctx);
  void add_interrupt_mask(MaskFn fn, void* ctx);

 private:
  struct Call {
    InstructionFn fn;
    void* ctx;
  };
  struct Probe {
    uint32_t addr;
    InstructionFn fn;
    void* ctx;
  };
  template <class Fn>
  struct Entry {
    Fn fn;
    void* ctx;
  };
  static void on_instruction(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_probe(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_mode(void* ctx, Cpu& cpu, uint32_t old_cpsr);
  static void on_task_resume(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event);
  static void on_interrupt(void* ctx, Machine::InterruptEvent what, int source, uint64_t cycle);
  static void on_mask(void* ctx, Cpu& cpu);
  void update_instruction_hook();

  Simulator& sim_;
  std::vector<Call> every_;
  std::vector<Call> once_;
  std::vector<Call> running_once_;
  std::vector<Probe> probes_;
  bool took_probe_hook_ = false;  // the core's probe hook is this one's until the end
  std::vector<Entry<ModeFn>> modes_;
  std::vector<Entry<TaskResumeFn>> resumes_;
  std::vector<Entry<ExceptionFn>> exceptions_;
  std::vector<Entry<InterruptFn>> interrupts_;
  std::vector<Entry<MaskFn>> masks_;
};

}  // namespace sam7sim
