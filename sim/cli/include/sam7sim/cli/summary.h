// The end-of-run summary: simulated and host time, instruction and cycle
// counts, speed, what the LEDs did, and the recorded figures of interrupts
// and tasks.
#pragma once

#include <sam7sim/board/activity.h>
#include <sam7sim/board/simulator.h>
#include <sam7sim/chip/text.h>

#include <string>

namespace sam7sim {

// With the kernel in the image, the summary ends with the per-task table
// (task_figures); with `figures`, the interrupts, the masked stretches and
// the tasks' shares and response times come before it.
std::string run_summary(Simulator& sim, const ActivityFigures* figures = nullptr);

// The kernel's tasks now, one line each: GDB thread id, priority, name,
// state, stack extent (and where it comes from). A line saying why for an
// image without the kernel.
std::string task_table(Simulator& sim);

// The stack watch's figures (the watch must be on): per task its priority,
// stack size, deepest use in bytes and in % of the size, CPU time share (%
// of the MCK cycles since the watch started, counted exactly) and the
// switches into it; then the start-up's mode stacks.
std::string stack_table(Simulator& sim);

}  // namespace sam7sim
