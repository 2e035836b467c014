// Reports for people: the fault report and the end-of-run summary.
#include <sam7sim/summary.h>

#include <sam7sim/pit.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace sam7sim {
namespace {

// Turns simulator results into text for people. FaultReport::text and run_summary each build one
// string line by line and return it, so nothing is printed here and no state is kept between
// calls. Both use printf_string for numbers, where for code addresses with symbols, and
// format_time for simulated time in picoseconds; the fault report also decodes the abort status
// and CPSR into words.
std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
  // Text beyond 255 characters is cut without an error, so callers format short pieces here and
  // join longer text, such as symbol names, with +.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// "0x00100034 <main+0x4>", or just the address without a symbol. Code run
// through address 0 (the vectors) is named by its flash address.
std::string where(uint32_t addr, const ElfImage* image) {
  std::string s = printf_string("0x%08" PRIX32, addr);
  if (image == nullptr) return s;
  // The address is looked up as given first; its flash alias is tried only when that finds no
  // symbol.
  const uint32_t linked = addr < kFlashSize ? addr + kFlashBase : addr;
  const Symbol* sym = image->symbol_at(addr);
  if (sym == nullptr && linked != addr) sym = image->symbol_at(linked);
  if (sym != nullptr) {
    // The symbol's address is brought into the same window as addr before subtracting. With a
    // symbol at kFlashBase + 0x30 and addr 0x34, base is 0x30 and the offset prints as +0x4;
    // otherwise the unsigned subtraction would wrap to a huge number.
    const uint32_t base = sym->addr >= kFlashBase && addr < kFlashSize ? sym->addr - kFlashBase : sym->addr;
    s += " <" + sym->name;
    if (addr != base) s += printf_string("+0x%" PRIX32, addr - base);
    s += ">";
  }
  return s;
}

// Size and type are two-bit fields, so each can take four values; the "?" entries keep every index
// inside its table. Misalignment is tested first and wins if both cause bits are set.
std::string abort_cause(uint32_t asr) {
  static const char* const sizes[] = {"byte", "halfword", "word", "?"};
  static const char* const types[] = {"read", "write", "code fetch", "?"};
  std::string s = (asr & kAsrMisadd) != 0 ? "misaligned" : (asr & kAsrUndadd) != 0 ? "undefined address" : "abort";
  const unsigned type = asr >> kAsrAbttypShift & 3;
  s += std::string(", ") + sizes[asr >> kAsrAbtszShift & 3] + " " + types[type];
  return s;
}

// Upper case means a flag is set, lower case that it is clear. A CPSR of 0x600000D3 gives "nZCv IF
// ARM " followed by the mode's name.
std::string psr_text(uint32_t psr) {
  std::string s;
  s += (psr & kPsrN) != 0 ? 'N' : 'n';
  s += (psr & kPsrZ) != 0 ? 'Z' : 'z';
  s += (psr & kPsrC) != 0 ? 'C' : 'c';
  s += (psr & kPsrV) != 0 ? 'V' : 'v';
  s += (psr & kPsrI) != 0 ? " I" : " -";
  s += (psr & kPsrF) != 0 ? "F" : "-";
  s += (psr & kPsrT) != 0 ? " Thumb " : " ARM ";
  const uint32_t m = psr & kPsrModeMask;
  // The temporary string behind c_str() lives until the end of the statement, long enough for +=
  // to copy it.
  s += is_valid_mode(m) ? mode_name(static_cast<Mode>(m)) : printf_string("mode 0x%02" PRIX32, m).c_str();
  return s;
}

// Leaving out a default case lets the compiler warn when a new Kind has no text; the last return
// covers values outside the enumeration.
const char* kind_text(FaultReport::Kind kind) {
  switch (kind) {
    case FaultReport::Kind::kUndefinedInstruction: return "undefined instruction";
    case FaultReport::Kind::kSoftwareInterrupt: return "SWI without a handler";
    case FaultReport::Kind::kPrefetchAbort: return "prefetch abort";
    case FaultReport::Kind::kDataAbort: return "data abort";
    case FaultReport::Kind::kFiqHandler: return "stopped in the FIQ handler";
    case FaultReport::Kind::kMaskedWait: return "stopped with IRQ and FIQ masked";
    case FaultReport::Kind::kNothingToWait: return "waiting for an interrupt that no enabled source can raise";
    case FaultReport::Kind::kInvalidMode: return "invalid processor mode";
    case FaultReport::Kind::kClockStopped: return "master clock stopped for good";
  }
  return "fault";
}

}  // namespace

