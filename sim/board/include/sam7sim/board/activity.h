// What the firmware did, in time, seen from outside: which task ran when,
// which interrupt handler ran when and for which source, the kernel's tick
// and services, the LEDs; and the figures taken from that (interrupt
// latency, the longest stretches with IRQ masked, task response times and
// CPU shares). Nothing is compiled into the firmware: the recorder reads the
// kernel's variables (KernelView) and watches the core and the AIC.
//
// How it sees things:
//  - A task runs from an exception return into User or System mode (the
//    port resumes every task with one, at interrupt and at task level) up to
//    the next exception entry or the next such return; the task is the one
//    OSTCBCur names then, by its OSTCBTaskName or, unnamed, by the function
//    it began in. Before the first one the firmware is "start-up".
//  - An interrupt handler runs from the exception entry up to that return (or
//    up to the return into the exception mode it interrupted); its source is
//    the one AIC_IVR hands out during it (an FIQ: source 0).
//  - Kernel events: probes at the kernel's services (posts, pends, time-outs,
//    task creation and deletion, the tick), where the image has them, armed
//    for the whole run (the block engine serves probes in its own loop).
//  - Latency of a source: from the cycle its request became pending at the
//    AIC (a PIT period's end) to the first instruction of the handler AIC_IVR
//    gave for it (AIC_SVRn).
//  - IRQ masked: from the first instruction boundary with CPSR.I set to the
//    first with it clear, counted once the first task runs (the start-up runs
//    masked by design). A stretch is task level if it began in System, User
//    or Supervisor mode, interrupt level otherwise.
//  - Response: from the write to OSRdyTbl that set the task's bit to the
//    task's first instruction after it.
//
// Costs: the timeline needs only the mode-change and exception hooks and a
// probe per kernel service; the figures watch every instruction and the
// writes to OSRdyTbl.
#pragma once

#include <sam7sim/board/observers.h>
#include <sam7sim/board/simulator.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sam7sim {

// Receives the board's state as it changes (the VCD's extra signals).
class ActivityListener {
 public:
  virtual ~ActivityListener() = default;
  // The task now running: its priority and name; -1 and "start-up" before
  // the first task.
  virtual void running(uint64_t ps, int prio, const std::string& task) = 0;
  virtual void irq_active(uint64_t ps, bool active) = 0;  // inside an exception handler
  virtual void irq_masked(uint64_t ps, bool masked) = 0;  // CPSR.I, with listen_masked
};

struct ActivityOptions {
  std::FILE* timeline = nullptr;  // Chrome trace-event JSON goes here if set (not owned)
  uint64_t from_ps = 0;           // the timeline's window
  uint64_t to_ps = kNoLimit;
  std::optional<uint32_t> start_pc;  // the window opens when this address first runs
  bool figures = false;
  ActivityListener* listener = nullptr;  // not owned
  // The listener hears of CPSR.I too: every instruction is watched, and an
  // idle loop with critical sections changes it millions of times a second.
  bool listen_masked = false;
};

struct LatencyFigures {
  unsigned source = 0;
  std::string name;     // "SYSC", "PIOA", ... ("IRQ n" otherwise)
  std::string handler;  // the symbol AIC_SVRn pointed at
  uint64_t count = 0;   // times AIC_IVR took it into service
  uint64_t samples = 0; // latencies measured (handler reached)
  uint64_t min = 0, max = 0;
  double mean = 0;
  // Up to 8 bins of equal width from min on: {lowest cycle count, samples}.
  std::vector<std::pair<uint64_t, uint64_t>> histogram;
  uint64_t bin_width = 0;
};

struct MaskedStretch {
  uint64_t cycles = 0;  // 0: none seen
  uint64_t begin_cycle = 0;
  uint32_t begin_pc = 0, end_pc = 0;  // first instruction masked, first one unmasked again
};

struct TaskFigures {
  uint32_t tcb = 0;
  uint8_t prio = 0;
  std::string name;
  uint64_t cycles = 0;  // running
  uint64_t responses = 0;
  uint64_t response_max = 0;
  double response_mean = 0;
};

struct ActivityFigures {
  std::vector<LatencyFigures> sources;  // by source number, those taken at least once
  uint64_t spurious = 0;                // AIC_IVR reads with no source
  MaskedStretch task_level, interrupt_level;
  std::vector<TaskFigures> tasks;       // by priority
  uint64_t startup_cycles = 0;          // before the first task
  uint64_t interrupt_cycles = 0;        // in exception handlers
  uint64_t total_cycles = 0;
};

class Activity {
 public:
  // Starts recording now (call right after the image is loaded).
  Activity(Observers& observers, ActivityOptions options);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // Ends open spans at the current time and completes the timeline. False if
  // writing failed.
  bool finish();
  // The figures so far (the run need not be finished).
  ActivityFigures figures() const;
  // Every latency measured for a source (0..31), in cycles, in order.
  const std::vector<uint32_t>& latencies(unsigned source) const { return latency_[source & 31]; }

