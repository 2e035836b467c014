// sam7sim: runs a firmware image for the AT91SAM7S64 board on the simulated
// board. See `sam7sim --help` and docs/sam7sim.md.
#include "options.h"

#include <sam7sim/board/activity.h>
#include <sam7sim/board/coverage.h>
#include <sam7sim/board/observers.h>
#include <sam7sim/board/profile.h>
#include <sam7sim/cli/gdb_server.h>
#include <sam7sim/cli/led_panel.h>
#include <sam7sim/board/simulator.h>
#include <sam7sim/cli/summary.h>
#include <sam7sim/cli/uart_endpoint.h>
#include <sam7sim/cli/vcd.h>
#include <sam7sim/cpu/cpu.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef SAM7SIM_VERSION
#define SAM7SIM_VERSION "unknown"
#endif

namespace sam7sim::cli {
namespace {

// Instructions per slice of the run: between slices the LED panel is redrawn
// and Ctrl-C is noticed. Small enough to keep both responsive.
constexpr uint64_t kSliceInstructions = 500'000;
constexpr auto kPanelInterval = std::chrono::milliseconds(50);
// With the LED panel the run keeps pace with the wall clock, so that the LEDs
// blink at their real rate; slices then also end every 10 ms simulated.
constexpr uint64_t kPacedSlicePs = 10'000'000'000;

volatile std::sig_atomic_t g_interrupted = 0;
void on_sigint(int) { g_interrupted = 1; }

// Everything the run prints, so that notes and firmware output do not tear
// the LED panel.
struct Console {
  bool quiet = false;
  LedPanel* panel = nullptr;

  void note(const std::string& text) const {
    if (quiet) return;
    error(text);
  }
  void error(const std::string& text) const {
    if (panel != nullptr) panel->erase();
    std::fprintf(stderr, "sam7sim: %s\n", text.c_str());
  }
};

struct Context {
  Console console;
  VcdWriter* vcd = nullptr;
  UartEndpoint* uart = nullptr;
};

void firmware_output(void* ctx, int handle, std::string_view text) {
  auto* c = static_cast<Context*>(ctx);
  if (c->console.panel != nullptr) c->console.panel->erase();
  std::FILE* f = handle == 2 ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  if (c->console.panel != nullptr) c->console.panel->wrote(text);
}

// A byte the firmware sent on the UART.
void uart_output(void* ctx, uint8_t byte, uint64_t) {
  auto* c = static_cast<Context*>(ctx);
  const char ch = static_cast<char>(byte);
  if (c->uart->connection().kind == UartConnection::Kind::kStdio) {
    firmware_output(ctx, 1, {&ch, 1});
  } else {
    c->uart->write({&ch, 1});
  }
}

void uart_to_vcd(void* ctx, const UartChar& ch) { static_cast<Context*>(ctx)->vcd->uart_char(ch); }

// What the firmware sent on the UART, for --expect-uart.
void uart_to_checks(void* ctx, const UartChar& ch) {
  if (ch.transmitted) static_cast<std::string*>(ctx)->push_back(static_cast<char>(ch.byte));
}

void machine_warning(void* ctx, std::string_view message) {
  static_cast<Context*>(ctx)->console.note("warning: " + std::string(message));
}

void chip_reset(void* ctx, ResetCause cause, uint64_t time_ps) {
  static const char* const causes[] = {"power-on", "wake-up", "watchdog", "software", "user (NRST)", "brown-out"};
  const auto n = static_cast<unsigned>(cause);
  static_cast<Context*>(ctx)->console.note(std::string("note: ") + (n < 6 ? causes[n] : "unknown") +
                                           " reset of the chip at t = " + format_time(time_ps));
}

void pins_to_vcd(void* ctx, uint32_t, uint32_t new_levels, uint64_t time_ps) {
  static_cast<Context*>(ctx)->vcd->change(time_ps, new_levels);
}

// The kernel's signals in the VCD, from the activity recorder.
class VcdSignals final : public ActivityListener {
 public:
  explicit VcdSignals(VcdWriter& vcd) : vcd_(vcd) {}
  void running(uint64_t ps, int prio, const std::string&) override { vcd_.running_task(ps, prio); }
  void irq_active(uint64_t ps, bool active) override { vcd_.irq_active(ps, active); }
  void irq_masked(uint64_t ps, bool masked) override { vcd_.irq_masked(ps, masked); }

