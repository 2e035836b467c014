// The end-of-run summary: simulated and host time, instruction and cycle
// counts, speed, and what the LEDs did.
#include <sam7sim/cli/summary.h>

#include <sam7sim/chip/pit.h>
#include <sam7sim/chip/text.h>

#include <algorithm>
#include <cinttypes>

namespace sam7sim {

// figures may be null, which leaves the activity section out.
std::string run_summary(Simulator& sim, const ActivityFigures* figures) {
  const Machine& m = sim.machine();
  const double host = sim.host_time().count();
  const double simulated = static_cast<double>(sim.now_ps()) * 1e-12;
  std::string s = "sam7sim summary\n";
  s += "  simulated time   " + format_time(sim.now_ps()) + "\n";
  s += format("  instructions     %" PRIu64 "\n", sim.instructions());
  s += format("  cycles           %" PRIu64 "\n", sim.cycles());
  const double mck = m.mck_hz();
  s += mck >= 1e6 ? format("  MCK              %.4f MHz\n", mck * 1e-6)
                  : format("  MCK              %.3f kHz\n", mck * 1e-3);
  // The periodic interval timer, when it counts: on this board, the tick.
  const uint32_t pit_mr = sim.peripheral("PIT_MR");
  // Bit 24 decides whether the line appears at all; bit 25 only decides whether the interrupt is
  // noted as disabled.
  if ((pit_mr & (1u << 24)) != 0 && mck > 0) {
    // The low 20 bits hold the count less one: a field of 2999 gives 3000 * kPrescale MCK cycles.
    const uint32_t period = Pit::kPrescale * ((pit_mr & 0xFFFFF) + 1);
    s += format("  PIT              every %u MCK cycles, %.3f per second%s\n", period, mck / period,
                       (pit_mr & (1u << 25)) != 0 ? "" : " (its interrupt disabled)");
  }
  s += format("  host time        %.3f s\n", host);
  // A host time of zero would make both quotients meaningless, so the speed line is left out.
  if (host > 0)
    s += format("  speed            %.1f MIPS, %.2fx real time\n",
                       static_cast<double>(sim.instructions()) / host * 1e-6, simulated / host);
  if (sim.resets() != 0) s += format("  chip resets      %u\n", sim.resets());
  for (unsigned led = 1; led <= 4; ++led) {
    const std::vector<LedToggle>& t = sim.led_toggles(led);
    s += format("  LED%u (PA%u)       %zu toggle%s", led, led - 1, t.size(), t.size() == 1 ? "" : "s");
    // The last full on+off cycle is the blink period; earlier intervals may
    // be start-up writes (LED_Init), so the whole range is shown beside it.
    if (t.size() >= 3) {
      // Three toggles bound two neighbouring intervals. With toggles at 0 ms (to lit), 200 ms and
      // 500 ms, a is 200 ms on, b is 300 ms off, and the period is 500 ms. If the first of the
      // three turned the LED off, a and b swap roles.
      const size_t n = t.size();
      const uint64_t a = t[n - 2].time_ps - t[n - 3].time_ps;  // in state t[n-3].lit
      const uint64_t b = t[n - 1].time_ps - t[n - 2].time_ps;
      const uint64_t on = t[n - 3].lit ? a : b, off = t[n - 3].lit ? b : a;
      // These starting values make the first interval replace both bounds.
      uint64_t lo = UINT64_MAX, hi = 0;
      for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, t[i].time_ps - t[i - 1].time_ps);
        hi = std::max(hi, t[i].time_ps - t[i - 1].time_ps);
      }
      s += "; last period " + format_time(a + b) + " (on " + format_time(on) + ", off " + format_time(off) +
           "); intervals " + format_time(lo) + " to " + format_time(hi);
    }
    s += "\n";
  }
  if (figures != nullptr) s += activity_text(*figures, sim.image(), mck);
  if (sim.kernel() != nullptr) {
    // Only the stack watch measures depth and CPU time; without it the table falls back to what
    // the kernel's own records in memory show.
    s += sim.stack_watch() != nullptr ? stack_table(sim)
                                      : "  tasks (stack use and CPU time need --stack-watch)\n" + task_table(sim);
  }
  return s;
}

