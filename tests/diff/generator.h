// Random ARMv4T test programs for the differential test.
//
// A program sets r0-r14 and the flags to random values, runs a block of
// random ARM and Thumb instructions of every class that User mode allows,
// then stores r0-r14, the CPSR and a checksum of its data buffer and prints
// them as one line through semihosting:
//
//   DUMP r0=xxxxxxxx ... r14=xxxxxxxx cpsr=xxxxxxxx sum=xxxxxxxx
//
// The same seed always gives the same program. Encodings whose result the
// architecture leaves unpredictable are never generated, and every data
// access is aligned and inside the data buffer, so any two correct ARMv4T
// implementations print the same line.
#pragma once

#include <cstdint>
#include <string>

namespace armdiff {

// Memory map of a program: code in the board's flash, data in its SRAM.
inline constexpr uint32_t kCodeBase = 0x00100000;
inline constexpr uint32_t kBufferBase = 0x00200000;  // random data the block works on
inline constexpr uint32_t kBufferSize = 0x3C00;
inline constexpr uint32_t kSaveArea = kBufferBase + kBufferSize;  // dump scratch, 1 KB

struct Program {
  std::string source;         // assembly for arm-none-eabi-as (unified syntax)
  unsigned instructions = 0;  // instructions of the random mix
  unsigned setups = 0;        // pointer, index and shift-amount loads that serve them
};

// Generates the program for `seed` with at least `instructions` random
// instructions in its test block.
Program generate_program(uint64_t seed, unsigned instructions);

// Line of the source that starts the fixed run-time part (dump and traps);
// everything above it is specific to the seed.
inline constexpr const char* kRuntimeMarker = "@ ---- run time";

}  // namespace armdiff
