/*
 * Parses the --expect-symbol, --expect-pin and --expect-uart options and checks them against the
 * simulator. The parsers fill one expectation each, or return false with a message in error.
 * Symbol checks then need resolve(), which ties each name to an address and size in the image.
 * After the run, failed_expectations() compares them with memory, pins and the text sent, and
 * returns one line for each failure, so an empty list means success.
 */
#include "expect.h"

#include <sam7sim/chip/text.h>

#include <cctype>
#include <cinttypes>
#include <cstdlib>

namespace sam7sim::cli {
namespace {

// Decimal or 0x-hexadecimal, at most 64 bits.
bool parse_number(const std::string& text, uint64_t& value) {
  // strtoull() would skip leading space and accept a sign, turning -1 into the largest 64-bit
  // value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  // strtoull() sets errno on overflow but does not clear it on success, so an older error would
  // look like a failure here.
  errno = 0;
  char* end = nullptr;
  // The base is chosen here so that a leading zero stays decimal: 010 is 10, not octal 8. A bare
  // 0x is parsed as decimal, stops at the x and is refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

bool holds(uint64_t actual, const std::string& op, uint64_t expected) {
  // Both sides are unsigned, so a signed variable holding -1 compares as a large number.
  if (op == "=") return actual == expected;
  if (op == "!=") return actual != expected;
  if (op == "<") return actual < expected;
  if (op == "<=") return actual <= expected;
  if (op == ">") return actual > expected;
  return actual >= expected;  // ">="
}

}  // namespace

bool parse_symbol_expectation(const std::string& text, SymbolExpectation& out, std::string& error) {
  const size_t op_at = text.find_first_of("=!<>");
  // Two-character operators come first, or OSTime>=1000 would match > and leave =1000 as the
  // value. A lone ! matches none of them and ends in the error below.
  static const char* const kOps[] = {"!=", "<=", ">=", "=", "<", ">"};
  std::string op;
  if (op_at != std::string::npos)
    for (const char* o : kOps)
      if (text.compare(op_at, std::string(o).size(), o) == 0) {
        op = o;
        break;
      }
  out.text = text;
  out.name = op_at == std::string::npos ? text : text.substr(0, op_at);
  out.op = op;
  const std::string value = op.empty() ? "" : text.substr(op_at + op.size());
  if (out.name.empty() || op.empty() || !parse_number(value, out.value)) {
    error = "--expect-symbol: '" + text +
            "' is not NAME=VALUE (or !=, <, <=, >, >=; VALUE decimal or 0x hexadecimal), e.g. OSTime>=1000";
    return false;
  }
  return true;
}

bool parse_pin_expectation(const std::string& text, PinExpectation& out, std::string& error) {
  out.text = text;
  const auto bad = [&] {
    error = "--expect-pin: '" + text + "' is not PAn=LEVEL[@TIME] (LEVEL 0 or 1, n 0 to 31), e.g. PA1=0@250ms";
    return false;
  };
  const size_t eq = text.find('='), at = text.find('@');
  if (eq == std::string::npos || text.compare(0, 2, "PA") != 0) return bad();
  // The text starts with PA, so eq is at least 2 and the length cannot wrap.
  const std::string number = text.substr(2, eq - 2);
  const std::string level = text.substr(eq + 1, at == std::string::npos ? std::string::npos : at - eq - 1);
  uint64_t n;
  // A leading zero is refused, which rules out PA01 and also hexadecimal such as PA0x1; PA0 itself
  // passes.
  if (number.empty() || (number.size() > 1 && number[0] == '0') || !parse_number(number, n) || n > 31 ||
      (level != "0" && level != "1"))
    return bad();
  out.pin = static_cast<unsigned>(n);
  out.level = level == "1";
  // Without @TIME, time_ps is not set and the pin is judged at the end of the run.
  if (at != std::string::npos) {
    uint64_t ps;
    if (!parse_duration(text.substr(at + 1), ps, error)) {
      error = "--expect-pin: '" + text + "': " + error;
      return false;
    }
    out.time_ps = ps;
  }
  return true;
}

bool parse_uart_expectation(const std::string& text, UartExpectation& out, std::string& error) {
  out.text = text;
  out.bytes.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.bytes += text[i];
      continue;
    }
    // A backslash at the end of the text gives '\0', which matches no escape and so reports the
    // error.
    const char e = i + 1 < text.size() ? text[++i] : '\0';
    if (e == 'n' || e == 'r' || e == 't' || e == '\\') {
      out.bytes += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\\';
    } else if (e == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // i stands on the x here, so the two digits are at i + 1 and i + 2. \x41 adds the byte 0x41,
      // and i moves past both digits.
      out.bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      error = "--expect-uart: '" + text + "': a backslash starts \\n, \\r, \\t, \\\\ or \\xHH";
      return false;
    }
  }
  if (out.bytes.empty()) {
    error = "--expect-uart needs a text";
    return false;
  }
  return true;
}

