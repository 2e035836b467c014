// The end-of-run summary: simulated and host time, instruction and cycle
// counts, speed, and what the LEDs did.
#pragma once

#include <sam7sim/board/simulator.h>
#include <sam7sim/chip/text.h>

#include <string>

namespace sam7sim {

std::string run_summary(Simulator& sim);

}  // namespace sam7sim
