// Command line of sam7sim.
#pragma once

#include "expect.h"

#include <sam7sim/cli/uart_endpoint.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sam7sim::cli {

// Exit statuses of the sam7sim command.
enum ExitStatus : int {
  kExitOk = 0,         // a run limit was reached (or the firmware exited with 0)
  kExitFailure = 1,    // the firmware stopped with a semihosting reason other than ApplicationExit
  kExitBadInput = 2,   // bad command line or image: nothing ran
  kExitFault = 3,      // the firmware died: fault handler, or stopped with interrupts masked
  kExitSimError = 4,   // the run could not go on: unsupported semihosting call, output write error
  kExitExpectation = 5,  // an --expect-symbol, --expect-pin or --expect-uart check failed
  kExitInterrupted = 130,
};

struct Options {
  std::string elf;
  std::optional<uint64_t> time_ps;           // --time
  std::optional<uint64_t> max_instructions;  // --max-instructions
  std::optional<std::string> vcd;            // --vcd
  std::vector<std::string> print_symbols;    // --print-symbol, in the order given
  std::optional<uint16_t> gdb_port;          // --gdb (0: pick a free port)
  bool stack_watch = true;                   // --stack-watch / --no-stack-watch
  std::optional<UartConnection> uart;              // --uart
  std::vector<SymbolExpectation> expect_symbols;  // --expect-symbol
  std::vector<PinExpectation> expect_pins;        // --expect-pin
  std::vector<UartExpectation> expect_uart;       // --expect-uart
  uint64_t trace = 0;                        // instructions to trace, 0 = off
  std::optional<std::string> timeline;       // --timeline
  std::optional<uint64_t> timeline_from_ps;  // --timeline-from
  std::optional<uint64_t> timeline_to_ps;    // --timeline-to
  std::optional<std::string> timeline_start; // --timeline-start SYMBOL
  std::optional<std::string> summary_json;   // --summary-json
  std::optional<std::string> profile;        // --profile
  std::optional<uint64_t> profile_top;       // --profile-top
  std::optional<std::string> coverage;       // --coverage
  bool semihosting = false;
  bool leds = false;
  bool summary = false;  // --summary given
  bool vcd_masked = false;
  bool quiet = false;
  bool allow_unloaded_code = false;  // --allow-unloaded-code
  bool coverage_branches = false;    // --coverage-branches
  bool help = false;
  bool version = false;
};

inline constexpr uint64_t kDefaultTraceLimit = 100'000;

// Parses argv; on error returns false with `error` set (one line, no
// program name).
bool parse_options(int argc, char** argv, Options& opts, std::string& error);

const char* usage();

}  // namespace sam7sim::cli
