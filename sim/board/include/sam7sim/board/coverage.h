// Code coverage of the firmware: which source lines ran and how often, from
// the image's DWARF line table, written as an lcov tracefile (genhtml makes
// the HTML report; `lcov -a` merges several runs).
//
// A line's count is the largest execution count among the instructions the
// line table gives it; a line with code that never ran counts 0. Functions
// are the image's function symbols, counted by their first instruction.
//
// With branches, the file also has branch data: for each conditional
// instruction that ran (ARM: any condition but AL; Thumb: the conditional
// branches) the times its condition passed (branch 0) and failed (branch 1).
// Conditional instructions that never ran are not listed: which halfwords of
// code that never ran are instructions, and in which state, is not known.
#pragma once

#include <sam7sim/board/observers.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sam7sim {

class Coverage {
 public:
  explicit Coverage(Observers& observers, bool branches = false);
  ~Coverage();
  Coverage(const Coverage&) = delete;
  Coverage& operator=(const Coverage&) = delete;

  // Times the instruction at addr ran (addr as the image links it).
  uint64_t count(uint32_t addr) const;
  // How often the conditional instruction at addr passed and failed its
  // condition; nothing if it is not one, never ran, or branches are off.
  struct Outcomes {
    uint64_t passed = 0, failed = 0;
  };
  std::optional<Outcomes> outcomes(uint32_t addr) const;
  // The tracefile; `test_name` goes into its TN: line. False on a write error.
  bool write_lcov(std::FILE* out, const std::string& test_name) const;

 private:
  // The same, from the counts as they stand (the public ones bring them
  // up to date first).
  uint64_t counted(uint32_t addr) const;
  std::optional<Outcomes> outcome_of(uint32_t addr) const;
  void sync() const;

  Simulator& sim_;
  std::vector<uint32_t> counts_;  // per code slot
  std::vector<uint32_t> conditions_;  // per code slot, with branches
};

}  // namespace sam7sim
