// What the benchmark image and the benchmark program agree on: the scenario
// numbers and the task priorities. Plain integers: the host program includes
// this too.

#ifndef TORVANEX_BENCH_SCENARIOS_H
#define TORVANEX_BENCH_SCENARIOS_H

// Chosen through BenchScenario when main is reached.
enum : unsigned {
    kBenchNone = 0u,
    kBenchPingPong = 1u,   // two tasks and two semaphores, no tick
    kBenchIntSwitch = 2u,  // each tick readies a task above the running one
    kBenchTick = 3u,       // BenchTasks application tasks, all delayed
};

enum : unsigned {
    kBenchBoardPrio = 0u,  // brings up the board, then suspends itself
    kBenchHighPrio = 1u,
    kBenchPingPrio = 3u,
    kBenchPongPrio = 4u,
    kBenchLowPrio = 4u,
    kBenchFirstTickPrio = 1u,  // kBenchTick: priorities 1 .. BenchTasks
};

// kBenchTick: at most this many application tasks (the control blocks left
// beside the idle, statistics and timer tasks and the board task).
constexpr unsigned kBenchMaxTickTasks = 6u;

#endif  // TORVANEX_BENCH_SCENARIOS_H
