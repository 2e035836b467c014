// The board as a Python script drives it: the Simulator, plus what a script
// waits for (an address, a pin level, a test it gives), the VCD writer and
// the firmware's semihosting output. A run releases the interpreter's lock
// while the simulator works and takes it back between slices, to look for
// Ctrl-C (KeyboardInterrupt) and to call the script's condition.
#pragma once

#include <sam7sim/board/activity.h>
#include <sam7sim/board/observers.h>
#include <sam7sim/board/simulator.h>
#include <sam7sim/cli/vcd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sam7sim::python {

// Why a run ended, for the script.
struct Stop {
  std::string reason;  // "time", "instructions", "timeout", "symbol", "pc", "pin", "uart", "condition", "exit"
  bool ok = false;     // ended as asked: the limit or the target was reached, or an exit with status 0
  uint64_t time_ps = 0;            // simulated time at the stop
  uint64_t instructions = 0;       // executed by this run
  std::optional<int> exit_status;  // reason "exit"
  std::string message;             // the firmware's exit reason, when it gave one
};

// The firmware died during a run; `report` is the multi-line fault report.
struct FirmwareFault : std::runtime_error {
  FirmwareFault(const std::string& report, std::string what_kind, uint64_t at_ps, uint32_t at_pc)
      : std::runtime_error(report), kind(std::move(what_kind)), time_ps(at_ps), pc(at_pc) {}
  std::string kind;  // "data abort", "undefined instruction", ...
  uint64_t time_ps;
  uint32_t pc;
};

// The run cannot go on (an unsupported semihosting call, ...).
struct SimulationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a run waits for beside its limits; at most one target.
struct Goal {
  std::optional<uint64_t> time_ps;       // limit: this much more simulated time
  std::optional<uint64_t> instructions;  // limit: this many more instructions
  bool timeout = false;                  // the time limit is a run_until's time-out
  std::optional<uint32_t> pc;            // the next instruction is here ("symbol" or "pc")
  std::string pc_reason = "pc";
  std::optional<std::pair<unsigned, bool>> pin;  // PAn at this level
  std::optional<std::string> uart;               // this text in the UART's unread output
  // Called between slices of `every_ps` simulated time, with the
  // interpreter's lock held: true ends the run. A Python exception it raises
  // ends the run too and reaches the script.
  std::function<bool()> condition;
  uint64_t every_ps = 0;
};

class ScriptBoard {
 public:
  // Loads `elf`; throws ElfError for a bad image, std::invalid_argument for a
  // VCD file that cannot be created.
  ScriptBoard(const std::string& elf, bool semihosting, const std::optional<std::string>& vcd,
              bool stack_watch = false, const std::optional<std::string>& timeline = std::nullopt);
  ~ScriptBoard();
  ScriptBoard(const ScriptBoard&) = delete;
  ScriptBoard& operator=(const ScriptBoard&) = delete;

  Simulator& sim() { return sim_; }
  // Throws std::logic_error while a run is under way in another thread (the
  // simulator is not to be touched then).
  void check_idle() const;
  const std::string& elf() const { return elf_; }

  // Runs toward `goal`, with the interpreter's lock released. Throws
  // FirmwareFault, SimulationError, and pybind11::error_already_set for
  // Ctrl-C (the board stays where the run stopped).
  Stop run(const Goal& goal);

  // "PA0".."PA31" -> 0..31; throws std::invalid_argument.
  static unsigned pin_number(const std::string& name);
  // An AIC source a script may raise: 3..29 by number or peripheral name
  // ("TC0", "US0", ...); throws std::invalid_argument for the others.
  static unsigned interrupt_source(const std::string& name_or_number);
  void set_interrupt(unsigned source, bool active);

  // A firmware variable: the symbol, and the address and size of element
  // `index` of `size` bytes (the whole symbol when size is 0). Throws
  // std::invalid_argument.
  struct Element {
    uint32_t addr;
    uint32_t size;
  };
  Element element(const std::string& name, uint32_t size, uint32_t index) const;
  // Flash and SRAM, without side effects; throw std::invalid_argument
  // outside them (nothing is written then).
  std::vector<uint8_t> read_memory(uint32_t addr, uint32_t size);
  void write_memory(uint32_t addr, const std::vector<uint8_t>& bytes);

  const std::string& output(int handle) const { return handle == 2 ? stderr_ : stdout_; }
  // Bytes for the firmware's semihosting console input (SYS_READC,
  // SYS_READ); once they are read, the input is at its end.
  void console_input(const std::string& bytes) { console_in_ += bytes; }

  // The debug unit's UART from the host's end: bytes for the firmware's
  // receiver; everything the firmware sent; what it sent since the last
  // read (a run to UART text reads up to the end of the text).
  void uart_write(const std::string& bytes) { sim_.uart().write_input(bytes); }
  const std::string& uart_output() const { return uart_out_; }
  std::string uart_read();
  std::string uart_unread() const { return uart_out_.substr(uart_read_); }

  // Writes the VCD file's last timestamp and closes it (also done by the
  // destructor). Throws std::runtime_error if the file could not be written.
  void close();

 private:
  static void on_output(void* ctx, int handle, std::string_view text);
  static void on_pins(void* ctx, uint32_t old_levels, uint32_t new_levels, uint64_t time_ps);
  static void on_uart_byte(void* ctx, uint8_t byte, uint64_t time_ps);
  static size_t on_console_input(void* ctx, char* dst, size_t max);
  static void on_uart_char(void* ctx, const UartChar& c);
  bool pin_hit() const;
  Stop finish(const RunOutcome& outcome, Stop stop);

  std::string elf_;
  Simulator sim_;
  std::unique_ptr<VcdWriter> vcd_;
  // The timeline (Chrome trace-event JSON), recorded from power-on.
  std::FILE* timeline_file_ = nullptr;
  std::unique_ptr<Observers> observers_;
  std::unique_ptr<Activity> activity_;
  std::string stdout_, stderr_;
  std::string console_in_;
  size_t console_read_ = 0;
  std::optional<std::pair<unsigned, bool>> pin_watch_;
  bool pin_reached_ = false;
  std::string uart_out_;
  size_t uart_read_ = 0;  // uart_out_ before it has been read
  std::optional<std::string> uart_watch_;
  bool uart_reached_ = false;
  bool closed_ = false;
  bool running_ = false;     // inside run(), also while its condition is called
  std::atomic<bool> simulating_ = false;  // the simulator runs, the lock is released (read by other threads)
};

}  // namespace sam7sim::python
