// firmware_bench: the firmware's costs in simulated MCK cycles, counted on the
// simulated board (exact: the same figures on every run and every host).
// Prints a table in Markdown.
//
//   firmware_bench FIRMWARE_DIR     (the firmware build directory)
//
// The figures come from the demonstration image (interrupt latency, masked
// time, footprint) and from the benchmark image's scenarios (bench_image.cpp).
// Cycle counts between two points are taken at instruction boundaries: "at X"
// means the moment the next instruction to execute is X's first.

#include "bench_scenarios.h"

#include <sam7sim/board/simulator.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sam7sim::ms;
using sam7sim::RunOutcome;
using sam7sim::Simulator;

constexpr uint32_t kPsrI = 0x80;
constexpr uint32_t kPitMr = 0xFFFFFD30;
constexpr uint32_t kPitPiir = 0xFFFFFD3C;
constexpr uint32_t kPitEn = 1u << 24;
constexpr uint64_t kCyclesPerTick = (0xBB2 + 1) * 16;
constexpr double kMckMhz = 47.9232;

std::string g_dir;

struct Range {
  uint64_t min = UINT64_MAX;
  uint64_t max = 0;
  void add(uint64_t v) {
    min = std::min(min, v);
    max = std::max(max, v);
  }
  std::string text() const {
    return min == max ? std::to_string(min) : std::to_string(min) + "–" + std::to_string(max);
  }
  std::string us() const {
    char buf[64];
    if (min == max)
      std::snprintf(buf, sizeof buf, "%.2f µs", min / kMckMhz);
    else
      std::snprintf(buf, sizeof buf, "%.2f–%.2f µs", min / kMckMhz, max / kMckMhz);
    return buf;
  }
};

class Bench {
 public:
  explicit Bench(const char* image) { sim_.load(g_dir + "/" + image); }

  Simulator& sim() { return sim_; }
  uint64_t cycles() const { return sim_.cycles(); }
  uint32_t u32(const char* name, size_t i = 0) const { return sim_.read<uint32_t>(name, i); }
  uint32_t word(uint32_t a) const { return sim_.read_word(a); }

  void to(uint32_t pc, uint64_t limit = ms(50)) {
    if (sim_.cpu().pc() == pc) step();
    char what[48];
    std::snprintf(what, sizeof what, "address 0x%08x", pc);
    check(sim_.run_until_pc(pc, limit), RunOutcome::Kind::kBreakpoint, what);
  }
  void to(const char* symbol, uint64_t limit = ms(50)) { to(sim_.symbol(symbol).addr, limit); }
  void run(uint64_t ps) { check(sim_.run_for(ps), RunOutcome::Kind::kTimeLimit, "the time limit"); }
  void step() { check(sim_.run_for(ms(1), 1), RunOutcome::Kind::kInstructionLimit, "one instruction"); }
  // To the next instruction boundary: one instruction, or the entry into an
  // interrupt taken before it (which step() runs together with the
  // vector's instruction).
  void boundary() {
    const uint64_t c0 = sim_.cycles();
    const RunOutcome r = sim_.run_for(1, 1);
    if (r.kind != RunOutcome::Kind::kTimeLimit && r.kind != RunOutcome::Kind::kInstructionLimit)
      check(r, RunOutcome::Kind::kInstructionLimit, "the next instruction boundary");
    if (sim_.cycles() == c0) throw std::runtime_error("no progress to the next instruction boundary");
  }

  // main reached, the scenario chosen.
  void start(uint32_t scenario, uint32_t tasks = 0) {
    to("main");
    poke("BenchScenario", scenario);
    poke("BenchTasks", tasks);
  }
  void poke(const char* name, uint32_t value) {
    if (!sim_.machine().bus().poke(sim_.symbol(name).addr, 4, value))
      throw std::runtime_error(std::string("cannot write ") + name);
  }
  uint32_t peek(uint32_t reg) {
    const auto v = sim_.machine().peek_register(reg);
    if (!v) throw std::runtime_error("register not readable");
    return *v;
  }
  // The saved PC of the task at `prio` (not running).
  uint32_t resume_pc(unsigned prio) { return word(word(u32("OSTCBPrioTbl", prio)) + 60); }

 private:
  void check(const RunOutcome& r, RunOutcome::Kind want, const char* what) {
    if (r.kind == want) return;
    std::string text = std::string("the run did not reach ") + what;
    if (!r.message.empty()) text += ": " + r.message;
    if (sim_.fault()) text += "\n" + sim_.fault()->text(&sim_.image());
    throw std::runtime_error(text);
  }
  Simulator sim_;
};

