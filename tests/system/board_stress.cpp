/*
 * Carries one seed from loading the image to a verdict. Firmware output and the host's own
 * messages share one report, and once main is reached the outcome of the last slice alone decides
 * whether the run passed.
 */
#include "board_stress.h"

#include <sam7sim/board/simulator.h>

namespace torvanex::system {

BoardStressResult run_board_stress(const std::string& image, uint32_t seed, uint32_t operations) {
  using namespace sam7sim;
  constexpr uint32_t kPin = 1u << 7;
  // Far more simulated time than the operations take: a firmware that hangs
  // is reported, not waited for.
  const uint64_t limit_ps = seconds(60) + ms(10) * operations;
  BoardStressResult result;
  Simulator sim;
  sim.machine().set_warning_sink([](void*, std::string_view) {}, nullptr);
  sim.load(image);
  sim.set_semihosting(true);
  sim.set_output([](void* ctx, int, std::string_view text) { static_cast<BoardStressResult*>(ctx)->report += text; },
                 &result);
  if (sim.run_until("main", seconds(1)).kind != RunOutcome::Kind::kBreakpoint) {
    result.report = "the stress image did not reach main";
    return result;
  }
  const uint32_t words[2] = {seed, operations};
  const char* names[2] = {"StressSeed", "StressOperations"};
  // Poked only at main, because start-up code that initialises RAM would overwrite earlier values.
  for (int i = 0; i < 2; ++i) sim.machine().bus().poke_bytes(sim.symbol(names[i]).addr, &words[i], 4);

  uint32_t rng = seed * 2654435761u + 1u;
  bool high = true;
  RunOutcome out;
  for (;;) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    out = sim.run_for(ns(2'000 + rng % 400'000));  // 2 us .. 402 us
    // Only an expired slice keeps the loop going; an exit, fault or error ends it.
    if (out.kind != RunOutcome::Kind::kTimeLimit) break;
    if (sim.now_ps() > limit_ps) {
      result.report += "the stress run did not finish in time";
      break;
    }
    // The level starts high, so the first drive is low and every slice ends in an edge.
    high = !high;
    sim.machine().pioa().drive(kPin, high ? kPin : 0u);
  }
  result.operations = sim.read<uint32_t>("StressDone");
  result.interrupts = sim.read<uint32_t>("StressInterrupts");
  result.instructions = sim.instructions();
  if (out.kind == RunOutcome::Kind::kFault) result.report += sim.fault()->text(&sim.image());
  if (out.kind == RunOutcome::Kind::kError) result.report += out.message;
  // After the time limit out still holds kTimeLimit, so that run fails without a fault or error.
  result.passed = out.kind == RunOutcome::Kind::kExit && out.exit_status == 0;
  return result;
}

}  // namespace torvanex::system
