// A core on a bus without peripherals, with helpers to place a few
// instructions in SRAM and run them.
//
// Every exception vector holds "b .", so an exception ends a run at its
// vector (the self-branch hook stops the core on any branch to itself), and
// code placed with load_arm/load_thumb is closed by one too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>

namespace sam7sim::test {

inline constexpr uint32_t kBranchToSelfArm = 0xeafffffe;    // b .
inline constexpr uint16_t kBranchToSelfThumb = 0xe7fe;      // b .
inline constexpr uint32_t kCode = kSramBase + 0x1000;       // where test code goes
inline constexpr uint32_t kData = kSramBase + 0x2000;       // scratch data
inline constexpr uint32_t kUndefinedAddress = 0x1000'0000;  // nothing answers there

inline constexpr uint32_t kModeUsr = 0x10, kModeFiq = 0x11, kModeIrq = 0x12, kModeSvc = 0x13,
                          kModeAbt = 0x17, kModeUnd = 0x1B, kModeSys = 0x1F;

class CoreFixture : public ::testing::Test {
 protected:
  explicit CoreFixture(bool misalignment_detector = false)
      : bus_(BusOptions{misalignment_detector}), cpu_(bus_) {
    for (uint32_t v = 0; v < 0x20; v += 4) bus_.poke(v, 4, kBranchToSelfArm);
    cpu_.set_self_branch_hook([](void*, Cpu&, uint32_t) { return true; }, nullptr);
  }

  // Places ARM words at `at`, closed by "b .", and points the PC there.
  void load_arm(std::initializer_list<uint32_t> code, uint32_t at = kCode) {
    uint32_t a = at;
    for (uint32_t w : code) {
      ASSERT_TRUE(bus_.poke(a, 4, w));
      a += 4;
    }
    ASSERT_TRUE(bus_.poke(a, 4, kBranchToSelfArm));
    cpu_.set_pc(at);
  }
  // The same for Thumb code; also sets T.
  void load_thumb(std::initializer_list<uint16_t> code, uint32_t at = kCode) {
    uint32_t a = at;
    for (uint16_t h : code) {
      ASSERT_TRUE(bus_.poke(a, 2, h));
      a += 2;
    }
    ASSERT_TRUE(bus_.poke(a, 2, kBranchToSelfThumb));
    cpu_.set_pc(at);
    cpu_.set_cpsr(cpu_.cpsr() | kPsrT);
  }

  // Runs until a branch to itself; returns where it stopped.
  uint32_t run_to_stop() {
    EXPECT_EQ(cpu_.run(1'000'000), StopReason::kSelfBranch);
    return cpu_.pc();
  }

  void set_mode(uint32_t mode, uint32_t flags = 0) {
    ASSERT_TRUE(cpu_.set_cpsr((cpu_.cpsr() & ~0xF000'001Fu) | mode | flags));
  }
  uint32_t nzcv() const { return cpu_.cpsr() >> 28; }

  uint32_t word(uint32_t addr) const {
    uint32_t v = 0;
    EXPECT_TRUE(bus_.peek(addr, 4, v));
    return v;
  }
  void set_word(uint32_t addr, uint32_t v) { ASSERT_TRUE(bus_.poke(addr, 4, v)); }

  Bus bus_;
  Cpu cpu_;
};

// The same on the chip's bus: unaligned data accesses abort.
class ChipBusFixture : public CoreFixture {
 protected:
  ChipBusFixture() : CoreFixture(true) {}
};

}  // namespace sam7sim::test