struct Row {
  std::string what;
  std::string cycles;
  std::string time;
  std::string note;
};
std::vector<Row> g_rows;

void row(std::string what, const Range& r, std::string note = "") {
  g_rows.push_back({std::move(what), r.text(), r.us(), std::move(note)});
}

// ------------------------------------------------------------- ping-pong
void ping_pong() {
  Bench b("bench/firmware/bench_image.elf");
  b.start(kBenchPingPong);
  for (int i = 0; i < 3; ++i) b.to("BenchPingMark");
  Range round;
  for (int i = 0; i < 20; ++i) {
    const uint64_t c0 = b.cycles();
    b.to("BenchPingMark");
    round.add(b.cycles() - c0);
  }
  row("Semaphore ping-pong, one round (2 posts, 2 pends, 2 task switches)", round);

  Range sw;
  for (int i = 0; i < 10; ++i) {
    b.to("OSCtxSw");
    const uint64_t c0 = b.cycles();
    const uint32_t resume = b.word(b.word(b.u32("OSTCBHighRdy")) + 60);
    b.to(resume);
    sw.add(b.cycles() - c0);
  }
  row("Task-level switch: OSCtxSw called → first instruction of the next task", sw,
      "saves 16 words, restores 16 words; OSTaskSwHook only with OS_CFG_TASK_SW_HOOK_EN");
}

// ------------------------------------------------ interrupts
// The PIT starts counting when PIT_MR is written; its periods end every
// 47920 cycles from there. The start is pinned down exactly from PIT_PIIR,
// whose CPIV is floor((now - start) / 16) until the first period ends, read
// at many instruction boundaries after the write.
uint64_t pit_start(Bench& b) {
  b.to("BSP_Init");
  while ((b.peek(kPitMr) & kPitEn) == 0) b.step();
  int64_t lo = INT64_MIN, hi = INT64_MAX;
  for (int i = 0; i < 800; ++i) {
    const uint32_t piir = b.peek(kPitPiir);
    if ((piir >> 20) != 0) break;
    const int64_t c = static_cast<int64_t>(b.cycles());
    const int64_t v = piir & 0xFFFFF;
    lo = std::max(lo, c - 16 * v - 15);
    hi = std::min(hi, c - 16 * v);
    b.step();
  }
  if (lo != hi) throw std::runtime_error("the PIT's start is not pinned down");
  return static_cast<uint64_t>(lo);
}

// The end of the PIT period in which `cycle` lies.
uint64_t period_end(uint64_t start, uint64_t cycle) {
  return start + (cycle - start) / kCyclesPerTick * kCyclesPerTick;
}

// ------------------------------------------- interrupt-level switch
void interrupt_switch() {
  Bench b("bench/firmware/bench_image.elf");
  b.start(kBenchIntSwitch);
  const uint64_t start = pit_start(b);
  b.run(ms(20));
  Range whole, entry, tick, exit;
  for (int i = 0; i < 10; ++i) {
    b.to("IRQ_Handler", ms(2));  // the spinning task was interrupted
    const uint64_t c0 = period_end(start, b.cycles());
    const uint32_t resume = b.resume_pc(kBenchHighPrio);
    b.to("Tmr_TickISR_Handler");
    const uint64_t c1 = b.cycles();
    b.to("OS_IntExitMasked");
    const uint64_t c2 = b.cycles();
    b.to(resume);
    const uint64_t c3 = b.cycles();
    whole.add(c3 - c0);
    entry.add(c1 - c0);
    tick.add(c2 - c1);
    exit.add(c3 - c2);
  }
  row("Interrupt-level switch: PIT period ends → first instruction of the task the tick readied",
      whole, "a task spins, a higher one waits for the tick");
  row("  period end → Tmr_TickISR_Handler (entry, frame saved, AIC_IVR)", entry);
  row("  Tmr_TickISR_Handler → the port's exit (acknowledge, OSTimeTick)", tick);
  row("  the port's exit → the readied task (OS_IntExitMasked, OSIntCtxSw, restore)", exit);
}

