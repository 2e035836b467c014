/*
 * Runs firmware in the simulator on behalf of a Python script and turns each way a run can end
 * into a `Stop` or an exception. The constructor loads the image and registers static callbacks
 * that collect the firmware's output, feed its console input and watch pins and UART bytes. run()
 * arms those watches, then simulates slice by slice with the interpreter's lock released; a
 * callback that sees its target sets a flag and calls stop(), and run() reads the flag once the
 * slice returns. The remaining methods check names, symbols and addresses given by the script
 * before they reach the simulator.
 */
#include "script_board.h"

#include <sam7sim/chip/aic.h>
#include <sam7sim/chip/pioa.h>
#include <sam7sim/chip/text.h>
#include <sam7sim/cpu/bus.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>

namespace sam7sim::python {
namespace {

// Instructions per slice: between slices the script's lock is taken back to
// look for Ctrl-C, so a slice lasts a few milliseconds of host time. The
// command line slices its runs the same way.
constexpr uint64_t kSliceInstructions = 500'000;

// Adds without wrapping: a sum past kNoLimit becomes kNoLimit, so a huge time limit means no limit
// instead of a moment already past.
uint64_t add_saturated(uint64_t a, uint64_t b) { return b > kNoLimit - a ? kNoLimit : a + b; }

// The peripheral identifiers of the AT91SAM7S64 that have no model here:
// their interrupt sources are free for a script to raise.
struct NamedSource {
  const char* name;
  unsigned source;
};
constexpr NamedSource kSources[] = {{"ADC", 4},  {"SPI", 5},  {"US0", 6},  {"US1", 7},
                                    {"SSC", 8},  {"TWI", 9},  {"PWMC", 10}, {"UDP", 11},
                                    {"TC0", 12}, {"TC1", 13}, {"TC2", 14}};

}  // namespace

ScriptBoard::ScriptBoard(const std::string& elf, bool semihosting, const std::optional<std::string>& vcd,
                         bool stack_watch, const std::optional<std::string>& timeline)
    : elf_(elf) {
  ElfImage image = read_elf(elf);
  if (vcd) {
    vcd_ = std::make_unique<VcdWriter>(*vcd);
    if (!vcd_->ok()) throw std::invalid_argument("vcd: " + vcd_->error());
  }
  // Warnings of the chip model ("X is not modelled") go where the command
  // line sends them, to stderr, once each.
  sim_.load(std::move(image));
  sim_.set_semihosting(semihosting);
  sim_.set_stack_watch(stack_watch);
  // The callbacks get `this` as their context, so the board has to stay at one address while the
  // simulator lives; the deleted copy operations keep it there.
  sim_.set_output(&ScriptBoard::on_output, this);
  // Never the script's own stdin: a test runner's is not a console.
  sim_.set_console_input(&ScriptBoard::on_console_input, this);
  // Registered even without a VCD file, because runs that wait for a pin depend on the same
  // callback.
  sim_.machine().add_pin_observer(&ScriptBoard::on_pins, this);
  sim_.uart().set_output_callback(&ScriptBoard::on_uart_byte, this);
  if (timeline) {
    timeline_file_ = std::fopen(timeline->c_str(), "w");
    if (timeline_file_ == nullptr) throw std::invalid_argument("timeline: cannot create '" + *timeline + "'");
    observers_ = std::make_unique<Observers>(sim_);
    ActivityOptions a;
    a.timeline = timeline_file_;
    activity_ = std::make_unique<Activity>(*observers_, a);
  }
  if (vcd_) {
    // The file was opened before the image was loaded, so a bad path fails early; its starting
    // time and pin levels can be taken only now.
    vcd_->start(sim_.now_ps(), sim_.pins());
    sim_.machine().dbgu().add_char_observer(&ScriptBoard::on_uart_char, this);
  }
}

ScriptBoard::~ScriptBoard() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report it; close() can.
  }
}

void ScriptBoard::close() {
  // The flag is set before any work that can throw, so a second call, such as the destructor's
  // after a failed close(), does nothing. It also keeps on_pins() and on_uart_char() from writing
  // to the finished VCD file.
  if (closed_) return;
  closed_ = true;
  bool timeline_ok = true;
  if (activity_) {
    // The order matters: the activity still writes to the timeline file and was built on the
    // observers, so it finishes and goes first, then the observers, and the file is closed last.
    timeline_ok = activity_->finish();
    activity_.reset();
    observers_.reset();
  }
  if (timeline_file_ != nullptr) {
    // fclose() stands on the left of && so that the file is closed even when finish() has already
    // failed.
    timeline_ok = std::fclose(timeline_file_) == 0 && timeline_ok;
    timeline_file_ = nullptr;
  }
  if (vcd_ && !vcd_->finish(sim_.now_ps())) throw std::runtime_error("vcd: " + vcd_->error());
  if (!timeline_ok) throw std::runtime_error("timeline: the file could not be written");
}

