// DBGU (0xFFFFF200): the debug unit's two-wire UART and the chip
// identification.
//
// A character is a start bit, 8 data bits, the parity bit unless DBGU_MR.PAR
// says none, and a stop bit; each bit lasts 16 × CD MCK cycles (DBGU_BRGR).
// The transmitter has a holding register (DBGU_THR) in front of its shift
// register; a character written while TXRDY is 0 is lost, as on the chip. The
// receiver moves each character into DBGU_RHR when it has sampled the middle
// of its stop bit; a character that arrives while RXRDY is still set
// overwrites DBGU_RHR and sets OVRE. The interrupt (SR & IMR) is the debug
// unit's share of the system source.
//
// The far end of the line is the host: bytes it sends queue on the host side
// and go onto the line one after another, back to back, at the programmed
// rate, whenever the receiver is enabled and the baud clock runs (a host that
// types ahead while the receiver is off waits, it does not lose bytes). Host
// and chip always agree on the format, so FRAME and PARE never rise. The PDC
// channel, the debug communication channel bits and the channel test modes
// are not modelled.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace sam7sim {

// A character on the debug unit's line, for tools and timelines.
struct UartChar {
  bool transmitted;   // true: chip → host (DTXD); false: host → chip (DRXD)
  uint8_t byte;
  uint64_t start_ps;  // the start bit's leading edge
  uint64_t end_ps;    // TX: the end of the stop bit; RX: when RXRDY rose
};

class Dbgu final : public RegisterBlock<Dbgu> {
 public:
  static constexpr uint32_t kBase = 0xFFFFF200;
  static constexpr uint32_t kSize = 0x200;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kCr = 0x000;    // DBGU_CR

  static constexpr uint32_t kMr = 0x004;    // DBGU_MR

  static constexpr uint32_t kIer = 0x008;   // DBGU_IER

  static constexpr uint32_t kIdr = 0x00C;   // DBGU_IDR

  static constexpr uint32_t kImr = 0x010;   // DBGU_IMR

  static constexpr uint32_t kSr = 0x014;    // DBGU_SR

  static constexpr uint32_t kRhr = 0x018;   // DBGU_RHR

  static constexpr uint32_t kThr = 0x01C;   // DBGU_THR

  static constexpr uint32_t kBrgr = 0x020;  // DBGU_BRGR

  static constexpr uint32_t kCidr = 0x040;  // DBGU_CIDR

  static constexpr uint32_t kExid = 0x044;  // DBGU_EXID

  static constexpr uint32_t kFnr = 0x048;   // DBGU_FNR

  static constexpr uint32_t kRpr = 0x100;   // DBGU_RPR

  static constexpr uint32_t kRcr = 0x104;   // DBGU_RCR

  static constexpr uint32_t kTpr = 0x108;   // DBGU_TPR

  static constexpr uint32_t kTcr = 0x10C;   // DBGU_TCR

  static constexpr uint32_t kRnpr = 0x110;  // DBGU_RNPR

  static constexpr uint32_t kRncr = 0x114;  // DBGU_RNCR

  static constexpr uint32_t kTnpr = 0x118;  // DBGU_TNPR

  static constexpr uint32_t kTncr = 0x11C;  // DBGU_TNCR

  static constexpr uint32_t kPtcr = 0x120;  // DBGU_PTCR

  static constexpr uint32_t kPtsr = 0x124;  // DBGU_PTSR
  // AT91SAM7S64: ARM7TDMI, 64 KB flash, 16 KB SRAM, SAM7Sxx architecture.
  static constexpr uint32_t kChipId = 0x27090540;

  // DBGU_SR, DBGU_IER/IDR/IMR bits.
  static constexpr uint32_t kRxrdy = 1u << 0;
  static constexpr uint32_t kTxrdy = 1u << 1;
  static constexpr uint32_t kOvre = 1u << 5;
  static constexpr uint32_t kFrame = 1u << 6;
  static constexpr uint32_t kPare = 1u << 7;
  static constexpr uint32_t kTxempty = 1u << 9;
  // DBGU_CR bits.
  static constexpr uint32_t kRstrx = 1u << 2;
  static constexpr uint32_t kRsttx = 1u << 3;
  static constexpr uint32_t kRxen = 1u << 4;
  static constexpr uint32_t kRxdis = 1u << 5;
  static constexpr uint32_t kTxen = 1u << 6;
  static constexpr uint32_t kTxdis = 1u << 7;
  static constexpr uint32_t kRststa = 1u << 8;

  explicit Dbgu(Machine& machine);

  // ------------------------------------------------------- the host side
  // Bytes the host sends to the chip's receiver.
  void send_to_chip(std::string_view bytes);
  // Bytes sent that have not reached DBGU_RHR yet (waiting or on the line).
  size_t input_pending() const { return input_.size() + (receiving_ ? 1 : 0); }
  // Called for every character that completes on the line, either way.
  using CharFn = void (*)(void* ctx, const UartChar& c);
  void add_char_observer(CharFn fn, void* ctx);

  // MCK cycles per character at the current DBGU_BRGR and DBGU_MR; 0 while
  // the baud clock is off (CD = 0).
  uint64_t frame_cycles() const;
  bool interrupt() const;  // SR & IMR, this block's share of SYS

  void on_reset();
  void on_event() override;

 private:
  friend class RegisterBlock<Dbgu>;
  static std::span<const Register<Dbgu>> registers();

  void onCrWrite(unsigned, uint32_t value);
  void onMrWrite(unsigned, uint32_t value);
  void onIerWrite(unsigned, uint32_t value);
  void onMaskWrite(unsigned, uint32_t);
  uint32_t onSrRead(unsigned);
  uint32_t onRhrRead(unsigned);
  uint32_t onRhrPeek(unsigned);
  void onThrWrite(unsigned, uint32_t value);
  void onBrgrWrite(unsigned, uint32_t);

  uint32_t status() const;
  void advance();  // complete the characters due by the current cycle
  void start_transmit(uint64_t at_cycle);
  void start_receive(uint64_t at_cycle);
  void update();  // reschedule and drive the interrupt
  void emit(const UartChar& c);

  // Transmitter.
  bool tx_enabled_ = false;
  bool tx_stopping_ = false;  // TXDIS: stop once the characters are out
  bool thr_full_ = false;
  uint8_t thr_ = 0;
  bool shifting_ = false;
  uint8_t shift_ = 0;
  uint64_t tx_start_cycle_ = 0;
  uint64_t tx_end_cycle_ = 0;
  // Receiver.
  bool rx_enabled_ = false;
  bool receiving_ = false;
  uint8_t rx_byte_ = 0;
  uint64_t rx_start_cycle_ = 0;
  uint64_t rx_done_cycle_ = 0;  // middle of the stop bit
  uint64_t line_free_cycle_ = 0;  // end of the stop bit: the next start bit may come
  uint8_t rhr_ = 0;
  bool rxrdy_ = false;
  bool ovre_ = false;

  uint64_t scheduled_ = UINT64_MAX;  // the deadline the machine holds for this block

  std::deque<uint8_t> input_;  // the host's bytes, not yet on the line
  struct Observer {
    CharFn fn;
    void* ctx;
  };
  std::vector<Observer> observers_;
};

}  // namespace sam7sim