// -------------------------------------------------- tick cost vs tasks
// Where the cycles of a whole tick go, on a plain tick that readies no task
// (not a 100th): from the end of the period to each step's first
// instruction, and back into the interrupted idle task.
void tick_parts(Bench& b, uint64_t start) {
  for (;;) {
    b.to("IRQ_Handler", ms(2));
    if (b.sim().read<uint16_t>("OSTmrCtr") != 99) break;  // not the tick before a 100th
  }
  const uint64_t c0 = period_end(start, b.cycles());
  const uint64_t c_entry = b.cycles();
  const uint32_t back = b.sim().cpu().reg(sam7sim::Mode::kIrq, 14) - 4;
  b.to("Tmr_TickISR_Handler");
  const uint64_t c_handler = b.cycles();
  b.to("OSTimeTick");
  const uint64_t c_tick = b.cycles();
  const uint32_t ret = b.sim().cpu().reg(14);
  b.to(ret);
  const uint64_t c_tick_end = b.cycles();
  b.to("OS_IntExitMasked");
  const uint64_t c_exit = b.cycles();
  do {
    b.to(back);
  } while (b.sim().cpu().mode() != sam7sim::Mode::kSystem || b.sim().read<uint8_t>("OSIntNesting") != 0);
  const uint64_t c_back = b.cycles();
  const auto part = [](const char* what, uint64_t cycles) { row(what, Range{cycles, cycles}); };
  part("    period end → IRQ_Handler (the AIC's request, the vector)", c_entry - c0);
  part("    IRQ_Handler → Tmr_TickISR_Handler (frame saved, AIC_IVR)", c_handler - c_entry);
  part("    Tmr_TickISR_Handler → OSTimeTick (PIT and AIC acknowledged)", c_tick - c_handler);
  part("    OSTimeTick to its return (hook, count, walk of the delays)", c_tick_end - c_tick);
  part("    its return → OS_IntExitMasked (back through the handler to the port's exit)", c_exit - c_tick_end);
  part("    OS_IntExitMasked → back in the idle task (no switch, frame restored)", c_back - c_exit);
}

void tick_cost() {
  for (unsigned n : {0u, 1u, 2u, 4u, 6u}) {
    Bench b("bench/firmware/bench_image.elf");
    b.start(kBenchTick, n);
    const uint64_t start = pit_start(b);
    b.run(ms(30));
    Range plain, hundredth, irq;
    for (int i = 0; i < 250 && (plain.max == 0 || hundredth.max == 0 || i < 5); ++i) {
      b.to("OSTimeTick", ms(2));
      const bool signals = b.sim().read<uint16_t>("OSTmrCtr") == 99;  // the hook reaches 100
      const uint32_t ret = b.sim().cpu().reg(14);
      const uint64_t c0 = b.cycles();
      b.to(ret);
      (signals ? hundredth : plain).add(b.cycles() - c0);
    }
    // From the end of a period to back in the interrupted idle task, on
    // ticks that ready no task (the shortest).
    for (int i = 0; i < 5; ++i) {
      b.to("IRQ_Handler", ms(2));
      const uint64_t c0 = period_end(start, b.cycles());
      // The interrupted instruction, as the task sees it again: the same
      // address also runs inside the handler (OS_CPU_SR_Restore, where a
      // pending tick comes in as the idle task unmasks).
      const uint32_t back = b.sim().cpu().reg(sam7sim::Mode::kIrq, 14) - 4;
      do {
        b.to(back);
      } while (b.sim().cpu().mode() != sam7sim::Mode::kSystem || b.sim().read<uint8_t>("OSIntNesting") != 0);
      irq.add(b.cycles() - c0);
    }
    const std::string tasks = std::to_string(n + 4) + " tasks, " + std::to_string(n) +
                              " of them application tasks in long delays";
    row("OSTimeTick, " + tasks, plain);
    row("  on a 100th tick (the timer task is signalled)", hundredth);
    g_rows.push_back({"  whole tick: PIT period end → back in the interrupted idle task",
                      std::to_string(irq.min), Range{irq.min, irq.min}.us(),
                      "a tick that readies no task"});
    if (n == 0) tick_parts(b, start);
  }
}