void ScriptBoard::on_output(void* ctx, int handle, std::string_view text) {
  auto* self = static_cast<ScriptBoard*>(ctx);
  (handle == 2 ? self->stderr_ : self->stdout_).append(text);
}

size_t ScriptBoard::on_console_input(void* ctx, char* dst, size_t max) {
  auto* self = static_cast<ScriptBoard*>(ctx);
  // Hands out at most what is left: with 5 bytes stored, 3 of them read and max 10, n is 2. Once
  // everything is read it returns 0, the end of the input, until the script adds more.
  const size_t n = std::min(max, self->console_in_.size() - self->console_read_);
  self->console_in_.copy(dst, n, self->console_read_);
  self->console_read_ += n;
  return n;
}

void ScriptBoard::on_pins(void* ctx, uint32_t, uint32_t new_levels, uint64_t time_ps) {
  auto* self = static_cast<ScriptBoard*>(ctx);
  if (self->vcd_ && !self->closed_) self->vcd_->change(time_ps, new_levels);
  // The flag latches, so a pin that has changed back by the time the run returns still counts as
  // reached.
  if (self->pin_watch_ && !self->pin_reached_ && self->pin_hit()) {
    self->pin_reached_ = true;
    self->sim_.stop();
  }
}

void ScriptBoard::on_uart_byte(void* ctx, uint8_t byte, uint64_t) {
  auto* self = static_cast<ScriptBoard*>(ctx);
  std::string& out = self->uart_out_;
  out.push_back(static_cast<char>(byte));
  // Bytes come one at a time: the text's first occurrence ends at this one.
  const std::optional<std::string>& text = self->uart_watch_;
  // The unread part must be at least as long as the text, so bytes already read cannot help to
  // match. With "boot" read and "ok" new, waiting for "tok" finds 2 unread bytes against 3 and
  // goes on. The test also keeps the subtraction in compare() from wrapping.
  if (text && !self->uart_reached_ && out.size() - self->uart_read_ >= text->size() &&
      out.compare(out.size() - text->size(), text->size(), *text) == 0) {
    self->uart_reached_ = true;
    self->sim_.stop();
  }
}

// Uses vcd_ without a null test because the constructor registers this callback only when there is
// a VCD file.
void ScriptBoard::on_uart_char(void* ctx, const UartChar& c) {
  auto* self = static_cast<ScriptBoard*>(ctx);
  if (!self->closed_) self->vcd_->uart_char(c);
}

std::string ScriptBoard::uart_read() {
  std::string s = uart_out_.substr(uart_read_);
  uart_read_ = uart_out_.size();
  return s;
}

bool ScriptBoard::pin_hit() const {
  return ((sim_.pins() >> pin_watch_->first & 1) != 0) == pin_watch_->second;
}

// ---------------------------------------------------------------- running

void ScriptBoard::check_idle() const {
  // simulating_ is true only during a slice, so the script's condition, called between slices, may
  // still use the board.
  if (simulating_) throw std::logic_error("the board is running in another thread");
}

