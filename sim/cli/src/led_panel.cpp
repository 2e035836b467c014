/*
 * Keeps a one-line LED status display that is redrawn in place on a terminal. draw() and erase()
 * return to column one and clear that line, so wrote() has to be told of other output: draw() then
 * ends a partial line first instead of wiping it.
 */
#include <sam7sim/cli/led_panel.h>

namespace sam7sim {

std::string led_panel_line(uint32_t pins, uint64_t time_ps, double realtime) {
  std::string line = " ";
  for (unsigned led = 0; led < 4; ++led) {
    // Active low: pins 0xE has only bit 0 clear, so only LED1 shows lit.
    const bool lit = (pins >> led & 1) == 0;
    line += " LED" + std::to_string(led + 1) + (lit ? " \x1b[1;32m\u25CF\x1b[0m " : " \x1b[2m\u25CB\x1b[0m ");
  }
  char tail[80];
  std::snprintf(tail, sizeof tail, "  t = %.3f s  (%.2fx real time)", static_cast<double>(time_ps) * 1e-12, realtime);
  return line + tail;
}

void LedPanel::draw(uint32_t pins, uint64_t time_ps, double realtime) {
  if (partial_line_) std::fputc('\n', out_);
  partial_line_ = false;
  std::fprintf(out_, "\r\x1b[2K%s", led_panel_line(pins, time_ps, realtime).c_str());
  std::fflush(out_);
  shown_ = true;
}

void LedPanel::erase() {
  if (!shown_) return;
  std::fputs("\r\x1b[2K", out_);
  shown_ = false;
}

void LedPanel::wrote(std::string_view text) {
  if (!text.empty()) partial_line_ = text.back() != '\n';
}

void LedPanel::close() {
  if (!shown_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  shown_ = false;
}

}  // namespace sam7sim
