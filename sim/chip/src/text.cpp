#include <sam7sim/chip/text.h>

#include <cstdarg>
#include <cstdio>

namespace sam7sim {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

std::string hex32(uint64_t v) { return format("0x%08llX", static_cast<unsigned long long>(v)); }

std::string hex(uint64_t v) { return format("0x%llX", static_cast<unsigned long long>(v)); }

std::string hex_offset(uint32_t v) { return format("0x%03X", v & 0xFFF); }

std::string format_time(uint64_t ps) {
  const double t = static_cast<double>(ps);
  if (ps >= 1'000'000'000'000ull) return format("%.6f s", t * 1e-12);
  if (ps >= 1'000'000'000) return format("%.3f ms", t * 1e-9);
  if (ps >= 1'000'000) return format("%.3f us", t * 1e-6);
  return format("%.3f ns", t * 1e-3);
}

}  // namespace sam7sim