Stop ScriptBoard::run(const Goal& goal) {
  check_idle();
  // check_idle() has passed, so no slice is under way: this refuses a run() started from a
  // condition. Both tests come before the guard below exists, so a refused call leaves the outer
  // run's watches alone.
  if (running_) throw std::logic_error("the board is already running: a condition cannot run it");
  const uint64_t start_instructions = sim_.instructions();
  const uint64_t until_ps = goal.time_ps ? add_saturated(sim_.now_ps(), *goal.time_ps) : kNoLimit;
  uint64_t left = goal.instructions.value_or(kNoLimit);
  Stop stop;
  auto done = [&](std::string reason, bool ok) {
    stop.reason = std::move(reason);
    stop.ok = ok;
    stop.time_ps = sim_.now_ps();
    stop.instructions = sim_.instructions() - start_instructions;
    return stop;
  };

  // A target that holds already ends the run before it starts (an address
  // does not: at least one instruction runs, as at a breakpoint).
  pin_watch_ = goal.pin;
  pin_reached_ = false;
  uart_reached_ = false;
  running_ = true;
  // Resets the run's state on every way out, including the throws for an empty text, a fault or
  // Ctrl-C. A watch left behind would stop a later run.
  struct Running {
    ScriptBoard& board;
    ~Running() {
      board.running_ = false;
      board.simulating_ = false;
      board.pin_watch_.reset();
      board.uart_watch_.reset();
    }
  } running{*this};
  if (goal.pin && pin_hit()) return done("pin", true);
  if (goal.uart) {
    if (goal.uart->empty()) throw std::invalid_argument("uart: the text to wait for is empty");
    // Looks for text that arrived before this run but is still unread. Reading ends just after the
    // match: with "ok\n" unread and "ok" wanted, the newline stays for the next uart_read().
    const size_t at = uart_out_.find(*goal.uart, uart_read_);
    if (at != std::string::npos) {
      uart_read_ = at + goal.uart->size();
      return done("uart", true);
    }
    uart_watch_ = goal.uart;
  }
  if (goal.condition && goal.condition()) return done("condition", true);

  Cpu& cpu = sim_.cpu();
  // A breakpoint that already exists is used as it is and left in place; only one added here is
  // removed by Cleanup.
  const bool temporary = goal.pc && !cpu.has_breakpoint(*goal.pc);
  if (temporary && !cpu.add_breakpoint(*goal.pc))
    throw std::length_error("no room for a breakpoint at " + hex32(*goal.pc));
  // The temporary breakpoint goes when the run ends, however it ends.
  struct Cleanup {
    Cpu& cpu;
    uint32_t addr;
    bool active;
    ~Cleanup() {
      if (active) cpu.remove_breakpoint(addr);
    }
  } cleanup{cpu, goal.pc.value_or(0), temporary};

  for (;;) {
    const uint64_t now = sim_.now_ps();
    // With a condition, a slice ends after every_ps at the latest, but never beyond the run's own
    // limit: at 1000 with every_ps 200 and a limit of 1100, it ends at 1100.
    const uint64_t slice_until = goal.condition ? std::min(until_ps, add_saturated(now, goal.every_ps)) : until_ps;
    const uint64_t before = sim_.instructions();
    RunOutcome outcome;
    {
      // The enclosing braces take the lock back before the outcome is handled, since the signal
      // check and the condition below need it.
      pybind11::gil_scoped_release unlocked;
      simulating_ = true;
      outcome = sim_.run_for(slice_until - now, std::min(left, kSliceInstructions));
      simulating_ = false;
    }
    const uint64_t ran = sim_.instructions() - before;
    // kNoLimit means unlimited and must not be counted down. A limit of 1,200,000 allows slices of
    // at most 500,000, 500,000 and 200,000, and the run ends when left is 0.
    if (left != kNoLimit) left -= ran;
    using K = RunOutcome::Kind;
    switch (outcome.kind) {
      case K::kBreakpoint:
        if (goal.pc && cpu.pc() == *goal.pc) return done(goal.pc_reason, true);
        break;  // not ours: a script sets no other breakpoint; run on
      case K::kStopped:
        if (pin_reached_) return done("pin", true);
        if (uart_reached_) {
          // The stop was asked for at the last byte of the text, so everything received up to here
          // counts as read.
          uart_read_ = uart_out_.size();
          return done("uart", true);
        }
        break;
      case K::kExit:
        stop.exit_status = outcome.exit_status;
        stop.message = outcome.message;
        // An exit with status 0 is a success only for a run without a target; otherwise the
        // firmware ended before the target was reached.
        return done("exit", outcome.exit_status == 0 && !goal.pc && !goal.pin && !goal.uart && !goal.condition);
      case K::kFault: {
        const FaultReport& f = *sim_.fault();
        const std::string report = f.text(&sim_.image());
        // The kind is the report's first line without its prefix: "x: data abort" gives "data
        // abort". A line without ": " is kept whole.
        std::string kind = report.substr(0, report.find('\n'));
        if (const size_t colon = kind.find(": "); colon != std::string::npos) kind = kind.substr(colon + 2);
        throw FirmwareFault(report, kind, f.time_ps, f.fault_pc != 0 ? f.fault_pc : f.spin_pc);
      }
      case K::kError: throw SimulationError(outcome.message);
      case K::kInstructionLimit:
        // A slice may end with the target next; the next slice would pass it.
        if (goal.pc && ran != 0 && cpu.pc() == *goal.pc) return done(goal.pc_reason, true);
        // Tested after the address, so a target reached by the very last allowed instruction still
        // counts. With any target set, running out of instructions is a failure.
        if (left == 0) return done("instructions", !goal.pc && !goal.pin && !goal.uart && !goal.condition);
        break;
      case K::kTimeLimit:
        // The time limit may be just the end of a condition's slice, so the clock is compared with
        // the run's own limit; if that is not reached, the loop goes on.
        if (sim_.now_ps() >= until_ps) return done(goal.timeout ? "timeout" : "time", !goal.timeout);
        break;
    }
    // Python only notes a signal when it arrives; this call runs its handler, and a nonzero result
    // means that an exception such as KeyboardInterrupt is set and has to be passed on.
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    // Also reached after a slice that ended on its instruction count, so the condition may be
    // called sooner than every_ps.
    if (goal.condition && goal.condition()) return done("condition", true);
  }
}

