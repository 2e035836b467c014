/*
 * Turns the command line into an Options record and holds the help text that describes it.
 * parse_options walks argv once from left to right, cuts a "--name=value" word in two, and stores
 * what each option asks for as soon as it meets it. Rules that tie options to each other are
 * checked only after the walk, so the order on the command line does not matter for them. The
 * first problem ends the parse with false and a message in error, with opts left partly filled.
 */
#include "options.h"

#include <sam7sim/chip/text.h>

#include <string_view>
#include <utility>

namespace sam7sim::cli {
namespace {

// A raw string, so the line breaks and the backslashes in the --expect-uart entry are printed as
// typed. The numbers in it are typed by hand: the default shown for --trace, for instance, does
// not follow kDefaultTraceLimit, which the parser uses, so a change to a limit has to be made in
// both places.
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
                          (with the kernel: the running task and whether
                          an interrupt handler runs)
  --vcd-masked            the VCD also shows CPSR.I (irq_masked): millions
                          of changes a second, and every instruction is
                          watched (slower)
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
  --expect-symbol NAME=VALUE
                          after the run, the firmware variable NAME (1, 2,
                          4 or 8 bytes, unsigned) must equal VALUE (decimal
                          or 0x hex); != < <= > >= compare instead of =,
                          e.g. --expect-symbol 'OSTime>=1000'; repeatable
  --expect-pin PAn=LEVEL[@TIME]
                          pin PAn must be at LEVEL (0 or 1) at TIME (at the
                          first instruction boundary from then on), or at
                          the end of the run; e.g. PA1=0@250ms; repeatable
  --expect-uart TEXT      the firmware must send TEXT on the UART during the
                          run (\n \r \t \\ \xHH for those bytes);
                          repeatable
  --gdb PORT              do not run: wait for GDB on 127.0.0.1:PORT
                          ('target remote :PORT') and run as it says;
                          the session ends when GDB kills, detaches or
                          hangs up. PORT 0 picks a free port. The line
                          'sam7sim: gdb port PORT' on stderr gives it
                          (also with --quiet). --time and
                          --max-instructions limit the firmware's run
  --stack-watch           watch the stack pointer (the default): each
                          task's and each processor mode's deepest stack
                          use (in the summary and 'monitor stacks'), and
                          stop with a fault (exit 3) when a task's SP goes
                          below its stack; it costs a few per cent of the
                          speed
  --no-stack-watch        do not
  --timeline FILE         write what the firmware did in time as a trace
                          for ui.perfetto.dev or chrome://tracing: a
                          track per task, per interrupt source, the tick,
                          the kernel's services, the LEDs
  --timeline-from DURATION, --timeline-to DURATION
                          the timeline covers only this window of
                          simulated time (the run still starts at reset)
  --timeline-start SYMBOL the timeline begins when SYMBOL's first
                          instruction first runs
  --summary-json FILE     write the summary's interrupt, masking and task
                          figures as JSON
  --profile FILE          write a cycle profile in callgrind format (for
                          kcachegrind and callgrind_annotate)
  --profile-top N         print the N functions with the most cycles
  --coverage FILE         write the lines of firmware source that ran as an
                          lcov tracefile (genhtml makes the HTML report)
  --coverage-branches     with --coverage: also how often each conditional
                          instruction that ran passed and failed its
                          condition (lcov branch data; slower)
  --allow-unloaded-code   running into flash that the image did not load
                          (and the flash controller did not program), or
                          into SRAM that nothing loaded or wrote, is not a
                          fault: the erased or zeroed words run on
  --quiet                 no notes or warnings (errors and fault reports
                          are still printed)
  --help                  show this help and exit
  --version               show the version and exit

'--' ends the options: a FILE.elf after it may begin with '-'.

Without --time or --max-instructions the run lasts until the firmware exits
through semihosting, dies, or Ctrl-C.

environment:
  SAM7SIM_ENGINE=ENGINE   the core's engine: 'translate' (the default: the
                          block engine with its hot chains translated to
                          host code), 'blocks' (the block engine alone) or
                          'interpreter' (one instruction at a time): the
                          same results, each slower than the one before

exit status:
  0    a run limit was reached (with --gdb: GDB killed, detached or
       hung up)
  N    with --semihosting: the firmware's exit status (SYS_EXIT with
       ApplicationExit gives 0, SYS_EXIT_EXTENDED its status)
  1    the firmware exited through semihosting with another reason
  2    bad command line or ELF image (not a regular file, larger than
       16 MiB, overlapping segments, ...), or a --uart or --vcd file, port
       or pseudo-terminal that cannot be opened: nothing ran
  3    the firmware died: it is spinning in an undefined-instruction, abort,
       SWI, IRQ or FIQ handler, stopped with interrupts masked, stopped its
       processor clock with nothing enabled to wake it, jumped to the reset
       vector from an exception mode, ran into flash that nothing was loaded
       into, or (with --stack-watch) a task's stack pointer went below its
       stack
  4    the run could not go on: unsupported semihosting call, a write
       error on an output file, or the connection to GDB failed
  5    an --expect-symbol, --expect-pin or --expect-uart check failed (one
       line each on stderr says what was found)
  130  interrupted (Ctrl-C)
)";

}  // namespace

