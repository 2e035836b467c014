// Text for people, written once for every layer above: hexadecimal numbers,
// printf-style formatting into a string, and simulated times (written and
// read).
#pragma once

#include <cstdint>
#include <string>

namespace sam7sim {

// printf into a std::string (any length).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "0x0000ABCD": at least eight digits, upper case.
std::string hex32(uint64_t v);
// "0xABCD": as many digits as needed.
std::string hex(uint64_t v);
// "0x0FC": a peripheral register offset, three digits.
std::string hex_offset(uint32_t v);
// A decimal count of 1 to 19 digits, nothing else. False on bad input.
bool parse_count(const std::string& text, uint64_t& value);
// The longest duration parse_duration accepts: 10^6 s.
inline constexpr uint64_t kMaxTimePs = 1'000'000ull * 1'000'000'000'000ull;
// "5s", "2.5s", "500ms", "10us", "100ns" -> picoseconds (more than 0, at most
// kMaxTimePs). False on bad input, with `error` saying why (one line).
bool parse_duration(const std::string& text, uint64_t& ps, std::string& error);
// "1.234567 s", "12.345 ms", "500.000 ns": a time in picoseconds for people.
std::string format_time(uint64_t ps);

}  // namespace sam7sim
