// A VCD waveform of the PIOA pins, for GTKWave or PulseView.
//
// Scope `pioa` holds one wire per pin, PA0–PA31, at the pin's level. Scope
// `leds` holds LED1–LED4 (PA0–PA3), 1 while the LED is lit, which on this
// board is while its pin is low. Scope `dbgu` holds the debug unit's UART as
// two 8-bit vectors: TX, the last character the firmware sent (changed at the
// end of its stop bit), and RX, the last one it received (changed when RXRDY
// rose). Timestamps are simulated picoseconds.
//
// With the kernel's signals (add_kernel_signals()), scope `kernel` holds
// `running_task`, the running task's priority as an 8-bit value (255 before
// the first task), `irq_active`, 1 inside an exception handler, and, if
// asked for, `irq_masked`, CPSR.I.
#pragma once

#include <sam7sim/chip/dbgu.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace sam7sim {

class VcdWriter {
 public:
  // Opens `path` for writing. Check ok() (and error()) afterwards.
  explicit VcdWriter(const std::string& path);
  // Writes to a stream the caller owns (tests).
  explicit VcdWriter(std::FILE* stream);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares the kernel's signals too (irq_masked with `masked`); call
  // before start().
  void add_kernel_signals(bool masked) {
    kernel_ = true;
    masked_signal_ = masked;
  }
  // Writes the declarations and the levels at `time_ps`. Call once, first.
  void start(uint64_t time_ps, uint32_t pins);
  // Records the pin levels at `time_ps` (not earlier than the last call);
  // only the wires that changed are written.
  void change(uint64_t time_ps, uint32_t pins);
  // The kernel's signals: the running task's priority (-1: none), and the
  // two flags.
  void running_task(uint64_t time_ps, int prio);
  void irq_active(uint64_t time_ps, bool active) { flag(time_ps, 0, active); }
  void irq_masked(uint64_t time_ps, bool masked) { flag(time_ps, 1, masked); }
  // Records a character on the UART (at the last timestamp if it completed
  // before it: the model may report it a few cycles late).
  void uart_char(const UartChar& c);
  // Writes the final timestamp so that viewers show the whole run, and
  // flushes. Returns false, with error() set, if anything failed to write.
  bool finish(uint64_t time_ps);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void timestamp(uint64_t time_ps);
  void check();
  void flag(uint64_t time_ps, unsigned which, bool value);

  std::FILE* out_;
  bool owned_;
  std::string path_;
  std::string error_;
  uint32_t pins_ = 0;
  uint64_t last_time_ = 0;
  bool started_ = false;
  bool kernel_ = false;
  bool masked_signal_ = false;
  int task_ = -1;
  bool flags_[2] = {false, true};
};

}  // namespace sam7sim
