// The host's end of the debug unit's serial line: what a program or a test
// sends to the firmware's console and what the firmware printed.
//
//   sim.uart().write_input("help\r");   // typed at the console
//   sim.run_for(ms(50));
//   std::string answer = sim.uart().take_output();
//
// Each byte moves at the rate the firmware programmed (DBGU_BRGR), so input
// reaches the firmware and output leaves it in simulated time.
#pragma once

#include <sam7sim/chip/dbgu.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sam7sim {

class UartPort {
 public:
  explicit UartPort(Dbgu& dbgu);
  UartPort(const UartPort&) = delete;
  UartPort& operator=(const UartPort&) = delete;

  // Bytes for the firmware's receiver; they go onto the line one after
  // another while the receiver is enabled.
  void write_input(std::string_view bytes) { dbgu_.send_to_chip(bytes); }
  // Bytes sent that the firmware has not received yet.
  size_t input_pending() const { return dbgu_.input_pending(); }

  // What the firmware transmitted since the last call (collected only while
  // no output callback is set).
  std::string take_output();
  // Called for every transmitted byte, at the end of its stop bit; replaces
  // the collection. Null restores it.
  using ByteFn = void (*)(void* ctx, uint8_t byte, uint64_t time_ps);
  void set_output_callback(ByteFn fn, void* ctx);

  // Drops collected output (a new image was loaded).
  void clear() { output_.clear(); }

 private:
  static void on_char(void* ctx, const UartChar& c);

  Dbgu& dbgu_;
  std::string output_;
  ByteFn fn_ = nullptr;
  void* ctx_ = nullptr;
};

}  // namespace sam7sim
