/*
 * Writes a Value Change Dump of the port pins, the LEDs, the UART bytes and, if enabled, the
 * kernel's state. start() declares the wires and dumps their first values; after it, each event
 * method puts out a time stamp when time has advanced, then the new value. Events before start()
 * write nothing, but the kernel methods still remember their values for the first dump. finish()
 * ends the trace and reports whether the writing succeeded.
 */
#include <sam7sim/cli/vcd.h>

#include <cerrno>
#include <cstring>

namespace sam7sim {
namespace {

constexpr unsigned kPins = 32;
constexpr unsigned kLeds = 4;

// Identifier codes: one letter per wire, pins first, then LEDs. Letters
// only, so that no reader mistakes one for a keyword ($) or a time (#).
char wire_id(unsigned wire) { return static_cast<char>(wire < 26 ? 'A' + wire : 'a' + (wire - 26)); }
// Pins take A to Z and a to f, the LEDs g to j, TX and RX k and l, the task m and the flags n and
// o. That is 41 of the 52 letters; wires beyond 52 would leave the alphabet.
char pin_id(unsigned pin) { return wire_id(pin); }
char led_id(unsigned led) { return wire_id(kPins + led); }
char uart_id(bool transmitted) { return wire_id(kPins + kLeds + (transmitted ? 0 : 1)); }
// The kernel's signals: the running task, then the two flags.
char task_id() { return wire_id(kPins + kLeds + 2); }
char flag_id(unsigned which) { return wire_id(kPins + kLeds + 3 + which); }
// A negative prio, meaning no task, is shown as 255.
uint8_t task_value(int prio) { return prio < 0 ? 255u : static_cast<uint8_t>(prio); }

// VCD vectors are written with the highest bit first: 0x41 on wire k gives "b01000001 k".
void put_byte(std::FILE* out, uint8_t byte, char id) {
  char bits[9];
  for (unsigned b = 0; b < 8; ++b) bits[b] = (byte >> (7 - b) & 1) != 0 ? '1' : '0';
  bits[8] = '\0';
  std::fprintf(out, "b%s %c\n", bits, id);
}

// LED n is lit while its pin PA(n) is low.
char led_level(uint32_t pins, unsigned led) { return (pins >> led & 1) != 0 ? '0' : '1'; }
char pin_level(uint32_t pins, unsigned pin) { return (pins >> pin & 1) != 0 ? '1' : '0'; }

}  // namespace

VcdWriter::VcdWriter(const std::string& path) : out_(std::fopen(path.c_str(), "w")), owned_(true), path_(path) {
  if (out_ == nullptr) error_ = path + ": cannot create: " + std::strerror(errno);
}

// The caller's stream is not closed by the destructor.
VcdWriter::VcdWriter(std::FILE* stream) : out_(stream), owned_(false), path_("VCD output") {}

VcdWriter::~VcdWriter() {
  if (owned_ && out_ != nullptr) std::fclose(out_);
}

void VcdWriter::start(uint64_t time_ps, uint32_t pins) {
  if (out_ == nullptr) return;
  std::fputs("$date sam7sim run $end\n$version sam7sim $end\n$timescale 1ps $end\n", out_);
  std::fputs("$scope module board $end\n$scope module pioa $end\n", out_);
  for (unsigned p = 0; p < kPins; ++p) std::fprintf(out_, "$var wire 1 %c PA%u $end\n", pin_id(p), p);
  std::fputs("$upscope $end\n$scope module leds $end\n", out_);
  for (unsigned l = 0; l < kLeds; ++l) std::fprintf(out_, "$var wire 1 %c LED%u $end\n", led_id(l), l + 1);
  std::fprintf(out_, "$upscope $end\n$scope module dbgu $end\n$var wire 8 %c TX $end\n$var wire 8 %c RX $end\n",
               uart_id(true), uart_id(false));
  std::fputs("$upscope $end\n", out_);
  // The kernel wires are declared only here, so kernel_ and masked_signal_ must have their final
  // values before start(): a later change would name an undeclared wire.
  if (kernel_) {
    std::fprintf(out_, "$scope module kernel $end\n$var reg 8 %c running_task $end\n$var wire 1 %c irq_active $end\n",
                 task_id(), flag_id(0));
    if (masked_signal_) std::fprintf(out_, "$var wire 1 %c irq_masked $end\n", flag_id(1));
    std::fputs("$upscope $end\n", out_);
  }
  std::fputs("$upscope $end\n$enddefinitions $end\n", out_);
  std::fprintf(out_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(time_ps));
  for (unsigned p = 0; p < kPins; ++p) std::fprintf(out_, "%c%c\n", pin_level(pins, p), pin_id(p));
  for (unsigned l = 0; l < kLeds; ++l) std::fprintf(out_, "%c%c\n", led_level(pins, l), led_id(l));
  // Unknown (x) until the first character in each direction.
  std::fprintf(out_, "bx %c\nbx %c\n", uart_id(true), uart_id(false));
  if (kernel_) {
    put_byte(out_, task_value(task_), task_id());
    for (unsigned f = 0; f < (masked_signal_ ? 2u : 1u); ++f) std::fprintf(out_, "%c%c\n", flags_[f] ? '1' : '0', flag_id(f));
  }
  std::fputs("$end\n", out_);
  pins_ = pins;
  last_time_ = time_ps;
  started_ = true;
  check();
}

void VcdWriter::timestamp(uint64_t time_ps) {
  // VCD times must not go backwards. Events at the same time share one stamp, and an earlier one
  // is written under the last: after #500, an event at 400 appears at 500.
  if (time_ps > last_time_) {
    std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(time_ps));
    last_time_ = time_ps;
  }
}

