/*
 * Turns numbers and simulated times into text for messages, and parses counts and durations given
 * as text. The hex helpers and format_time() build on format(), while parse_duration() uses
 * parse_count() to check its digits. Times are whole picoseconds throughout, and parsing uses
 * integer arithmetic only.
 */
#include <sam7sim/chip/text.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace sam7sim {

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf() only measures and uses up its va_list, so the second pass needs a copy.
  // A result that is empty or an encoding error gives an empty string.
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

// Keeps the low 12 bits: 0x1234 gives 0x234.
std::string hex_offset(uint32_t v) { return format("0x%03X", v & 0xFFF); }

std::string format_time(uint64_t ps) {
  const double t = static_cast<double>(ps);
  if (ps >= 1'000'000'000'000ull) return format("%.6f s", t * 1e-12);
  if (ps >= 1'000'000'000) return format("%.3f ms", t * 1e-9);
  if (ps >= 1'000'000) return format("%.3f us", t * 1e-6);
  return format("%.3f ns", t * 1e-3);
}

bool parse_count(const std::string& text, uint64_t& value) {
  // 19 digits stay below 2^64, so the loop cannot overflow. On a bad character, value is left
  // holding the digits before it.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool parse_duration(const std::string& text, uint64_t& ps, std::string& error) {
  struct Unit {
    std::string_view suffix;
    uint64_t ps;
  };
  static constexpr Unit kUnits[] = {{"ns", 1'000}, {"us", 1'000'000}, {"ms", 1'000'000'000}, {"s", 1'000'000'000'000}};
  size_t digits_end = 0;
  while (digits_end < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits_end])) || text[digits_end] == '.'))
    ++digits_end;
  const std::string number = text.substr(0, digits_end);
  const std::string_view suffix = std::string_view(text).substr(digits_end);
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits)
    if (suffix == u.suffix) unit = &u;
  // Splits at the first dot; a second one stays in frac, where parse_count() rejects it. Either
  // side may be empty, as in .5s or 5.s.
  const size_t dot = number.find('.');
  const std::string whole = number.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
  uint64_t w = 0, f = 0;
  const bool numeric = !number.empty() && number != "." && (whole.empty() || parse_count(whole, w)) &&
                       (frac.empty() || parse_count(frac, f));
  if (unit == nullptr || !numeric) {
    error = "'" + text + "' is not a duration: give a number and a unit (s, ms, us or ns), e.g. 5s or 500ms";
    return false;
  }
  // Exact decimal arithmetic: w + f / 10^len(frac) units, in picoseconds.
  uint64_t scale = unit->ps;
  uint64_t frac_ps = 0;
  for (char c : frac) {
    // Each digit is worth a tenth of the one before: 1.5ms adds 5 × 100000000 ps. For 0.0001ns,
    // scale falls from 1000 to 0 at the fourth digit and the 1 is refused; a 0 there would pass.
    scale /= 10;
    frac_ps += static_cast<uint64_t>(c - '0') * scale;
    if (scale == 0 && c != '0') {
      error = "'" + text + "' is finer than a picosecond";
      return false;
    }
  }
  // Dividing first keeps w * unit->ps from overflowing in the second test.
  if (w > kMaxTimePs / unit->ps || w * unit->ps + frac_ps > kMaxTimePs) {
    error = "'" + text + "' is out of range (at most 1000000s)";
    return false;
  }
  ps = w * unit->ps + frac_ps;
  if (ps == 0) {
    error = "'" + text + "' is out of range (it must be more than 0)";
    return false;
  }
  return true;
}

}  // namespace sam7sim
