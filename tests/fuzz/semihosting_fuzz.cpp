// The semihosting call decoder on any calls: the input gives the SRAM's
// contents and a series of (operation, argument) pairs read from its start;
// every call must resume, exit or refuse with a message, reading and writing
// only inside the memory.
#include <sam7sim/board/semihost.h>

#include "../sim/board/memory_env.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sam7sim;
  test::MemoryEnv env;
  std::memcpy(env.sram.data(), data, std::min(size, env.sram.size()));
  if (size > env.sram.size()) std::memcpy(env.flash.data(), data + env.sram.size(), std::min(size - env.sram.size(), env.flash.size()));
  env.console.assign(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
  Semihost semihost(env);
  // Up to 8 calls, their words at the start of the SRAM.
  for (size_t call = 0; call < 8 && 8 * call + 8 <= size; ++call) {
    uint32_t op, arg;
    std::memcpy(&op, data + 8 * call, 4);
    std::memcpy(&arg, data + 8 * call + 4, 4);
    op &= 0x3F;  // the operation numbers in use; others only say "not supported"
    // Arguments mostly land in the memory, sometimes anywhere.
    if ((arg >> 31) == 0) arg = test::MemoryEnv::kSram + (arg % (2 * test::MemoryEnv::kSize)) - (arg & 0x100 ? 0x00100000 : 0);
    const SemihostResult r = semihost.call(op, arg);
    if (r.action == SemihostResult::Action::kError && r.message.empty()) __builtin_trap();
    if (r.action != SemihostResult::Action::kResume) break;
  }
  return 0;
}
