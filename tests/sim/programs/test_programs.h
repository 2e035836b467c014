// Shared by the run-layer tests: paths of the ARM test programs assembled by
// this folder's CMakeLists, the timing the toggle program must show, and
// reading a file the command wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sam7sim::test {

inline std::string program(const std::string& name) { return std::string(TEST_PROGRAMS) + "/" + name + ".elf"; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct PinChange {
  uint64_t time_ps;
  bool high;
};

// toggle.elf at the reset clock (32768 Hz): after the first two changes PA0
// goes low 5 cycles after it went high and high 2 cycles after it went low,
// and every time is a whole number of cycles, rounded down to picoseconds.
inline void expect_toggle_timing(const std::vector<PinChange>& changes) {
  constexpr uint64_t kHz = 32768, kPs = 1'000'000'000'000ull;
  ASSERT_GT(changes.size(), 10u);
  uint64_t previous_cycle = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    const uint64_t t = changes[i].time_ps;
    const uint64_t cycle = (t * kHz + kPs - 1) / kPs;  // the cycle this time stamps
    EXPECT_EQ(cycle * kPs / kHz, t) << "not on a cycle boundary";
    if (i >= 2) {
      EXPECT_NE(changes[i].high, changes[i - 1].high);
      EXPECT_EQ(cycle - previous_cycle, changes[i].high ? 2u : 5u);
    }
    previous_cycle = cycle;
  }
}

}  // namespace sam7sim::test
