#include "options.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace sam7sim::cli {
namespace {

constexpr std::string_view kUsage = R"(usage: sam7sim [options] FILE.elf

Runs an ARM ELF image for the AT91SAM7S64 board (ARM7TDMI, 64 KB flash,
16 KB SRAM, LEDs on PA0-PA3) on the simulated board. The chip starts at the
reset vector, like the board after power-up.

options:
  --time DURATION         stop after this much simulated time
                          (e.g. 5s, 2.5s, 500ms, 100us, 250ns)
  --max-instructions N    stop after N instructions
  --semihosting           serve ARM semihosting calls (SWI 0x123456 in ARM
                          state, SWI 0xAB in Thumb state); without it an SWI
                          is an SWI, as on the chip
  --vcd FILE              write the PIOA pins and LEDs as a VCD waveform,
                          with the characters on the debug unit's UART
  --uart[=WHERE]          connect the debug unit's UART (DBGU) to the host;
                          its output goes to WHERE and its input comes from
                          there, at the baud rate the firmware programs:
                            stdio      stdout and stdin (the default)
                            pty        a new pseudo-terminal, whose name is
                                       printed (attach screen or picocom)
                            file:PATH  a file for the output (created or
                                       truncated), or a character device
                                       for both directions
                            tcp:PORT   a TCP server on 127.0.0.1:PORT; the
                                       run starts when a client connects
  --leds                  show a live LED panel (stdout must be a terminal);
                          the run then keeps pace with the wall clock, so
                          the LEDs blink at their real rate; implies
                          --summary unless --quiet is given
  --summary               print a summary at the end: time, instructions,
                          speed, LED toggles and their periods
  --trace[=N]             trace the first N instructions to stderr
                          (default 100000)
  --print-symbol NAME     after the run, print the firmware variable NAME
                          as 'NAME = value' (1, 2 or 4 bytes: unsigned
                          decimal; other sizes: hex bytes); repeatable
  --gdb PORT              do not run: wait for GDB on 127.0.0.1:PORT
                          ('target remote :PORT') and run as it says;
                          the session ends when GDB kills or detaches
  --allow-unloaded-code   running into flash that the image did not load
                          (and the flash controller did not program) is
                          not a fault: the erased words run on
  --quiet                 no notes or warnings (errors and fault reports
                          are still printed)
  --help                  show this help and exit
  --version               show the version and exit

'--' ends the options: a FILE.elf after it may begin with '-'.

Without --time or --max-instructions the run lasts until the firmware exits
through semihosting, dies, or Ctrl-C.

exit status:
  0    a run limit was reached (with --gdb: the session ended)
  N    with --semihosting: the firmware's exit status (SYS_EXIT with
       ApplicationExit gives 0, SYS_EXIT_EXTENDED its status)
  1    the firmware exited through semihosting with another reason
  2    bad command line or ELF image (not a regular file, larger than
       16 MiB, overlapping segments, ...), or a --uart or --vcd file, port
       or pseudo-terminal that cannot be opened: nothing ran
  3    the firmware died: it is spinning in an undefined-instruction, abort,
       SWI, IRQ or FIQ handler, stopped with interrupts masked, stopped its
       processor clock with nothing enabled to wake it, or jumped to the
       reset vector from an exception mode
  4    the run could not go on: unsupported semihosting call, a write
       error on an output file, or the connection to GDB failed
  130  interrupted (Ctrl-C)
)";

bool parse_count(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

const char* usage() { return kUsage.data(); }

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
    scale /= 10;
    frac_ps += static_cast<uint64_t>(c - '0') * scale;
    if (scale == 0 && c != '0') {
      error = "'" + text + "' is finer than a picosecond";
      return false;
    }
  }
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

bool parse_options(int argc, char** argv, Options& opts, std::string& error) {
  bool options_ended = false;  // after "--" every word is a file
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended) {
      if (!opts.elf.empty()) {
        error = "more than one ELF file given ('" + opts.elf + "' and '" + arg + "')";
        return false;
      }
      opts.elf = arg;
      continue;
    }
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // The value of an option that takes one: after '=' or the next word.
    auto value = [&](std::string& out) {
      if (inline_value) {
        out = *inline_value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    const std::pair<std::string_view, bool*> flags[] = {
        {"--help", &opts.help},       {"-h", &opts.help},         {"--version", &opts.version},
        {"--semihosting", &opts.semihosting}, {"--leds", &opts.leds}, {"--summary", &opts.summary},
        {"--quiet", &opts.quiet}, {"--allow-unloaded-code", &opts.allow_unloaded_code}};
    bool* flag = nullptr;
    for (const auto& [name, target] : flags)
      if (arg == name) flag = target;
    std::string v;
    if (flag != nullptr) {
      if (inline_value) {
        error = arg + " takes no value";
        return false;
      }
      *flag = true;
    } else if (arg == "--time") {
      uint64_t ps;
      if (!value(v)) return false;
      if (!parse_duration(v, ps, error)) {
        error = "--time: " + error;
        return false;
      }
      opts.time_ps = ps;
    } else if (arg == "--max-instructions") {
      uint64_t n;
      if (!value(v)) return false;
      if (!parse_count(v, n) || n == 0 || n > (1ull << 62)) {
        error = "--max-instructions: '" + v + "' is not a count from 1 to 2^62";
        return false;
      }
      opts.max_instructions = n;
    } else if (arg == "--vcd") {
      if (!value(v)) return false;
      if (v.empty()) {
        error = "--vcd needs a file name";
        return false;
      }
      opts.vcd = v;
    } else if (arg == "--print-symbol") {
      if (!value(v)) return false;
      if (v.empty()) {
        error = "--print-symbol needs a symbol name";
        return false;
      }
      opts.print_symbols.push_back(v);
    } else if (arg == "--gdb") {
      uint64_t port;
      if (!value(v)) return false;
      if (!parse_count(v, port) || port == 0 || port > 65535) {
        error = "--gdb: '" + v + "' is not a TCP port from 1 to 65535";
        return false;
      }
      opts.gdb_port = static_cast<uint16_t>(port);
    } else if (arg == "--uart") {
      // The endpoint is optional: a following word that names one is it.
      std::string where = "stdio";
      if (inline_value) {
        where = *inline_value;
      } else if (i + 1 < argc) {
        const std::string next = argv[i + 1];
        if (next == "stdio" || next == "pty" || next.rfind("file:", 0) == 0 || next.rfind("tcp:", 0) == 0) {
          where = next;
          ++i;
        }
      }
      UartConnection conn;
      if (!parse_uart_connection(where, conn, error)) return false;
      opts.uart = conn;
    } else if (arg == "--trace") {
      opts.trace = kDefaultTraceLimit;
      if (inline_value && (!parse_count(*inline_value, opts.trace) || opts.trace == 0)) {
        error = "--trace: '" + *inline_value + "' is not a count of at least 1";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option '" + arg + "'";
      return false;
    } else if (!opts.elf.empty()) {
      error = "more than one ELF file given ('" + opts.elf + "' and '" + arg + "')";
      return false;
    } else {
      opts.elf = arg;
    }
  }
  if (!opts.help && !opts.version && opts.elf.empty()) {
    error = "no ELF file given";
    return false;
  }
  // Under GDB the debugger decides how long the firmware runs, and the
  // terminal is GDB's.
  if (opts.gdb_port && (opts.time_ps || opts.max_instructions || opts.leds)) {
    error = std::string("--gdb cannot be combined with ") +
            (opts.time_ps ? "--time" : opts.max_instructions ? "--max-instructions" : "--leds");
    return false;
  }
  return true;
}

}  // namespace sam7sim::cli
