/*
 * Turns the levels of the interrupt sources into the core's two request lines and keeps a stack of
 * the priorities in service. Code that alters the inputs, latches, masks or stack calls update(),
 * which recomputes what is pending and tells the machine when nIRQ or nFIQ changes. Outside
 * protect mode, reading AIC_IVR picks the winning source, pushes its priority and returns its
 * vector; a write to AIC_EOICR pops the entry again. Source 0 and the fast-forced sources bypass
 * priorities and stack and go to nFIQ.
 */
#include <sam7sim/chip/aic.h>
#include <sam7sim/chip/machine.h>

#include <bit>

namespace sam7sim {

namespace {

constexpr uint32_t kDcrProt = 1u << 0;
constexpr uint32_t kDcrGmsk = 1u << 1;

}  // namespace

std::span<const Register<Aic>> Aic::registers() {
  using A = Access;
  using E = WriteEffect;
  static constexpr Register<Aic> table[] = {
      {.offset = kSmr, .name = "AIC_SMR", .access = A::RW, .on_write = &Aic::onSmrWrite,
       .count = 32, .writable = 0x67},
      {.offset = kSvr, .name = "AIC_SVR", .access = A::RW, .count = 32},
      // IVR is read-only in use, but in protect mode a write performs what a
      // read does otherwise.
      {.offset = kIvr, .name = "AIC_IVR", .access = A::RW, .on_read = &Aic::onIvrRead,
       .on_write = &Aic::onIvrWrite, .on_peek = &Aic::onIvrPeek, .effect = E::None},
      {.offset = kFvr, .name = "AIC_FVR", .access = A::R, .on_read = &Aic::onFvrRead,
       .on_peek = &Aic::onFvrPeek},
      {.offset = kIsr, .name = "AIC_ISR", .access = A::R, .on_read = &Aic::onIsrRead},
      {.offset = kIpr, .name = "AIC_IPR", .access = A::R, .on_read = &Aic::onIprRead},
      {.offset = kImr, .name = "AIC_IMR", .access = A::R},
      {.offset = kCisr, .name = "AIC_CISR", .access = A::R, .on_read = &Aic::onCisrRead},
      {.offset = kIecr, .name = "AIC_IECR", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::SetBits, .target = kImr},
      {.offset = kIdcr, .name = "AIC_IDCR", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::ClearBits, .target = kImr},
      {.offset = kIccr, .name = "AIC_ICCR", .access = A::W, .on_write = &Aic::onIccrWrite,
       .effect = E::None},
      {.offset = kIscr, .name = "AIC_ISCR", .access = A::W, .on_write = &Aic::onIscrWrite,
       .effect = E::None},
      {.offset = kEoicr, .name = "AIC_EOICR", .access = A::W, .on_write = &Aic::onEoicrWrite,
       .effect = E::None},
      {.offset = kSpu, .name = "AIC_SPU", .access = A::RW},
      {.offset = kDcr, .name = "AIC_DCR", .access = A::RW, .on_write = &Aic::onMaskWrite,
       .writable = kDcrProt | kDcrGmsk},
      // Source 0 is always the fast interrupt; forcing applies to 1–31.
      {.offset = kFfer, .name = "AIC_FFER", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::SetBits, .target = kFfsr, .writable = 0xFFFFFFFEu},
      {.offset = kFfdr, .name = "AIC_FFDR", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::ClearBits, .target = kFfsr, .writable = 0xFFFFFFFEu},
      {.offset = kFfsr, .name = "AIC_FFSR", .access = A::R},
  };
  return table;
}

Aic::Aic(Machine& machine) : RegisterBlock(machine, "AIC", kBase, kSize, registers()) {}

void Aic::on_reset() {
  // Internal sources idle low; the external ones sit on pins held high by
  // their pull-ups until the machine tells otherwise.
  input_ = kExternal;
  latched_ = 0;
  depth_ = 0;
  types_changed();
  // Comes after types_changed(), which sets the polarities: a line already active at reset then
  // counts as old, and sample() latches no edge for it.
  was_active_ = active_sources();
  update();
}

void Aic::types_changed() {
  // External sources: SRCTYPE 0 low level, 1 falling edge, 2 high level,
  // 3 rising edge. Internal sources are always active high.
  edge_ = 0;
  active_low_ = 0;
  for (unsigned n = 0; n < kSources; ++n) {
    // The odd SRCTYPE values, 1 and 3, are the edge types. An external falling-edge source (1) is
    // also marked active low below, so its falling edge is the moment it becomes active and
    // sample() needs one test for both directions.
    if (srctype(n) & 1) edge_ |= 1u << n;
    if (external(n) && srctype(n) < 2) active_low_ |= 1u << n;
  }
}

void Aic::set_source_level(unsigned n, bool level) {
  // The flip below is right only because an unchanged level returns here.
  if (n >= kSources || ((input_ >> n) & 1) == level) return;
  input_ ^= 1u << n;
  sample(n);
  update();
}

void Aic::sample(unsigned n) {
  const uint32_t bit = 1u << n;
  const uint32_t now = active_sources() & bit;
  // Only the step from inactive to active latches an edge; a line that stays active latches
  // nothing more.
  if ((edge_ & now & ~was_active_) != 0) latched_ |= bit;
  was_active_ = (was_active_ & ~bit) | now;
}

// Returns the source that nIRQ should serve, or -1 if none. The search starts from the level in
// service and compares strictly, so only a higher priority can nest. With level 2 in service and
// sources 6 and 9 pending at priority 4, source 6 wins (4 > 2) and 9 does not replace it (4 > 4
// fails).
int Aic::select() const {
  // Among equal priorities the lowest source number wins.
  int best = -1;
  int best_prior = current_level();
  for (uint32_t rest = pending_ & enabled() & ~stored(kFfsr) & ~1u; rest != 0; rest &= rest - 1) {
    const unsigned n = static_cast<unsigned>(std::countr_zero(rest));
    if (static_cast<int>(prior(n)) > best_prior) {
      best = static_cast<int>(n);
      best_prior = static_cast<int>(prior(n));
    }
  }
  return best;
}

// Enabled sources that would raise a request if they became pending, whether or not they are
// pending now. Source 0 and fast-forced sources count at any priority.
uint32_t Aic::wake_mask() const {
  uint32_t mask = 0;
  for (unsigned n = 1; n < kSources; ++n) {
    if (static_cast<int>(prior(n)) > current_level()) mask |= 1u << n;
  }
  return enabled() & (mask | 1u | stored(kFfsr));
}

bool Aic::requesting() const {
  return ((pending_ & enabled()) & (1u | stored(kFfsr))) != 0 || select() >= 0;
}

void Aic::update() {
  const uint32_t old_pending = pending_;
  // Edge sources stay pending through their latch, level sources only while their line is active.
  pending_ = (latched_ & edge_) | (active_sources() & ~edge_);
  if (pending_ != old_pending && machine_.observes_interrupts()) machine_.interrupts_pending(old_pending, pending_);

  const uint32_t requests = pending_ & enabled();
  bool fiq = (requests & (1u | stored(kFfsr))) != 0;
  bool irq = select() >= 0;
  // Comes before the general mask is applied, so a request hidden from the core by GMSK still
  // wakes the processor.
  if (fiq || irq) machine_.wake_processor();
  if ((stored(kDcr) & kDcrGmsk) != 0) fiq = irq = false;
  if (irq != nirq_ || fiq != nfiq_) {
    nirq_ = irq;
    nfiq_ = fiq;
    machine_.set_core_lines(irq, fiq);
  }
}

void Aic::take(int n) {
  if (depth_ == kStackDepth) {
    warn_once(machine_, "AIC:stack",
              "AIC: AIC_IVR read with all 8 priority levels in service (missing AIC_EOICR "
              "writes); the stack is not pushed");
  } else if (n >= 0) {
    stack_[depth_++] = {static_cast<uint8_t>(n), static_cast<int8_t>(prior(static_cast<unsigned>(n)))};
  } else {
    // A spurious vector is pushed too (at the level in service), so that the
    // spurious handler's AIC_EOICR write leaves the stack as it was.
    const Entry top = depth_ == 0 ? Entry{0, -1} : stack_[depth_ - 1];
    stack_[depth_++] = top;
  }
  // Taking an edge source uses up its latch. A level source stays pending until its line drops,
  // but its own level on the stack keeps select() from choosing it again.
  if (n >= 0 && edge(static_cast<unsigned>(n))) latched_ &= ~(1u << n);
  if (machine_.observes_interrupts()) machine_.interrupt_taken(n);
  update();
}

uint32_t Aic::onIvrPeek(unsigned) {
  const int n = select();
  return n >= 0 ? stored(kSvr + 4 * static_cast<uint32_t>(n)) : stored(kSpu);
}

uint32_t Aic::onIvrRead(unsigned) {
  const int n = select();
  // The vector must be fetched before take(): the push raises the level in service, and select()
  // would then no longer find this source.
  const uint32_t vector = onIvrPeek(0);
  if ((stored(kDcr) & kDcrProt) == 0) take(n);
  if (vector == 0) machine_.null_vector(n < 0 ? -1 : n);
  return vector;
}

void Aic::onIvrWrite(unsigned, uint32_t) {
  // Outside protect mode a write to AIC_IVR does nothing.
  if ((stored(kDcr) & kDcrProt) != 0) take(select());
}

uint32_t Aic::onFvrPeek(unsigned) { return stored(kSvr); }

uint32_t Aic::onFvrRead(unsigned) {
  // Only the latch of source 0 is cleared here; a fast-forced edge source stays latched, for
  // example until AIC_ICCR clears it.
  if (edge(kFiq)) {
    latched_ &= ~1u;
    update();
  }
  if (stored(kSvr) == 0) machine_.null_vector(kFiq);
  return stored(kSvr);
}

uint32_t Aic::onIsrRead(unsigned) { return depth_ == 0 ? 0 : stack_[depth_ - 1].source; }

uint32_t Aic::onIprRead(unsigned) { return pending_; }

uint32_t Aic::onCisrRead(unsigned) { return (nfiq_ ? 1u : 0u) | (nirq_ ? 2u : 0u); }

void Aic::onSmrWrite(unsigned n, uint32_t) {
  types_changed();
  // A level source forgets edges latched while it was edge-triggered.
  if (!edge(n)) latched_ &= ~(1u << n);
  // The new type may have changed the line's polarity, so its active state is taken again before
  // update() uses it.
  sample(n);
  update();
}

void Aic::onMaskWrite(unsigned, uint32_t) { update(); }

void Aic::onIccrWrite(unsigned, uint32_t value) {
  latched_ &= ~(value & edge_sources());
  update();
}

void Aic::onIscrWrite(unsigned, uint32_t value) {
  latched_ |= value & edge_sources();
  update();
}

void Aic::onEoicrWrite(unsigned, uint32_t) {
  // A write with nothing in service pops nothing. After a pop, update() may raise nIRQ at once for
  // a source that the finished level held back.
  if (depth_ > 0) --depth_;
  update();
}

}  // namespace sam7sim