// ------------------------------------------------------------ the board

unsigned ScriptBoard::pin_number(const std::string& name) {
  const auto bad = [&] {
    return std::invalid_argument("no such pin '" + name + "': the pins are PA0 to PA31");
  };
  if (name.size() < 3 || name.size() > 4 || name.compare(0, 2, "PA") != 0) throw bad();
  unsigned n = 0;
  for (size_t i = 2; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) throw bad();
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  // Refuses numbers past 31 and a leading zero, so each pin has one spelling: "PA7" gives 7 and
  // "PA31" gives 31, while "PA07" and "PA32" are errors.
  if (n > 31 || (name.size() == 4 && name[2] == '0')) throw bad();
  return n;
}

unsigned ScriptBoard::interrupt_source(const std::string& name) {
  unsigned n = 0;
  // At most two digits count as a number, so stoul() can neither fail nor overflow; anything
  // longer is looked up as a name and refused there.
  bool number = !name.empty() && name.size() <= 2;
  for (char c : name) number = number && std::isdigit(static_cast<unsigned char>(c));
  if (number) {
    n = static_cast<unsigned>(std::stoul(name));
  } else {
    const auto* s = std::find_if(std::begin(kSources), std::end(kSources),
                                 [&](const NamedSource& e) { return name == e.name; });
    if (s == std::end(kSources))
      throw std::invalid_argument("no interrupt source '" + name +
                                  "': give a number from 3 to 29 or ADC, SPI, US0, US1, SSC, TWI, PWMC, UDP, "
                                  "TC0, TC1, TC2");
    n = s->source;
  }
  if (n == Aic::kFiq || n == Aic::kIrq0 || n == Aic::kIrq1)
    throw std::invalid_argument("interrupt source " + std::to_string(n) +
                                " is an external pin (FIQ on PA19, IRQ0 on PA20, IRQ1 on PA30): drive the pin");
  if (n == Aic::kSys || n == Aic::kPioa)
    throw std::invalid_argument("interrupt source " + std::to_string(n) +
                                " belongs to a peripheral the simulator models (1 SYS, 2 PIOA)");
  if (n >= Aic::kSources) throw std::invalid_argument("no interrupt source " + name + ": the AIC has 0 to 31");
  return n;
}

void ScriptBoard::set_interrupt(unsigned source, bool active) { sim_.machine().aic().set_source_level(source, active); }

ScriptBoard::Element ScriptBoard::element(const std::string& name, uint32_t size, uint32_t index) const {
  const Symbol& s = sim_.symbol(name);
  if (s.size == 0) throw std::invalid_argument("'" + name + "' has no size in the symbol table (a label?)");
  const uint32_t n = size == 0 ? s.size : size;
  if (size == 0 && index != 0) throw std::invalid_argument("an index needs an element size");
  // Computed in 64 bits, as index + 1 could wrap to 0 in 32 bits and pass. For a symbol of 40
  // bytes and elements of 4, index 9 ends at 40 and fits; index 10 would end at 44 and is refused.
  if ((uint64_t{index} + 1) * n > s.size)
    throw std::invalid_argument("'" + name + "' has " + std::to_string(s.size) + " bytes; element " +
                                std::to_string(index) + " of " + std::to_string(n) + " bytes lies past its end");
  return {s.addr + index * n, n};
}

std::vector<uint8_t> ScriptBoard::read_memory(uint32_t addr, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  if (!sim_.machine().bus().peek_bytes(addr, bytes.data(), size))
    throw std::invalid_argument(std::to_string(size) + " bytes at " + hex32(addr) + " are not in flash or SRAM");
  return bytes;
}

void ScriptBoard::write_memory(uint32_t addr, const std::vector<uint8_t>& bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  if (size == 0) return;
  // Compares the vector's full length, not the narrowed `size`, which could look small for a huge
  // vector. The length is tested first, so poke_bytes() is not called for such input.
  if (bytes.size() > kSramSize + kFlashSize || !sim_.machine().bus().poke_bytes(addr, bytes.data(), size))
    throw std::invalid_argument(std::to_string(bytes.size()) + " bytes at " + hex32(addr) +
                                " are not in flash or SRAM");
}

}  // namespace sam7sim::python
