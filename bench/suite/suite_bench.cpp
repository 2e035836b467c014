// suite_bench: the benchmark suite on the simulated board. Runs each test of
// the suite's image (suite_image.cpp) for a warm-up period and two measured
// periods of simulated time and prints the operations per period as a table
// in Markdown. Simulated time is exact, so every run gives the same figures.
//
//   suite_bench FIRMWARE_DIR [BASELINE_DIR]
//
// With a second firmware build directory (for example a build of an older
// tree), its figures stand beside the first's, with the ratio.

#include "suite_tests.h"

#include <sam7sim/board/simulator.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

using sam7sim::ms;
using sam7sim::RunOutcome;
using sam7sim::Simulator;

constexpr const char* kImage = "/bench/suite/suite_image.elf";
constexpr unsigned kWarmUp = 1;    // the first period includes the start-up
constexpr unsigned kMeasured = 2;

struct Test {
  unsigned id;
  const char* name;
  const char* operation;
};
constexpr Test kTests[] = {
    {kSuiteBasic, "Basic processing", "a pass of the fixed computation"},
    {kSuiteCooperative, "Cooperative scheduling", "a hand-on to the next of 5 tasks"},
    {kSuitePreemptive, "Preemptive scheduling", "a run of one of 5 tasks (resumed by the one below)"},
    {kSuiteInterrupt, "Interrupt processing", "AIC_ISCR, handler posts, task takes the semaphore"},
    {kSuiteIntPreempt, "Interrupt preemption", "AIC_ISCR, handler resumes a higher task, it suspends"},
    {kSuiteMessage, "Message processing", "a 16-byte message sent and received through a queue"},
    {kSuiteSync, "Synchronisation", "a semaphore taken and given"},
    {kSuiteMemory, "Memory allocation", "a 128-byte block got and put back"},
};

// Operations per period: the mean of the measured periods.
double run_test(const std::string& dir, const Test& t) {
  Simulator sim;
  sim.load(dir + kImage);
  const std::string what = std::string(t.name) + ": ";
  RunOutcome r = sim.run_until_pc(sim.symbol("main").addr, ms(50));
  if (r.kind != RunOutcome::Kind::kBreakpoint) throw std::runtime_error(what + "main not reached");
  if (!sim.machine().bus().poke(sim.symbol("SuiteTest").addr, 4, t.id))
    throw std::runtime_error(what + "cannot write SuiteTest");
  const uint64_t period_ms = kSuitePeriodTicks;  // 1 ms ticks
  const uint64_t limit = (kWarmUp + kMeasured + 1) * period_ms + 100;
  for (uint64_t spent = 0; sim.read<uint32_t>("SuitePeriods") < kWarmUp + kMeasured; spent += 10) {
    if (spent > limit) throw std::runtime_error(what + "the reporter did not report in time");
    r = sim.run_for(ms(10));
    if (r.kind != RunOutcome::Kind::kTimeLimit) {
      std::string text = what + "the run stopped";
      if (!r.message.empty()) text += ": " + r.message;
      if (sim.fault()) text += "\n" + sim.fault()->text(&sim.image());
      throw std::runtime_error(text);
    }
  }
  if (const uint32_t errors = sim.read<uint32_t>("SuiteErrors"))
    throw std::runtime_error(what + std::to_string(errors) + " kernel calls failed");
  double sum = 0;
  for (unsigned p = kWarmUp; p < kWarmUp + kMeasured; ++p) sum += sim.read<uint32_t>("SuiteReport", p);
  const double mean = sum / kMeasured;
  if (mean <= 0) throw std::runtime_error(what + "no operations counted");
  return mean;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr,
                 "usage: suite_bench FIRMWARE_DIR [BASELINE_DIR]\n"
                 "Runs the benchmark suite's image on the simulated board and prints the\n"
                 "operations per period (%u ticks of 1 ms, simulated time) of each test;\n"
                 "with BASELINE_DIR, that build's figures and the ratio beside them.\n",
                 kSuitePeriodTicks);
    return argc >= 2 && std::string(argv[1]) == "--help" ? 0 : 2;
  }
  const bool compare = argc == 3;
  try {
    std::printf("| Test | One operation | Operations per %u ms |%s\n|---|---|---:|%s\n",
                kSuitePeriodTicks, compare ? " Baseline | Ratio |" : "",
                compare ? "---:|---:|" : "");
    for (const Test& t : kTests) {
      const double ops = run_test(argv[1], t);
      std::printf("| %s | %s | %.0f |", t.name, t.operation, ops);
      if (compare) {
        const double base = run_test(argv[2], t);
        std::printf(" %.0f | %.2f× |", base, ops / base);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "suite_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
