// The live LED panel: one terminal line, redrawn in place with ANSI escapes,
// showing the four board LEDs (lit while their pin is low) and the simulated
// time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace sam7sim {

// The panel line for these pin levels, without the escape that returns to
// the start of the line. `realtime` is simulated seconds per host second.
std::string led_panel_line(uint32_t pins, uint64_t time_ps, double realtime);

class LedPanel {
 public:
  explicit LedPanel(std::FILE* out) : out_(out) {}
  // Replaces the line on screen.
  void draw(uint32_t pins, uint64_t time_ps, double realtime);
  // Clears the line so that other output can take its place.
  void erase();
  // Other output was written to the terminal: if it ended inside a line, the
  // next drawing starts on a fresh one instead of wiping that text.
  void wrote(std::string_view text);
  // Leaves the last drawing on screen and moves below it.
  void close();

 private:
  std::FILE* out_;
  bool shown_ = false;
  bool partial_line_ = false;
};

}  // namespace sam7sim
