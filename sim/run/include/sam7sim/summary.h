// The end-of-run summary: simulated and host time, instruction and cycle
// counts, speed, and what the LEDs did.
#pragma once

#include <sam7sim/simulator.h>

#include <string>

namespace sam7sim {

std::string run_summary(Simulator& sim);

// "1.234567 s", "12.345 ms", "500 ns": a time for people.
std::string format_time(uint64_t ps);

}  // namespace sam7sim
