/*
 * Simulates the debug serial port one character at a time, with start and end times in machine
 * cycles instead of single bits. advance() completes the characters whose end has passed and
 * starts those that follow; update() then schedules the next end and refreshes the interrupt.
 * Handlers that depend on the line's state call advance() first, so that they act on the present
 * state. Host bytes wait in a queue until the receiver is enabled and the baud clock runs, and
 * finished characters in both directions go to the observers.
 */
#include <sam7sim/chip/dbgu.h>
#include <sam7sim/chip/machine.h>

#include <algorithm>

namespace sam7sim {

namespace {

constexpr uint32_t kParShift = 9;
constexpr uint32_t kParNone = 4;  // PAR = 1xx: no parity bit
constexpr uint32_t kChmodeShift = 14;
constexpr uint32_t kMrWritable = 7u << kParShift | 3u << kChmodeShift;

// Interrupt bits of the PDC channel (ENDRX, ENDTX, TXBUFE, RXBUFF) and of the
// debug communication channel (COMMTX, COMMRX): not modelled.
constexpr uint32_t kUnmodelledBits = 1u << 3 | 1u << 4 | 1u << 11 | 1u << 12 | 1u << 30 | 1u << 31;
// The unmodelled bits can be set in DBGU_IMR too, but status() does not report them, so they raise
// no interrupt.
constexpr uint32_t kInterruptBits =
    Dbgu::kRxrdy | Dbgu::kTxrdy | Dbgu::kOvre | Dbgu::kFrame | Dbgu::kPare | Dbgu::kTxempty | kUnmodelledBits;

}  // namespace

std::span<const Register<Dbgu>> Dbgu::registers() {
  using A = Access;
  using E = WriteEffect;
  static constexpr Register<Dbgu> table[] = {
      {.offset = kCr, .name = "DBGU_CR", .access = A::W, .on_write = &Dbgu::onCrWrite, .effect = E::None},
      {.offset = kMr, .name = "DBGU_MR", .access = A::RW, .on_write = &Dbgu::onMrWrite,
       .writable = kMrWritable},
      {.offset = kIer, .name = "DBGU_IER", .access = A::W, .on_write = &Dbgu::onIerWrite,
       .effect = E::SetBits, .target = kImr, .writable = kInterruptBits},
      {.offset = kIdr, .name = "DBGU_IDR", .access = A::W, .on_write = &Dbgu::onMaskWrite,
       .effect = E::ClearBits, .target = kImr, .writable = kInterruptBits},
      {.offset = kImr, .name = "DBGU_IMR", .access = A::R},
      {.offset = kSr, .name = "DBGU_SR", .access = A::R, .on_read = &Dbgu::onSrRead},
      {.offset = kRhr, .name = "DBGU_RHR", .access = A::R, .on_read = &Dbgu::onRhrRead,
       .on_peek = &Dbgu::onRhrPeek},
      {.offset = kThr, .name = "DBGU_THR", .access = A::W, .on_write = &Dbgu::onThrWrite, .effect = E::None},
      {.offset = kBrgr, .name = "DBGU_BRGR", .access = A::RW, .on_write = &Dbgu::onBrgrWrite,
       .writable = 0xFFFF},
      {.offset = kCidr, .name = "DBGU_CIDR", .access = A::R, .reset = kChipId},
      {.offset = kExid, .name = "DBGU_EXID", .access = A::R},
      {.offset = kFnr, .name = "DBGU_FNR", .access = A::RW, .modelled = false},
      // Its peripheral DMA channel.
      {.offset = kRpr, .name = "DBGU_RPR", .access = A::RW, .modelled = false},
      {.offset = kRcr, .name = "DBGU_RCR", .access = A::RW, .modelled = false},
      {.offset = kTpr, .name = "DBGU_TPR", .access = A::RW, .modelled = false},
      {.offset = kTcr, .name = "DBGU_TCR", .access = A::RW, .modelled = false},
      {.offset = kRnpr, .name = "DBGU_RNPR", .access = A::RW, .modelled = false},
      {.offset = kRncr, .name = "DBGU_RNCR", .access = A::RW, .modelled = false},
      {.offset = kTnpr, .name = "DBGU_TNPR", .access = A::RW, .modelled = false},
      {.offset = kTncr, .name = "DBGU_TNCR", .access = A::RW, .modelled = false},
      {.offset = kPtcr, .name = "DBGU_PTCR", .access = A::W, .modelled = false},
      {.offset = kPtsr, .name = "DBGU_PTSR", .access = A::R, .modelled = false},
  };
  return table;
}

Dbgu::Dbgu(Machine& machine) : RegisterBlock(machine, "DBGU", kBase, kSize, registers()) {}

void Dbgu::on_reset() {
  tx_enabled_ = tx_stopping_ = thr_full_ = shifting_ = false;
  rx_enabled_ = receiving_ = rxrdy_ = ovre_ = false;
  thr_ = shift_ = rx_byte_ = rhr_ = 0;
  tx_start_cycle_ = tx_end_cycle_ = rx_start_cycle_ = rx_done_cycle_ = 0;
  line_free_cycle_ = machine_.cycles();
  scheduled_ = UINT64_MAX;
  // Needed besides update(): with scheduled_ already at UINT64_MAX, update() sees no change and
  // would leave an event from before the reset in place.
  machine_.cancel(*this);
  // The host's bytes wait on its side of the line: a reset of the chip does
  // not take them.
  update();
}

// Length of one character in MCK cycles: start bit, 8 data bits, stop bit and an optional parity
// bit, each 16 × CD cycles. CD = 26 without parity gives 10 × 16 × 26 = 4160. The result is 0
// while CD is 0, which callers test before they start a character.
uint64_t Dbgu::frame_cycles() const {
  const uint64_t cd = stored(kBrgr) & 0xFFFF;
  const uint64_t par = stored(kMr) >> kParShift & 7;
  const uint64_t bits = (par & kParNone) != 0 ? 10 : 11;
  return bits * 16 * cd;
}

uint32_t Dbgu::status() const {
  uint32_t sr = 0;
  if (rxrdy_) sr |= kRxrdy;
  // A transmitter that is stopping accepts no new character, even with its holding register empty.
  if (tx_enabled_ && !tx_stopping_ && !thr_full_) sr |= kTxrdy;
  if (ovre_) sr |= kOvre;
  if (tx_enabled_ && !thr_full_ && !shifting_) sr |= kTxempty;
  return sr;
}

bool Dbgu::interrupt() const { return (status() & stored(kImr)) != 0; }

// ------------------------------------------------------------ the line

void Dbgu::start_transmit(uint64_t at_cycle) {
  shift_ = thr_;
  // The holding register is free as soon as its character moves to the shift register, so software
  // can queue the next one during the frame.
  thr_full_ = false;
  shifting_ = true;
  tx_start_cycle_ = at_cycle;
  tx_end_cycle_ = at_cycle + frame_cycles();
}

// Takes the next host byte; the queue must not be empty. The character is complete in the middle
// of its stop bit, but the line stays busy to the end of it. With CD = 26 and no parity it is done
// 4160 - 208 = 3952 cycles after its start, and the next may start at 4160.
void Dbgu::start_receive(uint64_t at_cycle) {
  rx_byte_ = input_.front();
  input_.pop_front();
  receiving_ = true;
  const uint64_t half_bit = 8 * (stored(kBrgr) & 0xFFFF);
  rx_start_cycle_ = at_cycle;
  line_free_cycle_ = at_cycle + frame_cycles();
  rx_done_cycle_ = line_free_cycle_ - half_bit;
}

void Dbgu::advance() {
  const uint64_t now = machine_.cycles();
  // Each pass completes at most one character per direction, and a follower starts where its
  // predecessor ended, not at the current cycle, so a late call loses no time. With CD = 26, no
  // parity and reception starting at cycle 0, a call at cycle 10000 completes the characters due
  // at 3952 and 8112 and leaves the third, due at 12272, on the line.
  for (bool progressed = true; progressed;) {
    progressed = false;
    if (shifting_ && tx_end_cycle_ <= now) {
      shifting_ = false;
      // Must come before start_transmit(), which overwrites the shift register and both times.
      emit({true, shift_, machine_.ps_at_cycle(tx_start_cycle_), machine_.ps_at_cycle(tx_end_cycle_)});
      // With CD = 0 the waiting character stays in the holding register until onBrgrWrite() starts
      // it.
      if (thr_full_ && frame_cycles() != 0) {
        start_transmit(tx_end_cycle_);
      } else if (tx_stopping_ && !thr_full_) {
        tx_enabled_ = tx_stopping_ = false;
      }
      progressed = true;
    }
    if (receiving_ && rx_done_cycle_ <= now) {
      receiving_ = false;
      if (rxrdy_) ovre_ = true;  // the previous character was not read: it is lost
      rhr_ = rx_byte_;
      rxrdy_ = true;
      emit({false, rx_byte_, machine_.ps_at_cycle(rx_start_cycle_), machine_.ps_at_cycle(rx_done_cycle_)});
      if (rx_enabled_ && !input_.empty() && frame_cycles() != 0) start_receive(line_free_cycle_);
      progressed = true;
    }
  }
}

void Dbgu::update() {
  uint64_t due = UINT64_MAX;
  if (shifting_) due = tx_end_cycle_;
  if (receiving_) due = std::min(due, rx_done_cycle_);
  // Polling firmware reads DBGU_SR in a loop: only a new deadline goes to
  // the scheduler (each one makes the core leave its inner loop).
  if (due != scheduled_) {
    scheduled_ = due;
    if (due != UINT64_MAX) {
      machine_.schedule(*this, due);
    } else {
      machine_.cancel(*this);
    }
  }
  machine_.set_sys_source(SysSource::Dbgu, interrupt());
}

void Dbgu::on_event() {
  // Without this, a new deadline equal to the delivered one would look already scheduled and
  // update() would skip it.
  scheduled_ = UINT64_MAX;  // the machine has dropped the event it delivered
  advance();
  update();
}

void Dbgu::emit(const UartChar& c) {
  for (const Observer& o : observers_) o.fn(o.ctx, c);
}

// Bytes are queued in any state of the receiver. If it is idle but ready, the first one starts
// now, or once the stop bit of the previous character has ended.
void Dbgu::send_to_chip(std::string_view bytes) {
  advance();
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  if (rx_enabled_ && !receiving_ && !input_.empty() && frame_cycles() != 0)
    start_receive(std::max(machine_.cycles(), line_free_cycle_));
  update();
}

// ctx is handed back with each character, so it must stay valid while the observer is registered.
void Dbgu::add_char_observer(CharFn fn, void* ctx) { observers_.push_back({fn, ctx}); }

// ------------------------------------------------------------ registers

void Dbgu::onCrWrite(unsigned, uint32_t value) {
  advance();
  // The resets are handled before the enables, so RSTRX and RXEN in one write leave the receiver
  // cleared and on. line_free_cycle_ is kept: the next byte waits until the dropped character
  // would have ended.
  if ((value & kRstrx) != 0) {
    // The character on the line is lost; the receiver stays off until RXEN.
    receiving_ = rx_enabled_ = rxrdy_ = false;
  }
  if ((value & kRsttx) != 0) {
    // The characters in the holding and shift registers are lost.
    shifting_ = thr_full_ = tx_enabled_ = tx_stopping_ = false;
  }
  // An enable and a disable in one write: the disable wins.
  if ((value & kRxen) != 0 && (value & kRxdis) == 0) rx_enabled_ = true;
  // A character already on the line is still received; only the start of further ones is blocked.
  if ((value & kRxdis) != 0) rx_enabled_ = false;
  if ((value & kTxen) != 0 && (value & kTxdis) == 0) {
    tx_enabled_ = true;
    // Enabling again before the last character has left cancels the pending stop.
    tx_stopping_ = false;
  }
  if ((value & kTxdis) != 0 && tx_enabled_) {
    // The transmitter finishes the characters it holds, then stops.
    if (shifting_ || thr_full_) {
      tx_stopping_ = true;
    } else {
      tx_enabled_ = false;
    }
  }
  if ((value & kRststa) != 0) ovre_ = false;
  if (rx_enabled_ && !receiving_ && !input_.empty() && frame_cycles() != 0)
    start_receive(std::max(machine_.cycles(), line_free_cycle_));
  update();
}

void Dbgu::onMrWrite(unsigned, uint32_t value) {
  if ((value >> kChmodeShift & 3) != 0)
    warn_once(machine_, "DBGU:chmode",
              "DBGU: DBGU_MR.CHMODE (echo and loopback test modes) is not modelled; the channel works in "
              "normal mode");
}

void Dbgu::onIerWrite(unsigned n, uint32_t value) {
  if ((value & kUnmodelledBits) != 0)
    warn_once(machine_, "DBGU:pdc-irq",
              "DBGU: the PDC and debug-channel interrupts (ENDRX, ENDTX, TXBUFE, RXBUFF, COMMTX, COMMRX) are "
              "not modelled; their status bits read 0");
  onMaskWrite(n, value);
}

void Dbgu::onMaskWrite(unsigned, uint32_t) {
  advance();
  update();
}

uint32_t Dbgu::onSrRead(unsigned) {
  advance();
  update();
  return status();
}

uint32_t Dbgu::onRhrPeek(unsigned) { return rhr_; }

// A character that has just completed is taken in first, so it is the one returned. Reading clears
// RXRDY but neither OVRE nor the byte: a second read returns the same value.
uint32_t Dbgu::onRhrRead(unsigned) {
  advance();
  rxrdy_ = false;
  update();
  return rhr_;
}

void Dbgu::onThrWrite(unsigned, uint32_t value) {
  advance();
  // Tested after advance(), since a frame that ended meanwhile may have freed the holding
  // register.
  if ((status() & kTxrdy) == 0) {
    warn_once(machine_, "DBGU:thr-lost",
              std::string("DBGU: DBGU_THR written while TXRDY is 0 (") +
                  (tx_enabled_ ? "the holding register is full" : "the transmitter is disabled") +
                  "): the character is lost, as on the chip");
    return;
  }
  thr_ = static_cast<uint8_t>(value);
  thr_full_ = true;
  // With an idle shift register the character moves on at once, so TXRDY stays 1 and a second one
  // can be written right away.
  if (!shifting_ && frame_cycles() != 0) start_transmit(machine_.cycles());
  update();
}

void Dbgu::onBrgrWrite(unsigned, uint32_t) {
  // Characters on the line finish at the rate they started with; the next
  // ones take the new rate. CD = 0 stops the baud clock: nothing new starts.
  advance();
  // Starts what was held back while CD was 0: a character in the holding register and queued host
  // bytes.
  if (frame_cycles() != 0) {
    if (!shifting_ && thr_full_) start_transmit(machine_.cycles());
    if (rx_enabled_ && !receiving_ && !input_.empty())
      start_receive(std::max(machine_.cycles(), line_free_cycle_));
  }
  update();
}

}  // namespace sam7sim
