// The end-of-run summary: simulated and host time, instruction and cycle
// counts, speed, what the LEDs did, and the recorded figures of interrupts
// and tasks.
#pragma once

#include <sam7sim/board/activity.h>
#include <sam7sim/board/simulator.h>
#include <sam7sim/chip/text.h>

#include <string>

namespace sam7sim {

// With `figures`, the interrupts, the masked stretches and the tasks too.
std::string run_summary(Simulator& sim, const ActivityFigures* figures = nullptr);

}  // namespace sam7sim
