// Runs the stress image (images/stress_image.cpp) on the simulated board:
// sets its seed and operation count at main, then runs it in slices of
// pseudo-random length (from the same seed), toggling PA7 after each, so that
// the PIOA change interrupt comes at moments the firmware does not choose,
// until the firmware reports through semihosting.
#pragma once

#include <cstdint>
#include <string>

namespace torvanex::system {

struct BoardStressResult {
  bool passed = false;       // the firmware exited with status 0
  std::string report;        // what it printed, or why the run failed
  uint32_t operations = 0;   // StressDone
  uint32_t interrupts = 0;   // StressInterrupts
  uint64_t instructions = 0;
};

BoardStressResult run_board_stress(const std::string& image, uint32_t seed, uint32_t operations);

}  // namespace torvanex::system