bool resolve(const ElfImage& image, std::vector<SymbolExpectation>& checks, std::string& error) {
  // Stops at the first check that fails. Sizes are limited to 8 bytes at most, which the fixed
  // buffer in failed_expectations() relies on.
  for (SymbolExpectation& c : checks) {
    const Symbol* s = image.symbol(c.name);
    const std::string prefix = "--expect-symbol: ";
    if (s == nullptr) {
      error = prefix + "the image has no symbol '" + c.name + "'";
    } else if (s->size != 1 && s->size != 2 && s->size != 4 && s->size != 8) {
      error = prefix + "'" + c.name + "' has " + std::to_string(s->size) +
              " bytes; only variables of 1, 2, 4 or 8 bytes are compared";
    } else if (region_of(s->addr, s->size) == nullptr) {
      error = prefix + "'" + c.name + "' does not lie in flash or SRAM";
    } else if (s->size < 8 && c.value >> (8 * s->size) != 0) {
      // Such a value can never be in the variable: 256 >> 8 is 1 for a one-byte symbol. The test
      // skips 8-byte symbols, as shifting a 64-bit value by 64 is undefined.
      error = prefix + "'" + c.text + "': " + c.name + " has " + std::to_string(s->size) + " bytes, too few for " +
              std::to_string(c.value);
    } else {
      c.symbol = *s;
      continue;
    }
    return false;
  }
  return true;
}

std::vector<std::string> failed_expectations(Simulator& sim, const std::vector<SymbolExpectation>& symbols,
                                             const std::vector<PinExpectation>& pins,
                                             const std::vector<UartExpectation>& uart, const std::string& uart_sent) {
  std::vector<std::string> failed;
  for (const UartExpectation& c : uart)
    if (uart_sent.find(c.bytes) == std::string::npos)
      failed.push_back("--expect-uart " + c.text + ": not sent on the UART by t = " + format_time(sim.now_ps()) +
                       " (" + std::to_string(uart_sent.size()) + " bytes sent)");
  for (const SymbolExpectation& c : symbols) {
    uint8_t bytes[8] = {};
    sim.read_memory(c.symbol.addr, bytes, c.symbol.size);
    uint64_t v = 0;
    // Memory is little-endian, so the bytes are joined from the last to the first: 0x34, 0x12
    // gives 0x1234.
    for (uint32_t i = c.symbol.size; i-- > 0;) v = v << 8 | bytes[i];
    if (!holds(v, c.op, c.value))
      failed.push_back("--expect-symbol " + c.text + ": " + c.name + " is " + std::to_string(v) + " at t = " +
                       format_time(sim.now_ps()));
  }
  for (const PinExpectation& c : pins) {
    const std::string pin = "PA" + std::to_string(c.pin);
    // A check with a time but no recorded level means the run ended too early; it fails whatever
    // the pin is now.
    if (c.time_ps && !c.seen) {
      failed.push_back("--expect-pin " + c.text + ": the run ended at t = " + format_time(sim.now_ps()) +
                       ", before " + format_time(*c.time_ps));
      continue;
    }
    // A level recorded during the run takes precedence over the present one, and the message then
    // gives the time of that record.
    const bool level = c.seen ? *c.seen : (sim.pins() >> c.pin & 1) != 0;
    const uint64_t when = c.seen ? c.seen_ps : sim.now_ps();
    if (level != c.level)
      failed.push_back("--expect-pin " + c.text + ": " + pin + " is " + (level ? "1" : "0") + " at t = " +
                       format_time(when));
  }
  return failed;
}

}  // namespace sam7sim::cli
