// The kernel as a debugger sees it: its tasks, read from the running
// firmware's memory without its help.
//
// What the view reads from the image, and nothing compiled in:
//  - the kernel's variables by symbol: OSTCBList (the list of created tasks,
//    threaded through OSTCBNext), OSTCBCur (the running task), OSRunning,
//    OSTime, OSIntNesting;
//  - the layout of the task record OS_TCB and of the event record OS_EVENT
//    from the image's DWARF (DebugInfo): member offsets and sizes, so the view
//    follows the kernel's build whatever its configuration;
//  - the object symbols in SRAM, for the stack of a task made without the
//    extended creation (whose record holds no stack extent): the static
//    array that holds its saved stack pointer.
// What it knows as the kernel's interface: the task status bits (waiting on
// a semaphore 0x01, a queue 0x04, a flag group 0x20, suspended 0x08) and the
// port's saved frame of 16 words at OSTCBStkPtr (CPSR, R0-R12, LR, PC, from
// the lowest address up; the task's SP is the word after it).
//
// An image without those symbols or without DWARF for OS_TCB has no kernel
// view (detect() says why): tools then treat the firmware as one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sam7sim/board/debug_info.h>
#include <sam7sim/board/elf.h>
#include <sam7sim/cpu/bus.h>

namespace sam7sim {

// Words of the saved frame at OSTCBStkPtr.
inline constexpr unsigned kTaskFrameWords = 16;
inline constexpr unsigned kTaskFrameCpsr = 0;  // then R0..R12 at 1..13, LR at 14, PC at 15

struct TaskInfo {
  uint32_t tcb = 0;  // address of the task's OS_TCB
  uint8_t prio = 0;
  std::string name;  // OSTCBTaskName ("?" while unnamed)
  uint8_t stat = 0;  // OSTCBStat
  bool pend_timed_out = false;  // OSTCBPendTO
  uint16_t delay = 0;           // OSTCBDly: ticks left of a delay or a time-out
  uint32_t event = 0;           // OSTCBEventPtr
  uint8_t event_type = 0;       // OSEventType of that event, 0 if none
  uint32_t stack_ptr = 0;       // OSTCBStkPtr: its saved frame (while not running)
  uint32_t stack_bottom = 0;    // OSTCBStkBottom: the lowest address of its stack
  uint32_t stack_size = 0;      // bytes (OSTCBStkSize words)
  uint32_t ctx_switches = 0;    // OSTCBCtxSwCtr, if the record has it
  // The stack's extent as tools use it: the record's for tasks made with the
  // extended creation, otherwise the array (stack_symbol) that holds
  // stack_ptr; 0/0 if neither is known.
  uint32_t extent_bottom = 0, extent_top = 0;
  std::string stack_symbol;     // that array's symbol, if the extent came from one
  bool current = false;         // OSTCBCur points at it
  bool frame_valid = false;     // frame[] was read (a task that is not running)
  uint32_t frame[kTaskFrameWords] = {};

  // The stack's top: one past its highest word.
  uint32_t stack_top() const { return stack_bottom + stack_size; }
  // The name to show: the kernel's, or for an unnamed task ("?") the array
  // its stack lives in ("task on STK_TASK0"), or its priority.
  std::string label() const;
  // "running", "ready", "delayed 120 ticks", "waiting on a semaphore",
  // "waiting on a queue (time-out in 5 ticks)", "suspended", ...
  std::string state_text(bool kernel_running) const;
  // The registers as the frame holds them: r[0..15] with SP = the address
  // after the frame, and the CPSR. False if no frame was read.
  bool saved_registers(uint32_t (&r)[16], uint32_t& cpsr) const;
};

class KernelView {
 public:
  // The view for an image, or nullopt with `why_not` saying what is missing.
  static std::optional<KernelView> detect(const ElfImage& image, const DebugInfo& debug, std::string& why_not);

  // The created tasks, in the kernel's list order (the newest first). The
  // walk is bounded and stops at a loop or an address outside SRAM, so a
  // corrupted list cannot hang it.
  std::vector<TaskInfo> tasks(const Bus& bus) const;
  // OSTCBCur (0 before the kernel runs).
  uint32_t current_tcb(const Bus& bus) const;
  bool running(const Bus& bus) const;  // OSRunning
  uint32_t time(const Bus& bus) const;  // OSTime
  uint8_t interrupt_nesting(const Bus& bus) const;  // OSIntNesting
  // One task, read from its record (no list walk).
  TaskInfo task_at(const Bus& bus, uint32_t tcb) const;

  // The object symbol in SRAM that holds addr, or nullptr.
  const Symbol* array_at(uint32_t addr) const;

  // Addresses tools watch or probe.
  uint32_t tcb_cur_addr() const { return cur_; }
  uint32_t tcb_list_addr() const { return list_; }

 private:
  struct Field {
    uint32_t offset = 0;
    uint32_t size = 0;  // 0: not in this build's record
  };
  static uint32_t read(const Bus& bus, uint32_t addr, uint32_t size);
  uint32_t field(const Bus& bus, uint32_t tcb, const Field& f) const;

  uint32_t list_ = 0, cur_ = 0, running_ = 0, time_ = 0, nesting_ = 0;
  uint32_t time_size_ = 4;
  std::vector<Symbol> arrays_;  // object symbols in SRAM, by address
  uint32_t tcb_size_ = 0;
  Field stk_ptr_, stk_bottom_, stk_size_, next_, event_, dly_, stat_, pend_to_, prio_, name_, ctx_sw_;
  Field event_type_;
};

}  // namespace sam7sim
