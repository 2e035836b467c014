// The differential test's program generator, inside: the state it keeps
// while it writes a program, shared by its three parts (generator.cpp: the
// helpers and the program's frame; generator_arm.cpp: the ARM-state mix;
// generator_thumb.cpp: the Thumb-state mix).
#pragma once

#include "generator.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace armdiff::detail {

inline constexpr uint32_t kBufferEnd = kBufferBase + kBufferSize;
inline constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
inline constexpr unsigned kAlways = 14;  // condition code AL

inline const char* const kReg[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
inline const char* const kCond[15] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                               "hi", "ls", "ge", "lt", "gt", "le", ""};
inline const char* const kShift[4] = {"lsl", "lsr", "asr", "ror"};

constexpr uint16_t bit(unsigned reg) { return uint16_t(1u << reg); }

std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "{r0, r4, lr}" for the registers whose bits are set in `mask`.
std::string register_list(uint16_t mask);

// splitmix64: small, fast and the same on every host.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t word() { return uint32_t(next() >> 32); }
  // 0 <= result < n
  uint32_t below(uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  Program run(unsigned instructions);

 private:
  // ---- output
  void op(const std::string& text) {  // an instruction of the random mix
    *out_ += "\t" + text + "\n";
    ++count_;
    ++since_pool_;
  }
  void setup(const std::string& text) {  // an instruction that prepares one
    *out_ += "\t" + text + "\n";
    ++setups_;
    ++since_pool_;
  }
  void raw(const std::string& text) { *out_ += text + "\n"; }
  std::string label() { return strf("L%u", labels_++); }
  void literal_pool();

  // ---- registers and what the generator knows about their values
  uint32_t value();
  unsigned dest(uint16_t avoid = 0);                 // r0-r14, not reserved
  unsigned source(bool pc_ok, uint16_t avoid = 0);   // r0-r14, or r15 too
  unsigned low_dest(uint16_t avoid = 0);             // r0-r7, not reserved
  unsigned low_source(uint16_t avoid = 0);
  unsigned base_register(unsigned limit);            // r0 to r(limit-1)
  unsigned condition() { return rng_.chance(70) ? kAlways : rng_.below(14); }
  void clobber(unsigned reg) { known_[reg].reset(); }
  void clobber_list(uint16_t mask);
  void load_constant(unsigned reg, uint32_t value);
  uint32_t pointer(unsigned reg, uint32_t align, uint32_t before, uint32_t after);
  uint32_t thumb_sp_pointer(uint32_t before, uint32_t after);
  uint32_t nearby(uint32_t base, uint32_t align, uint32_t reach);
  uint32_t index_for(uint32_t magnitude, std::string& shift);
  void merge(const std::array<std::optional<uint32_t>, 16>& other);

  // ---- ARM state
  void arm_any();
  void arm_straight();
  void arm_region(unsigned n);
  void arm_skippable(const std::string& target, unsigned n);
  std::string arm_operand2(bool& register_shift, bool& carry_edge);
  void arm_data_processing();
  void arm_multiply();
  void arm_transfer();
  void arm_halfword();
  void arm_block();
  void arm_swap();
  void arm_status();
  void arm_branch();
  void arm_branch_link();
  void arm_call();
  void arm_jump();
  void arm_checkpoint();
  void arm_observe_flags();
  void thumb_excursion();

  // ---- Thumb state
  void thumb_any();
  void thumb_straight();
  void thumb_region(unsigned n);
  void thumb_skippable(const std::string& target, unsigned n);
  void thumb_shift_immediate();
  void thumb_add_subtract();
  void thumb_immediate();
  void thumb_alu();
  void thumb_high_register();
  void thumb_register_offset();
  void thumb_immediate_offset();
  void thumb_sp_relative();
  void thumb_address();
  void thumb_push_pop();
  void thumb_block();
  void thumb_branch();
  void thumb_branch_link();
  void thumb_jump();
  void thumb_checkpoint();

  Rng rng_;
  std::string main_, subroutines_;
  std::string* out_ = &main_;
  std::array<std::optional<uint32_t>, 16> known_{};
  uint16_t reserved_ = 0;  // registers the code being generated must not write
  unsigned labels_ = 0;
  unsigned count_ = 0, setups_ = 0, since_pool_ = 0;
};

}  // namespace armdiff::detail
