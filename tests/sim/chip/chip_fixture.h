// A powered-on machine with its warnings captured, and helpers to access
// registers by datasheet name as the firmware would.
#pragma once

#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>
#include <sam7sim/chip/machine.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace sam7sim::testing {

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() {
    m.set_warning_sink(
        [](void* ctx, std::string_view msg) {
          static_cast<std::vector<std::string>*>(ctx)->emplace_back(msg);
        },
        &warnings);
    // The reset vector branches to itself: running the machine only lets
    // time pass.
    m.bus().poke(kFlashBase, 4, 0xEAFFFFFE);  // B .
  }

  uint32_t addr(std::string_view name) {
    const std::optional<uint32_t> a = m.register_address(name);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(0);
  }
  uint32_t rd(std::string_view name) { return m.read_register(addr(name)); }
  void wr(std::string_view name, uint32_t value) { m.write_register(addr(name), value); }
  uint32_t peek(std::string_view name) { return m.peek_register(addr(name)).value_or(0xDEADBEEF); }

  // Lets `n` MCK cycles pass without instructions, then delivers the events
  // that fell due (registers are exact at any cycle; events fire at the end).
  void pass_cycles(uint64_t n) {
    m.cpu().add_cycles(n);
    m.run_for(0);
  }
  // The reset handler's clock sequence: main oscillator, PLL, then MCK from
  // the PLL divided by 2 (47.9232 MHz), waiting on each ready bit.
  void bring_up_clocks() {
    wr("MC_FMR", 0x00320100);
    wr("CKGR_MOR", 0x00000601);
    wait_for("PMC_SR", 1u << 0);
    wr("CKGR_PLLR", 0x00191C05);
    wait_for("PMC_SR", 1u << 2);
    wr("PMC_MCKR", 0x00000004);
    wait_for("PMC_SR", 1u << 3);
    wr("PMC_MCKR", 0x00000007);
    wait_for("PMC_SR", 1u << 3);
  }

  // Polls a register like a ready-bit loop, one cycle per poll; returns the
  // polls it took.
  uint64_t wait_for(std::string_view name, uint32_t bits, uint64_t max_polls = 100'000'000) {
    uint64_t polls = 0;
    while ((rd(name) & bits) != bits) {
      if (++polls > max_polls) {
        ADD_FAILURE() << name << " never showed " << bits;
        break;
      }
      pass_cycles(1);
    }
    return polls;
  }

  Machine m;
  std::vector<std::string> warnings;
};

// Source words for the AIC registers.
inline uint32_t smr(unsigned prior, unsigned srctype) { return prior | srctype << 5; }
constexpr unsigned kLevel = 0;  // internal: high level
constexpr unsigned kEdge = 1;   // internal: rising edge

}  // namespace sam7sim::testing
