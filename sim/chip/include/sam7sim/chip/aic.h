// AIC: the advanced interrupt controller (0xFFFFF000).
//
// 32 sources with a priority (PRIOR, 7 highest) and a source type (level or
// edge; the external sources FIQ, IRQ0 and IRQ1 also choose the polarity).
// Reading AIC_IVR takes the highest-priority request above the level in
// service onto an 8-entry stack and returns its vector; AIC_EOICR pops it.
// The AIC drives the core's nIRQ and nFIQ lines.
#pragma once

#include <sam7sim/chip/peripheral.h>

#include <array>
#include <cstdint>

namespace sam7sim {

class Aic final : public RegisterBlock<Aic> {
 public:
  static constexpr uint32_t kBase = 0xFFFFF000;
  static constexpr uint32_t kSize = 0x200;  // bytes of its address block
  // Register offsets from kBase, named after the datasheet's registers.
  static constexpr uint32_t kSmr = 0x000;    // AIC_SMR

  static constexpr uint32_t kSvr = 0x080;    // AIC_SVR

  static constexpr uint32_t kIvr = 0x100;    // AIC_IVR

  static constexpr uint32_t kFvr = 0x104;    // AIC_FVR

  static constexpr uint32_t kIsr = 0x108;    // AIC_ISR

  static constexpr uint32_t kIpr = 0x10C;    // AIC_IPR

  static constexpr uint32_t kImr = 0x110;    // AIC_IMR

  static constexpr uint32_t kCisr = 0x114;   // AIC_CISR

  static constexpr uint32_t kIecr = 0x120;   // AIC_IECR

  static constexpr uint32_t kIdcr = 0x124;   // AIC_IDCR

  static constexpr uint32_t kIccr = 0x128;   // AIC_ICCR

  static constexpr uint32_t kIscr = 0x12C;   // AIC_ISCR

  static constexpr uint32_t kEoicr = 0x130;  // AIC_EOICR

  static constexpr uint32_t kSpu = 0x134;    // AIC_SPU

  static constexpr uint32_t kDcr = 0x138;    // AIC_DCR

  static constexpr uint32_t kFfer = 0x140;   // AIC_FFER

  static constexpr uint32_t kFfdr = 0x144;   // AIC_FFDR

  static constexpr uint32_t kFfsr = 0x148;   // AIC_FFSR

  static constexpr unsigned kSources = 32;
  static constexpr unsigned kFiq = 0;   // source 0
  static constexpr unsigned kSys = 1;   // system controller
  static constexpr unsigned kPioa = 2;
  static constexpr unsigned kIrq0 = 30;
  static constexpr unsigned kIrq1 = 31;
  static constexpr unsigned kStackDepth = 8;

  explicit Aic(Machine& machine);

  // The signal of source n as the AIC's input sees it: for internal sources
  // high means "requesting"; for FIQ, IRQ0 and IRQ1 it is the pin level.
  void set_source_level(unsigned n, bool level);

  bool irq_line() const { return nirq_; }  // true = asserted
  // An enabled source requests an interrupt (IRQ above the level in
  // service, or FIQ), whatever AIC_DCR's mask: what wakes an idle processor.
  bool requesting() const;
  bool fiq_line() const { return nfiq_; }
  uint32_t pending() const { return pending_; }   // AIC_IPR
  uint32_t enabled() const { return stored(kImr); }
  unsigned stack_depth() const { return depth_; }
  // Sources whose request would reach the core now (enabled, and fast or
  // above the level in service): the ones that can wake an idle processor.
  uint32_t wake_mask() const;
  // The source whose interrupt is in service (top of the stack), -1 when
  // none is.
  int source_in_service() const { return depth_ == 0 ? -1 : stack_[depth_ - 1].source; }
  // The vector AIC_SVRn of source n.
  uint32_t vector(unsigned n) const { return stored(0x80 + 4 * (n % kSources)); }
  // PRIOR of the interrupt in service, -1 when none is.
  int current_level() const { return depth_ == 0 ? -1 : stack_[depth_ - 1].level; }

  void on_reset();

 private:
  friend class RegisterBlock<Aic>;
  static std::span<const Register<Aic>> registers();

  uint32_t onIvrRead(unsigned);
  uint32_t onIvrPeek(unsigned);
  void onIvrWrite(unsigned, uint32_t);
  uint32_t onFvrRead(unsigned);
  uint32_t onFvrPeek(unsigned);
  uint32_t onIsrRead(unsigned);
  uint32_t onIprRead(unsigned);
  uint32_t onCisrRead(unsigned);
  void onSmrWrite(unsigned n, uint32_t value);
  void onMaskWrite(unsigned, uint32_t);
  void onIccrWrite(unsigned, uint32_t value);
  void onIscrWrite(unsigned, uint32_t value);
  void onEoicrWrite(unsigned, uint32_t);

  static constexpr uint32_t kExternal = 1u << kFiq | 1u << kIrq0 | 1u << kIrq1;
  static bool external(unsigned n) { return (kExternal >> n) & 1; }
  unsigned srctype(unsigned n) const { return (stored(kSmr + 4 * n) >> 5) & 3; }
  unsigned prior(unsigned n) const { return stored(kSmr + 4 * n) & 7; }
  bool edge(unsigned n) const { return (edge_ >> n) & 1; }
  uint32_t edge_sources() const { return edge_; }
  // The inputs after the polarity of the source types: bit n set = active.
  uint32_t active_sources() const { return input_ ^ active_low_; }
  bool active(unsigned n) const { return (active_sources() >> n) & 1; }
  // Recomputes the source-type masks from AIC_SMR (after a write or reset).
  void types_changed();
  // Highest-priority enabled request above the level in service, or -1.
  int select() const;
  void take(int n);  // the IVR side effects
  void sample(unsigned n);  // edge detection and level tracking of source n
  void update();  // recompute IPR and the core lines

  struct Entry {
    uint8_t source;
    int8_t level;
  };
  // Bit masks over the 32 sources.
  uint32_t input_ = 0;       // the input signals
  uint32_t was_active_ = 0;  // active at the last sample
  uint32_t edge_ = 0;        // edge-triggered (SRCTYPE bit 0)
  uint32_t active_low_ = 0;  // external sources active low or on falling edges
  uint32_t latched_ = 0;  // edge sources: active edge seen, not yet cleared
  uint32_t pending_ = 0;
  std::array<Entry, kStackDepth> stack_{};
  unsigned depth_ = 0;
  bool nirq_ = false;
  bool nfiq_ = false;
};

}  // namespace sam7sim