void VcdWriter::change(uint64_t time_ps, uint32_t pins) {
  if (out_ == nullptr || !started_ || pins == pins_) return;
  timestamp(time_ps);
  // Only wires that differ are written. Pins going from 0x5 to 0x4 give a difference of 0x1, so
  // PA0 falls ("0A") and LED1 lights ("1g").
  const uint32_t diff = pins ^ pins_;
  for (unsigned p = 0; p < kPins; ++p)
    if ((diff >> p & 1) != 0) std::fprintf(out_, "%c%c\n", pin_level(pins, p), pin_id(p));
  for (unsigned l = 0; l < kLeds; ++l)
    if ((diff >> l & 1) != 0) std::fprintf(out_, "%c%c\n", led_level(pins, l), led_id(l));
  pins_ = pins;
  check();
}

void VcdWriter::uart_char(const UartChar& c) {
  if (out_ == nullptr || !started_) return;
  // The byte appears at the end of its character. It is not compared with the previous one, so a
  // repeated byte is written again.
  timestamp(c.end_ps);
  put_byte(out_, c.byte, uart_id(c.transmitted));
  check();
}

void VcdWriter::running_task(uint64_t time_ps, int prio) {
  if (!kernel_ || prio == task_) return;
  // Stored before the check for a started trace, so that start() dumps the current task.
  task_ = prio;
  if (out_ == nullptr || !started_) return;
  timestamp(time_ps);
  put_byte(out_, task_value(prio), task_id());
  check();
}

void VcdWriter::flag(uint64_t time_ps, unsigned which, bool value) {
  // Flag 0 is irq_active and flag 1 irq_masked; the second has a wire only when masked_signal_ is
  // set.
  if (!kernel_ || flags_[which] == value || (which == 1 && !masked_signal_)) return;
  flags_[which] = value;
  if (out_ == nullptr || !started_) return;
  timestamp(time_ps);
  std::fprintf(out_, "%c%c\n", value ? '1' : '0', flag_id(which));
  check();
}

bool VcdWriter::finish(uint64_t time_ps) {
  if (out_ == nullptr) return false;
  // Carries the trace on to the end of the run even if nothing changed after the last event.
  if (started_) timestamp(time_ps);
  // Output is buffered, so an error such as a full disk may first show at this flush.
  if (std::fflush(out_) != 0 && ok()) error_ = path_ + ": write error: " + std::strerror(errno);
  check();
  return ok();
}

void VcdWriter::check() {
  // The stream's error flag stays set, so one check after a group of prints catches a failure in
  // any of them.
  if (ok() && std::ferror(out_) != 0) error_ = path_ + ": write error";
}

}  // namespace sam7sim