// The integer picks the unit, largest first, and only the printed value is floating point:
// 12'345'000'000 ps is below a second but above 1e9, so it prints as "12.345 ms".
std::string format_time(uint64_t ps) {
  const double t = static_cast<double>(ps);
  if (ps >= kPsPerSecond) return printf_string("%.6f s", t * 1e-12);
  if (ps >= 1'000'000'000) return printf_string("%.3f ms", t * 1e-9);
  if (ps >= 1'000'000) return printf_string("%.3f us", t * 1e-6);
  return printf_string("%.3f ns", t * 1e-3);
}

std::string FaultReport::text(const ElfImage* image) const {
  using K = Kind;
  std::string s = std::string("firmware fault: ") + kind_text(kind) + "\n";
  switch (kind) {
    case K::kUndefinedInstruction:
    case K::kSoftwareInterrupt:
      // The * takes its width from the arguments: 4 hex digits for a Thumb instruction, 8 for an
      // ARM one.
      s += printf_string("  instruction 0x%0*" PRIX32 " (%s) at ", fault_thumb ? 4 : 8, instruction,
                         fault_thumb ? "Thumb" : "ARM") +
           where(fault_pc, image) + "\n";
      break;
    case K::kPrefetchAbort:
    case K::kDataAbort:
      s += "  at " + where(fault_pc, image) + (fault_thumb ? " (Thumb)" : " (ARM)") + ", accessing " +
           printf_string("0x%08" PRIX32 ": %s", abort_address, abort_cause(abort_status).c_str()) + "\n" +
           printf_string("  MC_AASR = 0x%08" PRIX32 ", MC_ASR = 0x%08" PRIX32 "\n", abort_address, abort_status);
      break;
    default: break;
  }
  // These kinds end inside an exception handler, the others at an ordinary instruction. The flag
  // picks the wording for spin_pc and the register caption, where the FIQ handler gets the plain
  // caption.
  const bool handler = kind == K::kUndefinedInstruction || kind == K::kSoftwareInterrupt ||
                       kind == K::kPrefetchAbort || kind == K::kDataAbort || kind == K::kFiqHandler;
  s += std::string(handler ? "  the handler branches to itself at " : "  stopped at ") + where(spin_pc, image) + "\n";
  s += printf_string("  after %" PRIu64 " instructions, at t = ", instructions) + format_time(time_ps) + "\n";
  s += handler && kind != K::kFiqHandler ? "  registers when the exception was taken:\n" : "  registers:\n";
  // Four registers go on each row: n % 4 == 0 starts one with the indent, and n % 4 == 3 ends it.
  for (unsigned n = 0; n < 16; ++n) {
    s += printf_string("%s%-3s 0x%08" PRIX32, n % 4 == 0 ? "    " : "   ",
                       n == 13 ? "sp" : n == 14 ? "lr" : n == 15 ? "pc" : ("r" + std::to_string(n)).c_str(), regs[n]);
    if (n % 4 == 3) s += "\n";
  }
  s += printf_string("    cpsr 0x%08" PRIX32 " (", cpsr) + psr_text(cpsr) + ")\n";
  return s;
}

std::string run_summary(Simulator& sim) {
  const Machine& m = sim.machine();
  const double host = sim.host_time().count();
  const double simulated = static_cast<double>(sim.now_ps()) * 1e-12;
  std::string s = "sam7sim summary\n";
  s += "  simulated time   " + format_time(sim.now_ps()) + "\n";
  s += printf_string("  instructions     %" PRIu64 "\n", sim.instructions());
  s += printf_string("  cycles           %" PRIu64 "\n", sim.cycles());
  const double mck = m.mck_hz();
  s += mck >= 1e6 ? printf_string("  MCK              %.4f MHz\n", mck * 1e-6)
                  : printf_string("  MCK              %.3f kHz\n", mck * 1e-3);
  // The periodic interval timer, when it counts: on this board, the tick.
  const uint32_t pit_mr = sim.peripheral("PIT_MR");
  if ((pit_mr & (1u << 24)) != 0 && mck > 0) {
    // The low 20 bits hold the period minus one, so a field of 0 still means kPrescale cycles.
    const uint32_t period = Pit::kPrescale * ((pit_mr & 0xFFFFF) + 1);
    s += printf_string("  PIT              every %u MCK cycles, %.3f per second%s\n", period, mck / period,
                       (pit_mr & (1u << 25)) != 0 ? "" : " (its interrupt disabled)");
  }
  s += printf_string("  host time        %.3f s\n", host);
  // A host time of zero would divide by zero, so the line is dropped. With 50 million instructions
  // and 2 s simulated in 0.5 s of host time, it shows 100.0 MIPS and 4.00x.
  if (host > 0)
    s += printf_string("  speed            %.1f MIPS, %.2fx real time\n",
                       static_cast<double>(sim.instructions()) / host * 1e-6, simulated / host);
  if (sim.resets() != 0) s += printf_string("  chip resets      %u\n", sim.resets());
  for (unsigned led = 1; led <= 4; ++led) {
    const std::vector<LedToggle>& t = sim.led_toggles(led);
    s += printf_string("  LED%u (PA%u)       %zu toggle%s", led, led - 1, t.size(), t.size() == 1 ? "" : "s");
    // The last full on+off cycle is the blink period; earlier intervals may
    // be start-up writes (LED_Init), so the whole range is shown beside it.
    if (t.size() >= 3) {
      const size_t n = t.size();
      const uint64_t a = t[n - 2].time_ps - t[n - 3].time_ps;  // in state t[n-3].lit
      const uint64_t b = t[n - 1].time_ps - t[n - 2].time_ps;
      // Interval a begins at toggle n-3, so that toggle's state says whether a is the lit or the
      // dark part. Toggles at 0 ms (lit), 200 ms and 1000 ms give on 200 ms, off 800 ms and a
      // period of 1000 ms.
      const uint64_t on = t[n - 3].lit ? a : b, off = t[n - 3].lit ? b : a;
      // Both start at the opposite extreme so that the first interval replaces them; three or more
      // toggles guarantee at least two intervals.
      uint64_t lo = UINT64_MAX, hi = 0;
      for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, t[i].time_ps - t[i - 1].time_ps);
        hi = std::max(hi, t[i].time_ps - t[i - 1].time_ps);
      }
      s += "; last period " + format_time(a + b) + " (on " + format_time(on) + ", off " + format_time(off) +
           "); intervals " + format_time(lo) + " to " + format_time(hi);
    }
    s += "\n";
  }
  return s;
}

}  // namespace sam7sim