// A string_view does not promise a terminating zero in general. This works as a C string because
// the view covers a whole literal, whose terminator follows the last character; a view of part of
// a text could not be returned this way. The literal lives as long as the program, so the caller
// frees nothing.
const char* usage() { return kUsage.data(); }

// Fields whose option is not given keep the value the caller passed in. When a single-value option
// is repeated the last one wins, while --print-symbol and the --expect options append to their
// lists. --help and --version only set a flag: parsing goes on, and a bad word after them still
// makes the call fail.
bool parse_options(int argc, char** argv, Options& opts, std::string& error) {
  bool options_ended = false;  // after "--" every word is a file
  // The index also moves inside the body: value() and the --uart branch step over a following word
  // that they consume.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Only the first "--" is a separator. A second one falls through to the test below and is
    // taken as a file name.
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended) {
      // An empty elf stands for "none given yet", here and in the checks further down.
      if (!opts.elf.empty()) {
        error = "more than one ELF file given ('" + opts.elf + "' and '" + arg + "')";
        return false;
      }
      opts.elf = arg;
      continue;
    }
    // Kept apart from an empty string on purpose: "--vcd=" has an inline value that is empty,
    // while "--vcd" has none and looks at the next word.
    std::optional<std::string> inline_value;
    // rfind with position 0 can match only at the start, so this is a "starts with" test. Words
    // without the two dashes are not cut, and a file called a=b.elf stays whole.
    if (arg.rfind("--", 0) == 0) {
      // The cut is at the first '=', so later ones belong to the value:
      // "--expect-symbol=OSTime>=1000" gives the name "--expect-symbol" and the value
      // "OSTime>=1000".
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        // Must come after the value is copied out, as it shortens the same string. From here on
        // arg is the bare name, which the comparisons and messages below rely on.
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
      // The next word is taken whatever it looks like, so "--vcd --quiet" names a file "--quiet".
      // The lambda holds i by reference, which makes the main loop skip the consumed word.
      out = argv[++i];
      return true;
    };
    // Options that only switch something on. The table can store nothing but true, which is why
    // --no-stack-watch has a branch of its own.
    const std::pair<std::string_view, bool*> flags[] = {
        {"--help", &opts.help},       {"-h", &opts.help},         {"--version", &opts.version},
        {"--semihosting", &opts.semihosting}, {"--leds", &opts.leds}, {"--summary", &opts.summary},
        {"--quiet", &opts.quiet}, {"--vcd-masked", &opts.vcd_masked}, {"--stack-watch", &opts.stack_watch},
        {"--allow-unloaded-code", &opts.allow_unloaded_code}, {"--coverage-branches", &opts.coverage_branches}};
    bool* flag = nullptr;
    for (const auto& [name, target] : flags)
      if (arg == name) flag = target;
    std::string v;
    if (flag != nullptr) {
      // Refuses "--quiet=0", which would otherwise switch the option on.
      if (inline_value) {
        error = arg + " takes no value";
        return false;
      }
      *flag = true;
    } else if (arg == "--no-stack-watch") {
      if (inline_value) {
        error = arg + " takes no value";
        return false;
      }
      opts.stack_watch = false;
    } else if (arg == "--time") {
      uint64_t ps;
      if (!value(v)) return false;
      if (!parse_duration(v, ps, error)) {
        // parse_duration has left its own message in error; this puts the option's name in front
        // of it.
        error = "--time: " + error;
        return false;
      }
      opts.time_ps = ps;
    } else if (arg == "--max-instructions") {
      uint64_t n;
      if (!value(v)) return false;
      // The order of the tests matters: n has no value of its own until parse_count has succeeded.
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
    } else if (arg == "--timeline" || arg == "--summary-json" || arg == "--profile" || arg == "--coverage" ||
               arg == "--timeline-start") {
      // These options share one branch because each just stores a non-empty text. The assignment
      // below picks its target with a chain of conditionals whose last arm is coverage, so a name
      // added to this condition without an arm there would overwrite opts.coverage.
      if (!value(v)) return false;
      if (v.empty()) {
        error = arg + (arg == "--timeline-start" ? " needs a symbol name" : " needs a file name");
        return false;
      }
      (arg == "--timeline"         ? opts.timeline
       : arg == "--summary-json"   ? opts.summary_json
       : arg == "--profile"        ? opts.profile
       : arg == "--timeline-start" ? opts.timeline_start
                                   : opts.coverage) = v;
    } else if (arg == "--timeline-from" || arg == "--timeline-to") {
      uint64_t ps;
      if (!value(v)) return false;
      // Only the exact text "0" for the start takes this shortcut; "0s", or a "0" for
      // --timeline-to, goes to parse_duration. The field then counts as given although its value
      // is zero, since the later checks ask whether it is present.
      if (v == "0" && arg == "--timeline-from") {
        ps = 0;
      } else if (!parse_duration(v, ps, error)) {
        error = arg + ": " + error;
        return false;
      }
      (arg == "--timeline-from" ? opts.timeline_from_ps : opts.timeline_to_ps) = ps;
    } else if (arg == "--profile-top") {
      uint64_t n;
      if (!value(v)) return false;
      if (!parse_count(v, n) || n == 0 || n > 100000) {
        error = "--profile-top: '" + v + "' is not a count from 1 to 100000";
        return false;
      }
      opts.profile_top = n;
    } else if (arg == "--print-symbol") {
      if (!value(v)) return false;
      if (v.empty()) {
        error = "--print-symbol needs a symbol name";
        return false;
      }
      opts.print_symbols.push_back(v);
    } else if (arg == "--expect-symbol") {
      if (!value(v)) return false;
      SymbolExpectation e;
      // The message is passed on as the helper wrote it, without a prefix. The expectation joins
      // the list only once it has parsed, as in the two branches that follow.
      if (!parse_symbol_expectation(v, e, error)) return false;
      opts.expect_symbols.push_back(e);
    } else if (arg == "--expect-pin") {
      if (!value(v)) return false;
      PinExpectation e;
      if (!parse_pin_expectation(v, e, error)) return false;
      opts.expect_pins.push_back(e);
    } else if (arg == "--expect-uart") {
      if (!value(v)) return false;
      UartExpectation e;
      if (!parse_uart_expectation(v, e, error)) return false;
      opts.expect_uart.push_back(e);
    } else if (arg == "--gdb") {
      uint64_t port;
      if (!value(v)) return false;
      // Zero is accepted here, unlike in the other counts. The upper bound is what lets the cast
      // to uint16_t below keep the whole number.
      if (!parse_count(v, port) || port > 65535) {
        error = "--gdb: '" + v + "' is not a TCP port from 0 (any free one) to 65535";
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
        // Only these four forms are consumed, so in "--uart fw.elf" the file remains the ELF image
        // and the endpoint stays stdio. To run an image that is really called pty, write "--uart
        // -- pty".
        if (next == "stdio" || next == "pty" || next.rfind("file:", 0) == 0 || next.rfind("tcp:", 0) == 0) {
          where = next;
          ++i;
        }
      }
      UartConnection conn;
      if (!parse_uart_connection(where, conn, error)) return false;
      opts.uart = conn;
    } else if (arg == "--trace") {
      // The default goes in first and an inline count replaces it. The next word is never used as
      // the count: in "--trace 50 fw.elf" the 50 becomes the ELF file and fw.elf is then one file
      // too many.
      opts.trace = kDefaultTraceLimit;
      if (inline_value && (!parse_count(*inline_value, opts.trace) || opts.trace == 0)) {
        error = "--trace: '" + *inline_value + "' is not a count of at least 1";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Reached only when no branch above knew the name. A lone "-" is too short for this test and
      // counts as a file name.
      error = "unknown option '" + arg + "'";
      return false;
    } else if (!opts.elf.empty()) {
      error = "more than one ELF file given ('" + opts.elf + "' and '" + arg + "')";
      return false;
    } else {
      opts.elf = arg;
    }
  }
  // Help and version need no image. The checks below still apply to them.
  if (!opts.help && !opts.version && opts.elf.empty()) {
    error = "no ELF file given";
    return false;
  }
  // Several of the three may be present; the message names the first in the order from, to, start.
  if (!opts.timeline && (opts.timeline_from_ps || opts.timeline_to_ps || opts.timeline_start)) {
    error = std::string(opts.timeline_from_ps ? "--timeline-from" : opts.timeline_to_ps ? "--timeline-to" : "--timeline-start") +
            " needs --timeline FILE";
    return false;
  }
  if (opts.vcd_masked && !opts.vcd) {
    error = "--vcd-masked needs --vcd FILE";
    return false;
  }
  if (opts.coverage_branches && !opts.coverage) {
    error = "--coverage-branches needs --coverage FILE";
    return false;
  }
  // Equal times are refused too, since the window would be empty: from 2s to 2s fails, from 2s to
  // 3s passes.
  if (opts.timeline_from_ps && opts.timeline_to_ps && *opts.timeline_to_ps <= *opts.timeline_from_ps) {
    error = "--timeline-to must be later than --timeline-from";
    return false;
  }
  // --timeline-to may still accompany --timeline-start. The two are not compared, as the moment
  // the symbol first runs is unknown before the run.
  if (opts.timeline_from_ps && opts.timeline_start) {
    error = "--timeline-from and --timeline-start both say where the timeline begins: give one";
    return false;
  }
  // Under GDB the terminal is GDB's, and the debugger decides what the run
  // shows: the checks belong to runs of their own.
  if (opts.gdb_port && (opts.leds || !opts.expect_symbols.empty() || !opts.expect_pins.empty() ||
                        !opts.expect_uart.empty())) {
    // Names the first conflict found. The arms follow the order of the condition above and the
    // last one is the fallback, so another option added there needs an arm here.
    error = std::string("--gdb cannot be combined with ") +
            (opts.leds                      ? "--leds"
             : !opts.expect_symbols.empty() ? "--expect-symbol"
             : !opts.expect_pins.empty()    ? "--expect-pin"
                                            : "--expect-uart");
    return false;
  }
  // Done after the loop because --time may come after --expect-pin. A time equal to the limit
  // passes: PA1=0@250ms is fine with --time 250ms and refused with --time 100ms. Expectations
  // without a time are skipped, and --max-instructions is not considered.
  for (const PinExpectation& e : opts.expect_pins)
    if (e.time_ps && opts.time_ps && *e.time_ps > *opts.time_ps) {
      error = "--expect-pin " + e.text + ": its time lies after the end of the run (--time " +
              format_time(*opts.time_ps) + ")";
      return false;
    }
  return true;
}

}  // namespace sam7sim::cli
