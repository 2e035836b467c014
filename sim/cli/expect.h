// The command's checks for scripts without Python (--expect-symbol,
// --expect-pin): parsed with the command line, looked up in the image before
// the run, evaluated during and after it. A failed check gives one line
// saying what was found and what was expected.
#pragma once

#include <sam7sim/board/simulator.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sam7sim::cli {

// NAME OP VALUE, OP one of = != < <= > >=: a firmware variable of 1, 2, 4 or
// 8 bytes, compared as an unsigned number after the run.
struct SymbolExpectation {
  std::string text;  // as given, for messages
  std::string name;
  std::string op;
  uint64_t value = 0;
  Symbol symbol;  // found by resolve()
};

// PAn=LEVEL[@TIME]: the pin's level at the first instruction boundary at or
// after TIME, or at the end of the run.
struct PinExpectation {
  std::string text;
  unsigned pin = 0;
  bool level = false;
  std::optional<uint64_t> time_ps;
  std::optional<bool> seen;  // the level found (set during the run)
  uint64_t seen_ps = 0;
};

// TEXT: the firmware sends these bytes on the debug unit's UART during the
// run (\n, \r, \t, \\ and \xHH stand for the bytes they name).
struct UartExpectation {
  std::string text;
  std::string bytes;
};

// Parse one option value; false with `error` set (one line).
bool parse_symbol_expectation(const std::string& text, SymbolExpectation& out, std::string& error);
bool parse_pin_expectation(const std::string& text, PinExpectation& out, std::string& error);
bool parse_uart_expectation(const std::string& text, UartExpectation& out, std::string& error);

// Looks each variable up in the image: it must exist, lie in flash or SRAM
// and have 1, 2, 4 or 8 bytes, and the value must fit. False with `error`.
bool resolve(const ElfImage& image, std::vector<SymbolExpectation>& checks, std::string& error);

// The failures after the run (one line each), empty when every check held.
// Pin checks that were never reached failed: the run ended before their time.
// `uart_sent` is every byte the firmware sent on the UART.
std::vector<std::string> failed_expectations(Simulator& sim, const std::vector<SymbolExpectation>& symbols,
                                             const std::vector<PinExpectation>& pins,
                                             const std::vector<UartExpectation>& uart, const std::string& uart_sent);

}  // namespace sam7sim::cli
