// demo_summary: runs the LED demonstration image on the simulated board and
// prints what the firmware itself counted: the tick and its rate, processor
// usage, context switches, and the two LEDs' toggles and periods. tools/demo
// prints this after the live run; the board is deterministic, so a second
// run of the same length shows the same state.
//
//   demo_summary [--seconds N] FILE.elf

#include <sam7sim/simulator.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using sam7sim::RunOutcome;
using sam7sim::Simulator;

constexpr double kPsPerMs = 1e9;

int usage(const char* message) {
  if (message != nullptr) std::fprintf(stderr, "demo_summary: %s\n", message);
  std::fprintf(stderr, "usage: demo_summary [--seconds N] FILE.elf\n");
  return 2;
}

bool ran(const RunOutcome& r, RunOutcome::Kind expected, const Simulator& sim) {
  if (r.kind == expected) return true;
  std::fprintf(stderr, "demo_summary: the run stopped early%s%s\n", r.message.empty() ? "" : ": ",
               r.message.c_str());
  if (sim.fault()) std::fprintf(stderr, "%s\n", sim.fault()->text(&sim.image()).c_str());
  return false;
}

// "LED 2  12 toggles, every 199.986 ms": the interval between its last two
// changes, which in the demonstration is its steady rate.
void print_led(const Simulator& sim, unsigned led) {
  const std::vector<sam7sim::LedToggle>& t = sim.led_toggles(led);
  std::printf("  LED %u (PA%u)       %zu toggles", led, led - 1, t.size());
  if (t.size() >= 2) {
    const double every = static_cast<double>(t.back().time_ps - t[t.size() - 2].time_ps) / kPsPerMs;
    std::printf(", every %.3f ms (blink period %.3f ms)", every, 2 * every);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(nullptr);
      return 0;
    }
    if (arg == "--seconds") {
      if (i + 1 >= argc) return usage("--seconds needs a number");
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds >= 0.2 && seconds <= 100000.0))
        return usage("--seconds needs a number from 0.2 to 100000");
    } else if (path == nullptr && !arg.starts_with("-")) {
      path = argv[i];
    } else {
      return usage(("unexpected argument '" + arg + "'").c_str());
    }
  }
  if (path == nullptr) return usage("no image given");

  try {
    Simulator sim;
    sim.load(path);
    const uint64_t total = static_cast<uint64_t>(seconds * sam7sim::kPsPerSecond);

    // The tick rate, between the first and the last tick of the run.
    if (!ran(sim.run_until("Tmr_TickISR_Handler", total), RunOutcome::Kind::kBreakpoint, sim)) return 3;
    const uint64_t first_ps = sim.now_ps();
    const uint32_t first_tick = sim.read<uint32_t>("OSTime");
    if (!ran(sim.run_for(total - sim.now_ps()), RunOutcome::Kind::kTimeLimit, sim)) return 3;
    const uint64_t end_ps = sim.now_ps();
    const uint32_t ticks = sim.read<uint32_t>("OSTime");
    const uint32_t switches = sim.read<uint32_t>("OSCtxSwCtr");
    const int usage_pct = sim.read<int8_t>("OSCPUUsage");
    const bool stat_ready = sim.read<uint8_t>("OSStatRdy") != 0;
    const uint32_t timer_ticks = sim.read<uint32_t>("OSTmrTime");
    if (!ran(sim.run_until("Tmr_TickISR_Handler", sam7sim::ms(2)), RunOutcome::Kind::kBreakpoint, sim))
      return 3;
    const double rate = static_cast<double>(sim.read<uint32_t>("OSTime") - first_tick) *
                        sam7sim::kPsPerSecond / static_cast<double>(sim.now_ps() - first_ps);

    std::printf("Torvanex on the board, after %.3f s of simulated time\n",
                static_cast<double>(end_ps) / sam7sim::kPsPerSecond);
    std::printf("  tick (OSTime)     %u ticks, %.3f per second\n", ticks, rate);
    std::printf("  timer task        woken %u times (every 100 ticks)\n", timer_ticks);
    if (stat_ready)
      std::printf("  CPU usage         %d %% (OSCPUUsage)\n", usage_pct);
    else
      std::printf("  CPU usage         not measured yet (statistics still calibrating)\n");
    std::printf("  context switches  %u (OSCtxSwCtr)\n", switches);
    print_led(sim, 2);
    print_led(sim, 3);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_summary: %s\n", e.what());
    return 2;
  }
}