 private:
  VcdWriter& vcd_;
};

// An output file the run writes at its end, created before anything runs so
// that a path that cannot be written stops the command at once.
struct OutputFile {
  std::string option;
  std::string path;
  std::FILE* file = nullptr;

  ~OutputFile() {
    if (file != nullptr) std::fclose(file);
  }
  bool open(const std::string& opt, const std::optional<std::string>& p) {
    option = opt;
    if (!p) return true;
    path = *p;
    file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
      std::fprintf(stderr, "sam7sim: %s: %s: cannot create: %s\n", option.c_str(), path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  // A run refused after the file was created leaves nothing behind.
  void discard() {
    if (file == nullptr) return;
    std::fclose(file);
    file = nullptr;
    std::remove(path.c_str());
  }
  // Closes the file; false (with the error printed) if anything failed to write.
  bool close(const Console& console, bool written) {
    if (file == nullptr) return true;
    const bool ok = written && std::ferror(file) == 0 && std::fclose(file) == 0;
    file = nullptr;
    if (!ok) console.error(option + ": " + path + ": write error");
    return ok;
  }
};

// Where the reset vector leads: the target of `LDR PC, [PC, #imm]` or of a
// branch in the first flash word; nothing for anything else.
std::optional<uint32_t> reset_target(Simulator& sim) {
  const uint32_t insn = sim.read_word(kFlashBase);
  if ((insn & 0xFFFFF000) == 0xE59FF000) return sim.read_word(kFlashBase + 8 + (insn & 0xFFF));
  if ((insn & 0xFF000000) == 0xEA000000) return 8 + (static_cast<uint32_t>(static_cast<int32_t>(insn << 8) >> 6));
  return std::nullopt;
}

// The chip starts at address 0 whatever the image's entry says; mention it
// when the entry is neither the vector table nor where the reset vector goes.
void check_entry(Simulator& sim, const Console& console) {
  const ElfImage& image = sim.image();
  const bool vectors = std::any_of(image.segments.begin(), image.segments.end(), [](const Segment& s) {
    return (s.load_addr == 0 || s.load_addr == kFlashBase) && !s.bytes.empty();
  });
  if (!vectors) {
    console.note("note: nothing is loaded at the start of flash: the reset vector is erased flash");
    return;
  }
  const std::optional<uint32_t> target = reset_target(sim);
  const uint32_t entry = image.entry;
  if (entry == 0 || entry == kFlashBase || (target && (*target == entry || *target + kFlashBase == entry))) return;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "note: the image's entry point 0x%08X is not where the reset vector leads; the chip starts at "
                "address 0, as the board does",
                entry);
  console.note(buf);
}

// Simulated seconds per second of wall-clock time since `started`.
double wall_ratio(const Simulator& sim, std::chrono::steady_clock::time_point started) {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return wall > 0 ? static_cast<double>(sim.now_ps()) * 1e-12 / wall : 0;
}

int exit_status(const RunOutcome& outcome, Simulator& sim, const Console& console) {
  using K = RunOutcome::Kind;
  switch (outcome.kind) {
    case K::kTimeLimit:
    case K::kInstructionLimit:
    case K::kBreakpoint: return kExitOk;
    case K::kExit:
      if (!outcome.message.empty()) console.error(outcome.message);
      return outcome.exit_status;
    case K::kFault:
      console.error(sim.fault()->text(&sim.image()));
      return kExitFault;
    case K::kError: console.error(outcome.message); return kExitSimError;
    case K::kStopped: console.error("interrupted at t = " + format_time(sim.now_ps())); return kExitInterrupted;
  }
  return kExitSimError;
}

// The symbols --print-symbol names, checked before anything runs: each must
// exist, have a size, and lie in flash or SRAM.
bool find_symbols(const ElfImage& image, const std::vector<std::string>& names, std::vector<Symbol>& found) {
  for (const std::string& name : names) {
    const Symbol* s = image.symbol(name);
    const char* problem = s == nullptr        ? "the image has no symbol '%s'"
                          : s->size == 0      ? "'%s' has no size in the symbol table"
                          : region_of(s->addr, s->size) == nullptr ? "'%s' does not lie in flash or SRAM"
                                                                    : nullptr;
    if (problem != nullptr) {
      std::fprintf(stderr, "sam7sim: --print-symbol: ");
      std::fprintf(stderr, problem, name.c_str());
      std::fputc('\n', stderr);
      return false;
    }
    found.push_back(*s);
  }
  return true;
}

// "NAME = value": 1, 2 and 4 bytes as unsigned numbers, other sizes as hex
// bytes in memory order.
void print_symbol(Simulator& sim, const Symbol& s) {
  std::vector<uint8_t> bytes(s.size);
  sim.read_memory(s.addr, bytes.data(), s.size);
  std::printf("%s =", s.name.c_str());
  if (s.size == 1 || s.size == 2 || s.size == 4) {
    uint32_t v = 0;
    for (uint32_t i = s.size; i-- > 0;) v = v << 8 | bytes[i];
    std::printf(" %u", v);
  } else {
    for (uint8_t b : bytes) std::printf(" %02x", b);
  }
  std::printf("\n");
}

// What the host sent on the UART since the last look goes to the firmware.
void pump_uart_input(Simulator& sim, UartEndpoint& uart) {
  const std::string input = uart.poll_input();
  if (!input.empty()) sim.uart().write_input(input);
}

// The run without a debugger, in slices: the limits are checked by the
// machine, the slices only bound the time between panel redraws and Ctrl-C
// checks.
//
// The run also stops at the time of each --expect-pin check (sorted by
// time) and notes the pin's level there.
RunOutcome free_run(Simulator& sim, const Options& opts, LedPanel* panel, UartEndpoint* uart,
                    std::vector<PinExpectation>& checks) {
  const uint64_t until_ps = opts.time_ps.value_or(kNoLimit);
  size_t next_check = 0;
  uint64_t instructions_left = opts.max_instructions.value_or(kNoLimit);
  const auto started = std::chrono::steady_clock::now();
  auto last_draw = started - kPanelInterval;
  RunOutcome outcome;
  for (;;) {
    if (uart != nullptr) pump_uart_input(sim, *uart);
    const uint64_t slice = std::min(instructions_left, kSliceInstructions);
    const uint64_t before = sim.instructions();
    const uint64_t stop_ps = next_check < checks.size() ? std::min(until_ps, *checks[next_check].time_ps) : until_ps;
    const uint64_t span = sim.now_ps() >= stop_ps ? 0 : stop_ps - sim.now_ps();
    outcome = sim.run_for(panel ? std::min(span, kPacedSlicePs) : span, slice);
    if (instructions_left != kNoLimit) instructions_left -= sim.instructions() - before;
    for (; next_check < checks.size() && sim.now_ps() >= *checks[next_check].time_ps; ++next_check) {
      checks[next_check].seen = (sim.pins() >> checks[next_check].pin & 1) != 0;
      checks[next_check].seen_ps = sim.now_ps();
    }
    if (panel) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = started + std::chrono::microseconds(sim.now_ps() / 1'000'000);
      if (due > now) std::this_thread::sleep_until(std::min(due, now + kPanelInterval));
      if (now - last_draw >= kPanelInterval) {
        panel->draw(sim.pins(), sim.now_ps(), wall_ratio(sim, started));
        last_draw = now;
      }
    }
    if (g_interrupted != 0) {
      outcome.kind = RunOutcome::Kind::kStopped;
      break;
    }
    // A paced slice or a check ends at its own time limit; the run's comes
    // later.
    if (outcome.kind == RunOutcome::Kind::kTimeLimit && sim.now_ps() < until_ps) continue;
    if (outcome.kind != RunOutcome::Kind::kInstructionLimit || instructions_left == 0) break;
  }
  if (panel) {
    panel->draw(sim.pins(), sim.now_ps(), wall_ratio(sim, started));
    panel->close();
  }
  return outcome;
}

// The run under GDB: the debugger says when the firmware runs.
int debug_session(Simulator& sim, int listen_fd, uint16_t port, const Options& opts, const Console& console,
                  UartEndpoint* uart) {
  // For scripts (with --gdb 0 the only way to learn the port), always.
  std::fprintf(stderr, "sam7sim: gdb port %u\n", port);
  std::fflush(stderr);
  console.note("note: waiting for GDB on 127.0.0.1:" + std::to_string(port) + " (in GDB: target remote :" +
               std::to_string(port) + ")");
  GdbServer server(sim);
  server.set_messages(
      [](void* c, bool error, const std::string& text) {
        const auto* con = static_cast<const Console*>(c);
        error ? con->error(text) : con->note(text);
      },
      const_cast<Console*>(&console));
  server.set_quit_flag(&g_interrupted);
  server.set_run_limit(opts.time_ps.value_or(kNoLimit), opts.max_instructions.value_or(kNoLimit));
  struct Pump {
    Simulator* sim;
    UartEndpoint* uart;
  } pump{&sim, uart};
  if (uart != nullptr)
    server.set_between_slices([](void* p) { pump_uart_input(*static_cast<Pump*>(p)->sim, *static_cast<Pump*>(p)->uart); },
                              &pump);
  const GdbServer::End end = server.accept_and_serve(listen_fd);
  const std::string at = " at t = " + format_time(sim.now_ps());
  switch (end) {
    case GdbServer::End::kKilled: console.note("note: GDB ended the session" + at); return kExitOk;
    case GdbServer::End::kDetached: console.note("note: GDB detached" + at); return kExitOk;
    case GdbServer::End::kDisconnected: console.note("note: GDB closed the connection" + at); return kExitOk;
    case GdbServer::End::kQuit: console.error("interrupted" + at); return kExitInterrupted;
    case GdbServer::End::kFailed: console.error(server.error()); return kExitSimError;
  }
  return kExitSimError;
}

int run(const Options& opts) {
  ElfImage image;
  try {
    image = read_elf(opts.elf);
  } catch (const ElfError& e) {
    std::fprintf(stderr, "sam7sim: %s\n", e.what());
    return kExitBadInput;
  }
  std::vector<Symbol> print;
  if (!find_symbols(image, opts.print_symbols, print)) return kExitBadInput;
  std::vector<SymbolExpectation> symbol_checks = opts.expect_symbols;
  std::string check_error;
  if (!resolve(image, symbol_checks, check_error)) {
    std::fprintf(stderr, "sam7sim: %s\n", check_error.c_str());
    return kExitBadInput;
  }
  // Timed pin checks in time order; the others are looked at after the run.
  std::vector<PinExpectation> timed_checks, end_checks;
  for (const PinExpectation& e : opts.expect_pins) (e.time_ps ? timed_checks : end_checks).push_back(e);
  std::stable_sort(timed_checks.begin(), timed_checks.end(),
                   [](const PinExpectation& a, const PinExpectation& b) { return *a.time_ps < *b.time_ps; });
  int gdb_fd = -1;
  uint16_t gdb_port = 0;
  if (opts.gdb_port) {
    std::string error;
    gdb_fd = gdb_listen(*opts.gdb_port, error, &gdb_port);
    if (gdb_fd < 0) {
      std::fprintf(stderr, "sam7sim: --gdb: %s\n", error.c_str());
      return kExitBadInput;
    }
  }

  std::optional<uint32_t> timeline_start;
  if (opts.timeline_start) {
    const Symbol* s = image.symbol(*opts.timeline_start);
    if (s == nullptr || s->absolute) {
      std::fprintf(stderr, "sam7sim: --timeline-start: the image has no code symbol '%s'\n", opts.timeline_start->c_str());
      return kExitBadInput;
    }
    timeline_start = s->addr;
  }
  // An output written over the image would destroy the firmware.
  auto names_image = [&](const char* option, const std::optional<std::string>& path) {
    std::error_code ec;
    if (!path || !std::filesystem::equivalent(*path, opts.elf, ec)) return false;
    std::fprintf(stderr, "sam7sim: %s: '%s' is the ELF image itself; give another file\n", option, path->c_str());
    return true;
  };
  if (names_image("--vcd", opts.vcd) ||
      (opts.uart && opts.uart->kind == UartConnection::Kind::kFile && names_image("--uart", opts.uart->path)) ||
      names_image("--timeline", opts.timeline) || names_image("--summary-json", opts.summary_json) ||
      names_image("--profile", opts.profile) || names_image("--coverage", opts.coverage))
    return kExitBadInput;
  OutputFile timeline_file, json_file, profile_file, coverage_file;
  OutputFile* const outputs[] = {&timeline_file, &json_file, &profile_file, &coverage_file};
  const auto discard_outputs = [&] {
    for (OutputFile* f : outputs) f->discard();
  };
  if (!timeline_file.open("--timeline", opts.timeline) || !json_file.open("--summary-json", opts.summary_json) ||
      !profile_file.open("--profile", opts.profile) || !coverage_file.open("--coverage", opts.coverage)) {
    discard_outputs();
    return kExitBadInput;
  }

  Context ctx;
  ctx.console.quiet = opts.quiet;
  for (const std::string& w : image.warnings) ctx.console.note("warning: " + opts.elf + ": " + w);
  std::unique_ptr<UartEndpoint> uart;
  if (opts.uart) {
    uart = std::make_unique<UartEndpoint>();
    std::string error;
    if (!uart->open(*opts.uart, error)) {
      std::fprintf(stderr, "sam7sim: %s\n", error.c_str());
      discard_outputs();
      return kExitBadInput;
    }
    ctx.uart = uart.get();
    // The place to attach to is printed even with --quiet: without it the
    // UART cannot be reached.
    if (opts.uart->kind == UartConnection::Kind::kPty) std::fprintf(stderr, "sam7sim: the UART is on %s\n", uart->path().c_str());
  }
  std::unique_ptr<VcdWriter> vcd;
  if (opts.vcd) {
    vcd = std::make_unique<VcdWriter>(*opts.vcd);
    if (!vcd->ok()) {
      std::fprintf(stderr, "sam7sim: --vcd: %s\n", vcd->error().c_str());
      discard_outputs();
      return kExitBadInput;
    }
    ctx.vcd = vcd.get();
  }
  std::unique_ptr<LedPanel> panel;
  if (opts.leds) {
    if (isatty(STDOUT_FILENO)) {
      panel = std::make_unique<LedPanel>(stdout);
    } else {
      ctx.console.note("note: --leds needs a terminal on stdout; running without the LED panel");
    }
  }
  const bool summary = opts.summary || (opts.leds && !opts.quiet);

  Simulator sim;
  sim.machine().set_warning_sink(&machine_warning, &ctx);
  sim.machine().add_reset_observer(&chip_reset, &ctx);
  sim.load(std::move(image));
  check_entry(sim, ctx.console);
  sim.set_semihosting(opts.semihosting);
  sim.set_unloaded_code_check(!opts.allow_unloaded_code);
  sim.set_output(&firmware_output, &ctx);
  if (opts.trace != 0) sim.set_trace(stderr, opts.trace);
  sim.set_stack_watch(opts.stack_watch);
  // The recorders, from power-on.
  Observers observers(sim);
  std::unique_ptr<VcdSignals> vcd_signals;
  if (vcd && sim.kernel() != nullptr) {
    vcd->add_kernel_signals(opts.vcd_masked);
    vcd_signals = std::make_unique<VcdSignals>(*vcd);
  }
  if (vcd) {
    vcd->start(sim.now_ps(), sim.pins());
    sim.machine().add_pin_observer(&pins_to_vcd, &ctx);
    sim.machine().dbgu().add_char_observer(&uart_to_vcd, &ctx);
  }
  std::unique_ptr<Activity> activity;
  if (timeline_file.file != nullptr || summary || json_file.file != nullptr || vcd_signals) {
    ActivityOptions a;
    a.timeline = timeline_file.file;
    a.from_ps = opts.timeline_from_ps.value_or(0);
    a.to_ps = opts.timeline_to_ps.value_or(kNoLimit);
    a.start_pc = timeline_start;
    a.figures = summary || json_file.file != nullptr;
    a.listener = vcd_signals.get();
    a.listen_masked = opts.vcd_masked;
    activity = std::make_unique<Activity>(observers, a);
  }
  std::unique_ptr<Profile> profile;
  if (profile_file.file != nullptr || opts.profile_top) profile = std::make_unique<Profile>(observers);
  std::unique_ptr<Coverage> coverage;
  if (coverage_file.file != nullptr) coverage = std::make_unique<Coverage>(observers, opts.coverage_branches);
  if (uart) sim.uart().set_output_callback(&uart_output, &ctx);
  std::string uart_sent;
  if (!opts.expect_uart.empty()) sim.machine().dbgu().add_char_observer(&uart_to_checks, &uart_sent);
  ctx.console.panel = panel.get();
  std::signal(SIGINT, on_sigint);

  if (uart && opts.uart->kind == UartConnection::Kind::kTcp) {
    std::fprintf(stderr, "sam7sim: the UART waits for a connection on 127.0.0.1:%u\n", opts.uart->port);
    while (!uart->wait_for_client(200)) {
      if (g_interrupted != 0) {
        ctx.console.error("interrupted while waiting for the UART's client");
        std::signal(SIGINT, SIG_DFL);
        return kExitInterrupted;
      }
    }
  }

  int status;
  if (gdb_fd >= 0) {
    status = debug_session(sim, gdb_fd, gdb_port, opts, ctx.console, uart.get());
    ::close(gdb_fd);
  } else {
    const RunOutcome outcome = free_run(sim, opts, panel.get(), uart.get(), timed_checks);
    status = exit_status(outcome, sim, ctx.console);
    // The checks are about a run that ended as runs end, not about a fault.
    using K = RunOutcome::Kind;
    const size_t checks = symbol_checks.size() + timed_checks.size() + end_checks.size() + opts.expect_uart.size();
    if (checks != 0 && outcome.kind != K::kFault && outcome.kind != K::kError && outcome.kind != K::kStopped) {
      timed_checks.insert(timed_checks.end(), end_checks.begin(), end_checks.end());
      const std::vector<std::string> failed =
          failed_expectations(sim, symbol_checks, timed_checks, opts.expect_uart, uart_sent);
      for (const std::string& f : failed) ctx.console.error("expectation failed: " + f);
      if (!failed.empty()) {
        status = kExitExpectation;
      } else {
        ctx.console.note("note: " + std::to_string(checks) + (checks == 1 ? " expectation" : " expectations") +
                         " held");
      }
    }
  }
  std::signal(SIGINT, SIG_DFL);
  if (vcd && !vcd->finish(sim.now_ps())) {
    ctx.console.error("--vcd: " + vcd->error());
    if (status == kExitOk) status = kExitSimError;
  }
  std::optional<ActivityFigures> figures;
  if (activity) {
    if (!timeline_file.close(ctx.console, activity->finish()) && status == kExitOk) status = kExitSimError;
    figures = activity->figures();
  }
  if (json_file.file != nullptr) {
    const std::string json = activity_json(*figures, sim.image()) + "\n";
    const bool ok = std::fputs(json.c_str(), json_file.file) >= 0;
    if (!json_file.close(ctx.console, ok) && status == kExitOk) status = kExitSimError;
  }
  if (profile) {
    profile->finish();
    if (profile_file.file != nullptr &&
        !profile_file.close(ctx.console, profile->write_callgrind(profile_file.file, opts.elf)) && status == kExitOk)
      status = kExitSimError;
  }
  if (coverage && !coverage_file.close(ctx.console, coverage->write_lcov(coverage_file.file, "sam7sim")) &&
      status == kExitOk)
    status = kExitSimError;
  if (uart && uart->dropped() != 0)
    ctx.console.note("note: " + std::to_string(uart->dropped()) + " bytes of UART output were dropped: nobody was reading");
  if (summary) std::fputs(run_summary(sim, figures ? &*figures : nullptr).c_str(), stderr);
  if (profile && opts.profile_top) std::fputs(profile->top(static_cast<unsigned>(*opts.profile_top)).c_str(), stderr);
  for (const Symbol& sym : print) print_symbol(sim, sym);
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace sam7sim::cli

int main(int argc, char** argv) {
  using namespace sam7sim::cli;
  Options opts;
  std::string error;
  if (!parse_options(argc, argv, opts, error)) {
    std::fprintf(stderr, "sam7sim: %s\nTry 'sam7sim --help'.\n", error.c_str());
    return kExitBadInput;
  }
  if (opts.help) {
    std::fputs(usage(), stdout);
    return kExitOk;
  }
  if (opts.version) {
    std::printf("sam7sim %s\n", SAM7SIM_VERSION);
    return kExitOk;
  }
  try {
    sam7sim::default_engine();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "sam7sim: %s\n", e.what());
    return kExitBadInput;
  }
  return run(opts);
}
