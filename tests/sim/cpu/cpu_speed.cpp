// Speed of the core alone: a CPU-bound loop of ordinary instructions (ALU,
// a load and a store to SRAM, a taken branch) running from flash with one
// flash wait state, in ARM and in Thumb state. Prints simulated
// instructions per second of host processor time (steadier than wall-clock
// time on a busy machine; wall-clock is printed too) and the simulated
// cycles per instruction. Each loop runs three times: with no breakpoint set,
// with four breakpoints outside the loop, and with one whose filter bit
// every turn of the loop meets (the set itself is searched once per turn).
//   sam7sim_cpu_speed [instructions]   (default 500 million per run)
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>

namespace {

using namespace sam7sim;

constexpr uint32_t kArmLoop[] = {
    0xe2800001,  // loop: add r0, r0, #1
    0xe0211180,  //       eor r1, r1, r0, lsl #3
    0xe2522001,  //       subs r2, r2, #1
    0xe5943000,  //       ldr r3, [r4]
    0xe5843004,  //       str r3, [r4, #4]
    0xe1855001,  //       orr r5, r5, r1
    0x1afffff8,  //       bne loop
    0xeafffffe,  //       b .
};
constexpr uint16_t kThumbLoop[] = {
    0x3001,  // loop: adds r0, #1
    0x4041,  //       eors r1, r0
    0x6823,  //       ldr r3, [r4, #0]
    0x6063,  //       str r3, [r4, #4]
    0x430d,  //       orrs r5, r1
    0x3a01,  //       subs r2, #1
    0xd1f8,  //       bne loop
    0xe7fe,  //       b .
};

void measure(const char* name, bool thumb, const void* code, uint32_t size, uint64_t target,
             std::initializer_list<uint32_t> breakpoints) {
  Bus bus;
  bus.poke_bytes(kFlashBase, code, size);
  bus.set_flash_wait_states(1);
  Cpu cpu(bus);
  for (uint32_t b : breakpoints) cpu.add_breakpoint(b);
  cpu.set_self_branch_hook([](void*, Cpu&, uint32_t) { return true; }, nullptr);
  cpu.set_reg(2, static_cast<uint32_t>(target / 7));  // 7 instructions per turn
  cpu.set_reg(4, kSramBase);
  cpu.set_cpsr(thumb ? 0x3F : 0x1F);  // System mode
  cpu.set_pc(kFlashBase);
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  const StopReason why = cpu.run(~uint64_t{0});
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double n = static_cast<double>(cpu.instructions());
  std::printf("%-22s %11.0f instructions  %6.1f MIPS (%6.1f wall-clock)  %.3f cycles/instruction  (%s)\n", name,
              n, n / cpu_seconds / 1e6, n / seconds / 1e6, static_cast<double>(cpu.cycles()) / n,
              stop_reason_name(why));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t target = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 500'000'000;
  // Filter bits are address bits 6..1: the four breakpoints elsewhere miss
  // the loop's bits, 128 bytes past its first instruction meets one.
  const uint32_t elsewhere = kFlashBase + 0x1000, same_bit = kFlashBase + 128;
  measure("ARM", false, kArmLoop, sizeof kArmLoop, target, {});
  measure("ARM, 4 breakpoints", false, kArmLoop, sizeof kArmLoop, target,
          {elsewhere + 0x20, elsewhere + 0x28, elsewhere + 0x30, elsewhere + 0x38});
  measure("ARM, filter bit met", false, kArmLoop, sizeof kArmLoop, target, {same_bit});
  measure("Thumb", true, kThumbLoop, sizeof kThumbLoop, target, {});
  measure("Thumb, 4 breakpoints", true, kThumbLoop, sizeof kThumbLoop, target,
          {elsewhere + 0x10, elsewhere + 0x14, elsewhere + 0x18, elsewhere + 0x1C});
  measure("Thumb, filter bit met", true, kThumbLoop, sizeof kThumbLoop, target, {same_bit});
  return 0;
}
