// A semihosting environment over two plain byte arrays shaped like the
// board's memory: flash at 0x00100000 (read-only to the firmware) and SRAM at
// 0x00200000. Output is collected per handle, console input comes from a
// string; time is a fixed value.
#pragma once

#include <sam7sim/board/semihost.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace sam7sim::test {

class MemoryEnv final : public SemihostEnv {
 public:
  static constexpr uint32_t kFlash = 0x0010'0000, kSram = 0x0020'0000, kSize = 4096;

  bool read_memory(uint32_t addr, void* dst, uint32_t size) override {
    const uint8_t* p = at(addr, size);
    if (p == nullptr) return false;
    std::memcpy(dst, p, size);
    return true;
  }
  bool write_memory(uint32_t addr, const void* src, uint32_t size) override {
    if (addr - kSram >= kSize || size > kSize - (addr - kSram)) return false;
    std::memcpy(&sram[addr - kSram], src, size);
    return true;
  }
  uint64_t now_ps() const override { return time_ps; }
  void output(int handle, std::string_view text) override { (handle == 2 ? err : out) += text; }
  size_t read_console(char* dst, size_t max) override {
    const size_t n = std::min(max, console.size() - console_read);
    std::memcpy(dst, console.data() + console_read, n);
    console_read += n;
    return n;
  }

  std::array<uint8_t, kSize> flash{};
  std::array<uint8_t, kSize> sram{};
  uint64_t time_ps = 0;
  std::string out, err;
  std::string console;  // what console reads get, then the end of the input
  size_t console_read = 0;

 private:
  uint8_t* at(uint32_t addr, uint32_t size) {
    if (addr - kFlash < kSize && size <= kSize - (addr - kFlash)) return &flash[addr - kFlash];
    if (addr - kSram < kSize && size <= kSize - (addr - kSram)) return &sram[addr - kSram];
    return nullptr;
  }
};

}  // namespace sam7sim::test
