#include <sam7sim/chip/aic.h>
#include <sam7sim/chip/machine.h>

namespace sam7sim {

namespace {

constexpr uint32_t kSmr = 0x000;
constexpr uint32_t kSvr = 0x080;
constexpr uint32_t kIvr = 0x100;
constexpr uint32_t kFvr = 0x104;
constexpr uint32_t kImr = 0x110;
constexpr uint32_t kSpu = 0x134;
constexpr uint32_t kDcr = 0x138;
constexpr uint32_t kFfsr = 0x148;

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
      {.offset = 0x108, .name = "AIC_ISR", .access = A::R, .on_read = &Aic::onIsrRead},
      {.offset = 0x10C, .name = "AIC_IPR", .access = A::R, .on_read = &Aic::onIprRead},
      {.offset = kImr, .name = "AIC_IMR", .access = A::R},
      {.offset = 0x114, .name = "AIC_CISR", .access = A::R, .on_read = &Aic::onCisrRead},
      {.offset = 0x120, .name = "AIC_IECR", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::SetBits, .target = kImr},
      {.offset = 0x124, .name = "AIC_IDCR", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::ClearBits, .target = kImr},
      {.offset = 0x128, .name = "AIC_ICCR", .access = A::W, .on_write = &Aic::onIccrWrite,
       .effect = E::None},
      {.offset = 0x12C, .name = "AIC_ISCR", .access = A::W, .on_write = &Aic::onIscrWrite,
       .effect = E::None},
      {.offset = 0x130, .name = "AIC_EOICR", .access = A::W, .on_write = &Aic::onEoicrWrite,
       .effect = E::None},
      {.offset = kSpu, .name = "AIC_SPU", .access = A::RW},
      {.offset = kDcr, .name = "AIC_DCR", .access = A::RW, .on_write = &Aic::onMaskWrite,
       .writable = kDcrProt | kDcrGmsk},
      // Source 0 is always the fast interrupt; forcing applies to 1–31.
      {.offset = 0x140, .name = "AIC_FFER", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::SetBits, .target = kFfsr, .writable = 0xFFFFFFFEu},
      {.offset = 0x144, .name = "AIC_FFDR", .access = A::W, .on_write = &Aic::onMaskWrite,
       .effect = E::ClearBits, .target = kFfsr, .writable = 0xFFFFFFFEu},
      {.offset = kFfsr, .name = "AIC_FFSR", .access = A::R},
  };
  return table;
}

Aic::Aic(Machine& machine) : RegisterBlock(machine, "AIC", kBase, 0x200, registers()) {}

void Aic::on_reset() {
  // Internal sources idle low; the external ones sit on pins held high by
  // their pull-ups until the machine tells otherwise.
  for (unsigned n = 0; n < kSources; ++n) input_[n] = external(n);
  latched_ = 0;
  depth_ = 0;
  for (unsigned n = 0; n < kSources; ++n) was_active_[n] = active(n);
  update();
}

void Aic::set_source_level(unsigned n, bool level) {
  if (n >= kSources || input_[n] == level) return;
  input_[n] = level;
  sample(n);
  update();
}

bool Aic::active(unsigned n) const {
  // External sources: SRCTYPE 0 low level, 1 falling edge, 2 high level,
  // 3 rising edge. Internal sources are always active high.
  if (external(n) && srctype(n) < 2) return !input_[n];
  return input_[n];
}

uint32_t Aic::edge_sources() const {
  uint32_t mask = 0;
  for (unsigned n = 0; n < kSources; ++n) {
    if (edge(n)) mask |= 1u << n;
  }
  return mask;
}

void Aic::sample(unsigned n) {
  const bool now = active(n);
  if (edge(n) && now && !was_active_[n]) latched_ |= 1u << n;
  was_active_[n] = now;
}

int Aic::select() const {
  const uint32_t candidates = pending_ & enabled() & ~stored(kFfsr) & ~1u;
  int best = -1;
  int best_prior = current_level();
  for (unsigned n = 1; n < kSources; ++n) {
    if ((candidates >> n & 1) != 0 && static_cast<int>(prior(n)) > best_prior) {
      best = static_cast<int>(n);
      best_prior = static_cast<int>(prior(n));
    }
  }
  return best;
}

void Aic::update() {
  const uint32_t edges = edge_sources();
  uint32_t levels = 0;
  for (unsigned n = 0; n < kSources; ++n) {
    if (active(n)) levels |= 1u << n;
  }
  const uint32_t old_pending = pending_;
  pending_ = (latched_ & edges) | (levels & ~edges);
  if (pending_ != old_pending && machine_.observes_interrupts()) machine_.interrupts_pending(old_pending, pending_);

  const uint32_t requests = pending_ & enabled();
  bool fiq = (requests & (1u | stored(kFfsr))) != 0;
  bool irq = select() >= 0;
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
  if (n >= 0 && edge(static_cast<unsigned>(n))) latched_ &= ~(1u << n);
  if (machine_.observes_interrupts()) machine_.interrupt_taken(n);
  update();
}

uint32_t Aic::onIvrPeek(unsigned) {
  const int n = select();
  return n >= 0 ? stored(kSvr + 4 * static_cast<uint32_t>(n)) : stored(kSpu);
}

uint32_t Aic::onIvrRead(unsigned) {
  const uint32_t vector = onIvrPeek(0);
  if ((stored(kDcr) & kDcrProt) == 0) take(select());
  return vector;
}

void Aic::onIvrWrite(unsigned, uint32_t) {
  // Outside protect mode a write to AIC_IVR does nothing.
  if ((stored(kDcr) & kDcrProt) != 0) take(select());
}

uint32_t Aic::onFvrPeek(unsigned) { return stored(kSvr); }

uint32_t Aic::onFvrRead(unsigned) {
  if (edge(kFiq)) {
    latched_ &= ~1u;
    update();
  }
  return stored(kSvr);
}

uint32_t Aic::onIsrRead(unsigned) { return depth_ == 0 ? 0 : stack_[depth_ - 1].source; }

uint32_t Aic::onIprRead(unsigned) { return pending_; }

uint32_t Aic::onCisrRead(unsigned) { return (nfiq_ ? 1u : 0u) | (nirq_ ? 2u : 0u); }

void Aic::onSmrWrite(unsigned n, uint32_t) {
  // A level source forgets edges latched while it was edge-triggered.
  if (!edge(n)) latched_ &= ~(1u << n);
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
  if (depth_ > 0) --depth_;
  update();
}

}  // namespace sam7sim
