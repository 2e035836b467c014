// The simulated board running one of the firmware images, for the system
// tests: loading from the firmware build, running to a symbol, calling a
// firmware function, and reading the firmware's variables, frames and stacks.
//
// Every run also fails the test if the firmware did something the simulator
// only tolerates: a simulator warning (flash wait states too few for MCK, the
// interrupt controller's level stack overflowing for want of AIC_EOICR,
// registers it does not model, ...), behaviour the architecture leaves
// unpredictable, or a chip reset.
//
// With TORVANEX_COVERAGE_DIR set in the environment, every board records the
// firmware lines it ran and writes them there as an lcov tracefile when it
// goes (tools/coverage merges them into the kernel's report).
#pragma once

#include <sam7sim/board/coverage.h>
#include <sam7sim/board/observers.h>
#include <sam7sim/board/simulator.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace torvanex::system {

// The images, relative to the firmware build directory.
inline constexpr const char* kDemoImage = "application/torvanex.elf";
inline constexpr const char* kPortImage = "tests/system/images/port_image.elf";
inline constexpr const char* kServicesImage = "tests/system/images/services_image.elf";
inline constexpr const char* kOverflowImage = "tests/system/images/overflow_image.elf";

// A file of the firmware build under test: TORVANEX_FIRMWARE_DIR from the
// environment (CTest sets it for the builds with other options), else the
// default build's.
std::string firmware_path(const std::string& relative);

// MCK cycles per tick: the PIT counts MCK/16 and wraps every PIV + 1 counts.
inline constexpr uint64_t kCyclesPerTick = (0xBB2 + 1) * 16;
inline constexpr double kMckHz = 47'923'200.0;

// Words of a task's saved frame: CPSR, R0-R12, LR, PC.
inline constexpr unsigned kFrameCpsr = 0;
inline constexpr unsigned kFrameLr = 14;
inline constexpr unsigned kFramePc = 15;
inline constexpr unsigned kFrameWords = 16;

// A register's expected value in the bits of `mask`.
struct RegisterValue {
  const char* reg;
  uint32_t mask;
  uint32_t value;
};

class Board {
 public:
  explicit Board(const char* image);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  sam7sim::Simulator& sim() { return sim_; }

  // Runs until the next instruction is at `symbol` (its next visit, if the
  // board is there already); fails the test if it is not reached within
  // `limit_ps`.
  void run_to(std::string_view symbol, uint64_t limit_ps);
  // Runs to `symbol` again and again until `done()` holds there. False,
  // with the test failed, if a visit fails or `max_visits` pass without it.
  template <class Done>
  bool run_to_when(std::string_view symbol, uint64_t limit_ps, Done done,
                   unsigned max_visits = 10000) {
    for (unsigned i = 0; i < max_visits; ++i) {
      run_to(symbol, limit_ps);
      if (::testing::Test::HasFatalFailure()) return false;
      if (done()) return true;
    }
    ADD_FAILURE() << "the awaited state never came at " << std::string(symbol);
    return false;
  }
  // Runs for `duration_ps`; fails the test if the firmware dies on the way.
  void run_for(uint64_t duration_ps);
  // Calls the firmware function `symbol` (ARM or Thumb code) from where the board
  // stands, with `args` in r0-r3, runs it to its return and gives back r0.
  // The registers and CPSR of the current mode are put back afterwards.
  uint32_t call(std::string_view symbol, std::initializer_list<uint32_t> args = {},
                uint64_t limit_ps = 50'000'000'000);
  // Warnings issued so far are expected (the test provoked them on purpose).
  void accept_warnings() { warnings_seen_ = sim_.machine().warnings().size(); }

  uint32_t addr(std::string_view symbol) const { return sim_.symbol(symbol).addr; }
  // A function's address as a function pointer holds it: bit 0 set for Thumb code.
  uint32_t pointer_to(std::string_view function) const {
    const sam7sim::Symbol& s = sim_.symbol(function);
    return s.thumb ? s.addr | 1u : s.addr;
  }
  uint32_t word(uint32_t address) const { return sim_.read_word(address); }
  uint8_t byte(uint32_t address) const;
  uint32_t u32(std::string_view symbol, size_t index = 0) const {
    return sim_.read<uint32_t>(symbol, index);
  }
  uint8_t u8(std::string_view symbol, size_t index = 0) const {
    return sim_.read<uint8_t>(symbol, index);
  }
  void poke_word(uint32_t address, uint32_t value);
  uint32_t reg(std::string_view name) { return sim_.peripheral(name); }
  // Checks each register against its expected bits.
  void expect_registers(std::initializer_list<RegisterValue> expected);
  // A register write as the firmware makes it, with its side effects.
  void write_reg(std::string_view name, uint32_t value);

  // The control block of the task at `prio` and its saved frame.
  uint32_t tcb_of(unsigned prio) const { return u32("OSTCBPrioTbl", prio); }
  uint32_t current_tcb() const { return u32("OSTCBCur"); }
  uint32_t frame_of(uint32_t tcb) const { return word(tcb); }  // OSTCBStkPtr
  uint32_t frame_word(uint32_t tcb, unsigned n) const { return word(frame_of(tcb) + 4 * n); }

  // Fills [begin, end) with `pattern` words, and finds the lowest word that
  // no longer holds it: the bytes used of a stack that ends at `end`.
  void fill(uint32_t begin, uint32_t end, uint32_t pattern);
  uint32_t used_below(uint32_t begin, uint32_t end, uint32_t pattern) const;

 private:
  static void on_unpredictable(void* ctx, sam7sim::Cpu& cpu, sam7sim::Unpredictable what,
                               uint32_t pc);
  // Fails the test for what the last run left: see the header comment.
  void expect_clean();

  sam7sim::Simulator sim_;
  std::unique_ptr<sam7sim::Observers> observers_;
  std::unique_ptr<sam7sim::Coverage> coverage_;
  size_t warnings_seen_ = 0;
  std::string unpredictable_;  // the first unpredictable case met, if any
};

}  // namespace torvanex::system