// Reads the tasks from simulated memory at the time of the call, lowest prio number first. Without
// a kernel view it returns the reason as a line of text rather than an empty string.
std::string task_table(Simulator& sim) {
  const KernelView* k = sim.kernel();
  if (k == nullptr) return "no kernel tasks: " + sim.no_kernel_reason() + "\n";
  const Bus& bus = sim.machine().bus();
  std::vector<TaskInfo> tasks = k->tasks(bus);
  std::sort(tasks.begin(), tasks.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.prio < b.prio; });
  const bool running = k->running(bus);
  std::string s = format("  %-6s %4s  %-22s %-36s %s\n", "thread", "prio", "name", "state", "stack");
  for (const TaskInfo& t : tasks) {
    std::string stack = "unknown";
    // A zero top means the stack's extent is not known. The top is exclusive, so the last address
    // printed is one less: bottom 0x00200100 and top 0x00200200 print as 0x00200100-0x002001FF,
    // 256 bytes.
    if (t.extent_top != 0)
      stack = format("0x%08X-0x%08X, %u bytes (%s)", t.extent_bottom, t.extent_top - 1, t.extent_top - t.extent_bottom,
                     t.stack_symbol.empty() ? "task record" : t.stack_symbol.c_str());
    // The thread number is the priority plus one, so prio 0 is listed as thread 1.
    s += format("  %-6u %4u  %-22s %-36s %s\n", t.prio + 1u, t.prio, t.label().c_str(), t.state_text(running).c_str(),
                stack.c_str());
  }
  if (tasks.empty()) s += "  (no task created yet)\n";
  return s;
}

// Unlike task_table(), this lists what the stack watch recorded during the run, including tasks
// deleted since. It returns an empty string when there is no watch.
std::string stack_table(Simulator& sim) {
  const StackWatch* w = sim.stack_watch();
  if (w == nullptr) return "";
  // At least 1, so that a run of no cycles gives 0% instead of dividing by zero.
  const double total = static_cast<double>(std::max<uint64_t>(w->cycles(), 1));
  std::vector<StackUse> tasks = w->tasks();
  // Stable, because a deleted task and a later one can share a priority: they stay in the order in
  // which the watch lists them.
  std::stable_sort(tasks.begin(), tasks.end(), [](const StackUse& a, const StackUse& b) { return a.prio < b.prio; });
  std::string s = format("  %-22s %4s %6s %14s %7s %10s  %s\n", "task", "prio", "stack", "deepest use", "CPU",
                         "switches", "stack from");
  for (const StackUse& t : tasks) {
    const double pct = t.size() != 0 ? 100.0 * t.used() / t.size() : 0;
    s += format("  %-22s %4u %6u %6u %5.1f%% %6.2f%% %10" PRIu64 "  %s%s%s\n", t.name.c_str(), t.prio, t.size(), t.used(),
                pct, 100.0 * static_cast<double>(t.cycles) / total, t.switches_in, t.source.c_str(),
                t.alive ? "" : ", deleted", t.overflowed() ? ", OVERFLOWED" : "");
  }
  if (tasks.empty()) s += "  (no task ran)\n";
  // The processor modes have stacks but no priority, CPU share or switch count, so those columns
  // are filled with empty strings.
  for (const StackUse& m : w->modes()) {
    const double pct = m.size() != 0 ? 100.0 * m.used() / m.size() : 0;
    s += format("  %-22s %4s %6u %6u %5.1f%% %7s %10s  %s\n", (m.name + " mode").c_str(), "", m.size(), m.used(), pct,
                "", "", m.source.c_str());
  }
  s += "  (stack and use in bytes; CPU: share of the MCK cycles since the start, in System mode as the running task)\n";
  return s;
}

}  // namespace sam7sim
