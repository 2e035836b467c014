// Code coverage of the firmware: which source lines ran and how often, from
// the image's DWARF line table, written as an lcov tracefile (genhtml makes
// the HTML report; `lcov -a` merges several runs).
//
// A line's count is the largest execution count among the instructions the
// line table gives it; a line with code that never ran counts 0. Functions
// are the image's function symbols, counted by their first instruction.
#pragma once

#include <sam7sim/board/observers.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sam7sim {

class Coverage {
 public:
  explicit Coverage(Observers& observers);
  ~Coverage();
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;

  // Times the instruction at addr ran (addr as the image links it).
  uint64_t count(uint32_t addr) const;
  // The tracefile; `test_name` goes into its TN: line. False on a write error.
  bool write_lcov(std::FILE* out, const std::string& test_name) const;

 private:
  Simulator& sim_;
  std::vector<uint32_t> counts_;  // per code slot
};

}  // namespace sam7sim
