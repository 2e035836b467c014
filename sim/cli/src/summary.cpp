// The end-of-run summary: simulated and host time, instruction and cycle
// counts, speed, and what the LEDs did.
#include <sam7sim/cli/summary.h>

#include <sam7sim/chip/pit.h>
#include <sam7sim/chip/text.h>

#include <algorithm>
#include <cinttypes>

namespace sam7sim {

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
  if ((pit_mr & (1u << 24)) != 0 && mck > 0) {
    const uint32_t period = Pit::kPrescale * ((pit_mr & 0xFFFFF) + 1);
    s += format("  PIT              every %u MCK cycles, %.3f per second%s\n", period, mck / period,
                       (pit_mr & (1u << 25)) != 0 ? "" : " (its interrupt disabled)");
  }
  s += format("  host time        %.3f s\n", host);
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
      const size_t n = t.size();
      const uint64_t a = t[n - 2].time_ps - t[n - 3].time_ps;  // in state t[n-3].lit
      const uint64_t b = t[n - 1].time_ps - t[n - 2].time_ps;
      const uint64_t on = t[n - 3].lit ? a : b, off = t[n - 3].lit ? b : a;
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
  return s;
}

}  // namespace sam7sim