void demo_latency_and_masking() {
  Bench b("application/torvanex.elf");
  const uint64_t start = pit_start(b);
  Range latency, wait, path;
  uint64_t worst_tick = 0;
  for (int i = 0; i < 2000; ++i) {
    b.to("IRQ_Handler", ms(2));
    const uint64_t vec = b.cycles();
    b.to("Tmr_TickISR_Handler");
    const uint64_t c = b.cycles();
    const uint64_t end = period_end(start, c);
    if (c - end > latency.max) worst_tick = b.u32("OSTime") + 1;
    latency.add(c - end);
    wait.add(vec - end);
    path.add(c - vec);
  }
  row("Interrupt latency: PIT period ends → first instruction of Tmr_TickISR_Handler", latency,
      "2000 ticks of the demonstration; worst at tick " + std::to_string(worst_tick));
  row("  period end → IRQ_Handler (the instruction under way or a masked section, entry, vector)", wait);
  row("  IRQ_Handler → Tmr_TickISR_Handler", path);

  // Masked time: every instruction boundary from the first task on (the
  // kernel runs, the board is brought up, the tick starts), for 1.2 s. A
  // stretch with IRQ masked belongs to the mode it began in: an exception
  // (the tick's handler and its way back into a task) or task level (a
  // critical section).
  Bench m("application/torvanex.elf");
  m.to("task0");
  const uint64_t until = m.sim().now_ps() + ms(1200);
  struct Longest {
    uint64_t cycles = 0;
    uint32_t pc = 0;
  } in_exception, at_task_level;
  const sam7sim::Symbol& save = m.sim().symbol("OS_CPU_SR_Save");
  const uint32_t save_begin = save.addr, save_end = save.addr + save.size;
  uint64_t masked_since = 0;
  uint32_t masked_pc = 0;
  bool masked = false, from_task = false;
  while (m.sim().now_ps() < until) {
    const sam7sim::Cpu& cpu = m.sim().cpu();
    const bool now_masked = (cpu.cpsr() & kPsrI) != 0;
    if (now_masked && !masked) {
      masked_since = m.cycles();
      // Inside OS_CPU_SR_Save (a critical section begins), its caller.
      masked_pc = cpu.pc() >= save_begin && cpu.pc() < save_end ? cpu.reg(14) : cpu.pc();
      from_task = cpu.mode() == sam7sim::Mode::kSystem || cpu.mode() == sam7sim::Mode::kSupervisor;
    } else if (!now_masked && masked) {
      Longest& l = from_task ? at_task_level : in_exception;
      if (m.cycles() - masked_since > l.cycles) l = {m.cycles() - masked_since, masked_pc};
    }
    masked = now_masked;
    // One instruction, or an interrupt's entry alone: the boundary between
    // the entry and the vector's instruction is masked already.
    m.boundary();
  }
  const auto where = [&](uint32_t pc) {
    // The vectors run from address 0, where the flash shows.
    const sam7sim::Symbol* sym = m.sim().image().symbol_at(pc < 0x00100000 ? pc + 0x00100000 : pc);
    return std::string("in ") + (sym ? sym->name : "?");
  };
  row("Longest time IRQ stays masked (demonstration, 1.2 s from task0 on): interrupt",
      Range{in_exception.cycles, in_exception.cycles}, where(in_exception.pc));
  row("  at task level (critical section)", Range{at_task_level.cycles, at_task_level.cycles},
      where(at_task_level.pc));
}

// ---------------------------------------------------------- footprint
void footprint() {
  Bench b("application/torvanex.elf");
  const sam7sim::ElfImage& img = b.sim().image();
  uint32_t flash = 0, ram = 0;
  for (const auto& seg : img.segments) {
    if (seg.load_addr >= 0x00100000 && seg.load_addr < 0x00200000) flash += seg.bytes.size();
    if (seg.run_addr >= 0x00200000 && seg.run_addr < 0x00300000) ram += seg.mem_size;
  }
  const uint32_t stack = img.symbol("Stack_Top")->addr - img.symbol("Stack_Mem")->addr;
  char buf[160];
  std::printf("\n| Footprint of torvanex.elf | Bytes | Of |\n|---|---:|---:|\n");
  std::printf("| Flash (code, constants, initial data) | %u | 65536 (%.1f %%) |\n", flash,
              100.0 * flash / 65536);
  std::printf("| RAM up to Stack_Top | %u | 16384 (%.1f %%) |\n", ram, 100.0 * ram / 16384);
  std::snprintf(buf, sizeof buf, "| of which the mode stacks (IRQ %u, System 8, Supervisor %u) | %u | |\n",
                img.symbol("IRQ_Stack_Size")->addr, img.symbol("SVC_Stack_Size")->addr, stack);
  std::printf("%s", buf);
}

void print_rows() {
  std::printf("| Measurement | MCK cycles | At 47.9232 MHz | Note |\n|---|---:|---:|---|\n");
  for (const Row& r : g_rows)
    std::printf("| %s | %s | %s | %s |\n", r.what.c_str(), r.cycles.c_str(), r.time.c_str(),
                r.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: firmware_bench FIRMWARE_DIR\n"
                         "Counts the firmware's costs in simulated cycles and prints a table.\n");
    return argc == 2 ? 0 : 2;
  }
  g_dir = argv[1];
  try {
    ping_pong();
    interrupt_switch();
    tick_cost();
    demo_latency_and_masking();
    print_rows();
    footprint();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "firmware_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
