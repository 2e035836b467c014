// The stack watch: how deep each task's stack and each processor-mode stack
// of the start-up has gone, found by the simulator without help from the
// firmware, and a stop when a task's stack pointer goes below its stack.
//
// How it measures: the stack pointer's low-water mark. The core calls the
// stack floor hook after an instruction that leaves SP below the floor; the
// watch keeps the floor at the lowest SP seen so far on the stack in use (the
// running task's while the kernel runs in System mode, otherwise the mode's),
// moves it on every mode change, and records each new low. Every word a task
// pushes, and the frame the port saves when it switches away from it, lies at
// or above that mark, so "deepest use" is the stack's top minus the lowest SP.
// A write through another register below SP is not seen.
//
// Where the stacks are:
//  - a task's: the kernel's record (OSTCBStkBottom, OSTCBStkSize) for tasks
//    made with the extended creation; otherwise the static array (an object
//    symbol in SRAM) that holds the task's first saved frame;
//  - the modes': the start-up's stack block from its symbols: Stack_Top and
//    Stack_Mem, with UND_, ABT_, FIQ_, IRQ_, SYS_ and SVC_Stack_Size laid out
//    from Stack_Top downwards in that order. Modes without a stack (size 0)
//    are not watched.
//
// A task whose SP goes below its stack's bottom is a fault (the run stops
// after the instruction, see FaultReport::Kind::kStackOverflow) unless
// set_stop_on_overflow(false); then the depth is recorded over 100 %.
//
// Beside the stacks the watch counts, per task, the MCK cycles while it was
// the running task in System mode and the switches into it (cycles in the
// exception modes, and before the kernel runs, count for no task).
//
// Cost: the core runs its observed loop (the interpreter's) while the floor
// is set, which is always while a watched stack is in use; bench_sim gives
// the ratio of speeds.
#pragma once

#include <sam7sim/board/kernel_view.h>
#include <sam7sim/cpu/cpu.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sam7sim {

class Simulator;

struct StackUse {
  std::string name;         // the task's name (see TaskInfo::label) or the mode's ("IRQ")
  uint32_t tcb = 0;         // the task's OS_TCB; 0 for a mode stack
  uint8_t prio = 0;
  uint32_t bottom = 0;      // lowest address of the stack
  uint32_t top = 0;         // one past its highest byte; 0: the extent is unknown
  std::string source;       // where the extent comes from: "task record", a symbol name, "start-up"
  uint32_t lowest_sp = 0;   // the low-water mark (top while nothing was pushed)
  uint64_t cycles = 0;      // MCK cycles as the running task
  uint64_t switches_in = 0; // times it became the running task
  bool alive = true;        // false: the task was deleted (or its record reused)

  uint32_t size() const { return top - bottom; }
  // Bytes from the top down to the low-water mark.
  uint32_t used() const { return top > lowest_sp ? top - lowest_sp : 0; }
  bool overflowed() const { return lowest_sp < bottom; }
};

class StackWatch {
 public:
  // Attaches to the simulator's core (its stack floor and mode change hooks)
  // and detaches on destruction. The simulator must have its image loaded.
  explicit StackWatch(Simulator& sim);
  ~StackWatch();
  StackWatch(const StackWatch&) = delete;
  StackWatch& operator=(const StackWatch&) = delete;

  void set_stop_on_overflow(bool on) { stop_on_overflow_ = on; }

  // Every task seen since the watch started, in the order first seen, with
  // its figures up to now.
  std::vector<StackUse> tasks() const;
  // The start-up's mode stacks (empty without its symbols).
  const std::vector<StackUse>& modes() const { return modes_; }
  // Cycles since the watch started.
  uint64_t cycles() const;

 private:
  static void on_floor(void* ctx, Cpu& cpu, uint32_t sp);
  static void on_mode_change(void* ctx, Cpu& cpu, uint32_t old_cpsr);
  static void on_task_resume(void* ctx, Cpu& cpu, uint32_t pc);

  // The stack in use now (nullptr if none is watched), with the task's
  // record refreshed when the running task changed.
  StackUse* in_use();
  StackUse* task_entry(uint32_t tcb);
  void account();
  void set_floor();
  void overflow(StackUse& s, uint32_t sp);

  Simulator& sim_;
  const KernelView* kernel_;
  bool stop_on_overflow_ = true;
  std::vector<StackUse> tasks_;
  std::vector<StackUse> modes_;
  mutable uint64_t mark_ = 0;   // cycles() at the last account()
  uint64_t start_ = 0;
  int owner_ = -1;              // index into tasks_ of the task the cycles count for, -1 none
};

}  // namespace sam7sim
