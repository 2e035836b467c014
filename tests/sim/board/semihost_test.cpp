// The semihosting decoder on a plain memory: where a call's result cannot be
// written, the error says whether the address is read-only flash or outside
// the memory.
#include <sam7sim/board/semihost.h>

#include "memory_env.h"

#include <gtest/gtest.h>

#include <string>

namespace sam7sim {
namespace {

using test::MemoryEnv;

TEST(Semihost, ResultAddressesOutsideSramAreRefusedWithTheirReason) {
  constexpr uint32_t kSysHeapinfo = 0x16, kSysElapsed = 0x30;
  const struct {
    uint32_t op;
    uint32_t arg;
    uint32_t block;  // HEAPINFO: the word at arg, where the result goes
    const char* message;
  } cases[] = {
      {kSysElapsed, MemoryEnv::kFlash + 16, 0, "SYS_ELAPSED: result address 0x100010 is in flash, which is read-only"},
      {kSysElapsed, 0x0030'0000, 0, "SYS_ELAPSED: argument address 0x300000 is not in flash or SRAM"},
      {kSysHeapinfo, MemoryEnv::kSram, MemoryEnv::kFlash, "is in flash, which is read-only"},
      {kSysHeapinfo, MemoryEnv::kSram, 0x0040'0000, "address 0x400000 is not in flash or SRAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryEnv env;
    std::memcpy(env.sram.data(), &c.block, 4);
    Semihost semihost(env);
    const SemihostResult r = semihost.call(c.op, c.arg);
    EXPECT_EQ(r.action, SemihostResult::Action::kError);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
  }
  MemoryEnv env;
  Semihost semihost(env);
  EXPECT_EQ(semihost.call(kSysElapsed, MemoryEnv::kSram).action, SemihostResult::Action::kResume);
}

}  // namespace
}  // namespace sam7sim