 private:
  struct Level {
    Exception kind;
    uint64_t start_cycle;
    uint64_t start_ps;
    int source;  // -1: not known (yet)
  };
  struct TaskState {
    unsigned tid = 0;
    uint64_t cycles = 0;
    uint64_t responses = 0, response_sum = 0, response_max = 0;
  };
  struct Pending {
    uint32_t handler;
    uint64_t since;
    unsigned source;
  };

  static void on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event);
  static void on_mode(void* ctx, Cpu& cpu, uint32_t old_cpsr);
  static void on_returned(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_task_resume(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_interrupt(void* ctx, Machine::InterruptEvent what, int source, uint64_t cycle);
  static void on_mask(void* ctx, Cpu& cpu);
  static void on_handler(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_probe(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_start(void* ctx, Cpu& cpu, uint32_t pc);
  static void on_ready_write(void* ctx, const Bus::MemoryAccess& access);
  static void on_pins(void* ctx, uint32_t old_levels, uint32_t new_levels, uint64_t time_ps);

  void arm_services(bool on);
  void unmasked(uint64_t cycle, uint64_t ps, uint32_t pc);
  void end_task_span(uint64_t cycle, uint64_t ps);
  void start_task_span(uint64_t cycle, uint64_t ps);
  void end_level(const Level& level, uint64_t cycle, uint64_t ps);
  std::string task_name(uint32_t tcb) const;
  TaskState& task(uint32_t tcb);
  // Timeline output.
  bool in_window(uint64_t begin_ps, uint64_t end_ps) const;
  void span(unsigned pid, unsigned tid, const std::string& name, uint64_t begin_ps, uint64_t end_ps,
            uint64_t begin_cycle, uint64_t end_cycle);
  void instant(unsigned pid, unsigned tid, const std::string& name, uint64_t ps, uint64_t cycle,
               const std::string& args);
  void counter(const std::string& name, uint64_t ps, unsigned value);
  void emit(const std::string& event);
  std::string source_name(int source) const;

  Observers& obs_;
  Simulator& sim_;
  ActivityOptions opt_;
  const KernelView* kernel_;
  bool window_open_;
  bool first_event_ = true;
  bool write_failed_ = false;

  // Now running.
  std::vector<Level> levels_;  // exception levels, innermost last
  bool entering_ = false;      // the next mode change is an exception entry's
  unsigned pops_ = 0;          // returns into an exception mode to apply before the next instruction
  bool resume_ = false;        // a return into a task to apply before the next instruction
  bool return_pending_ = false;
  uint32_t resume_at_ = 0;     // the port's resume instruction, while it is still to run (0: none)
  bool kernel_started_ = false;
  uint32_t cur_tcb_ = 0;     // the running task (0: start-up)
  bool task_span_open_ = false;
  uint64_t span_cycle_ = 0, span_ps_ = 0;
  uint64_t startup_cycles_ = 0, interrupt_cycles_ = 0;
  uint64_t level_cycle_ = 0;  // where the outermost level began
  std::map<uint32_t, TaskState> tasks_;
  std::map<uint32_t, std::string> entry_names_;  // unnamed tasks: the function they began in
  unsigned next_tid_ = 1;

  // Interrupt figures.
  std::array<std::optional<uint64_t>, 32> pending_since_{};
  std::array<uint64_t, 32> taken_{};
  std::array<std::vector<uint32_t>, 32> latency_{};
  std::array<uint32_t, 32> handler_{};
  std::vector<uint32_t> probed_handlers_;  // handlers with a probe for the latency
  std::vector<Pending> awaiting_;
  uint64_t spurious_ = 0;
  bool masked_ = false;
  bool masked_task_level_ = false;
  uint64_t masked_since_ = 0;
  uint32_t masked_pc_ = 0;
  MaskedStretch task_level_, interrupt_level_;
  // Readiness: OSRdyTbl as last written, and when each priority became ready.
  uint32_t rdy_addr_ = 0;
  std::vector<uint8_t> rdy_;
  std::array<std::optional<uint64_t>, 256> ready_since_{};
  unsigned rdy_watch_ = 0;

  // Kernel services probed: address -> name.
  std::map<uint32_t, std::string> services_;
  uint32_t tick_addr_ = 0;
  bool services_armed_ = false;
  uint32_t last_pins_ = 0;
};

// The text the summary prints for the figures, and the same as JSON.
std::string activity_text(const ActivityFigures& f, const ElfImage& image, double mck_hz);
std::string activity_json(const ActivityFigures& f, const ElfImage& image);
// "name+0x1c", or the address in hex outside every symbol.
std::string where(const ElfImage& image, uint32_t addr);

}  // namespace sam7sim
