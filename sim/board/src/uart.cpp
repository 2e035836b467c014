/*
 * Passes each byte the chip transmits to a callback, or buffers it while none is set.
 */
#include <sam7sim/board/uart.h>

#include <utility>

namespace sam7sim {

// Dbgu keeps this pointer and offers no removal, so the port must stay put while characters can
// complete.
UartPort::UartPort(Dbgu& dbgu) : dbgu_(dbgu) { dbgu_.add_char_observer(&UartPort::on_char, this); }

std::string UartPort::take_output() { return std::exchange(output_, {}); }

// Bytes already buffered stay there for take_output().
void UartPort::set_output_callback(ByteFn fn, void* ctx) {
  fn_ = fn;
  ctx_ = ctx;
}

void UartPort::on_char(void* ctx, const UartChar& c) {
  auto* self = static_cast<UartPort*>(ctx);
  if (!c.transmitted) return;
  if (self->fn_ != nullptr) {
    self->fn_(self->ctx_, c.byte, c.end_ps);
  } else {
    self->output_.push_back(static_cast<char>(c.byte));
  }
}

}  // namespace sam7sim
