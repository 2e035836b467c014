/*
 * Models the memory controller: the remap switch, the abort registers, the flash wait states and
 * the flash commands. The register table sends accesses to the handlers, which act on the
 * machine's bus and keep ready, error, lock, GPNVM and security bits together in fsr_. A command
 * is finished when the write to MC_FCR returns, and a refused one shows only as an error flag
 * there. Code that changes these flags or their enables has to call update_interrupt afterwards,
 * or the interrupt level goes stale.
 */
#include <sam7sim/cpu/bus.h>
#include <sam7sim/chip/machine.h>
#include <sam7sim/chip/mc.h>

#include <cstdio>

namespace sam7sim {

namespace {

// MC_RCR.
constexpr uint32_t kRcb = 1u << 0;
// MC_FMR: FRDY (0), LOCKE (2), PROGE (3) interrupt enables, NEBP (7),
// FWS (9:8), FMCN (23:16).
constexpr uint32_t kFmrFields = 0x00FF038D;
constexpr uint32_t kNebp = 1u << 7;
// These flags have the same bit positions in MC_FMR and MC_FSR, so a plain AND of the two gives
// the active interrupts.
constexpr uint32_t kInterruptFlags = Mc::kFrdy | Mc::kLocke | Mc::kProge;
// MC_FSR: GPNVM0–1 (8–9), LOCKS0–15 (16–31).
constexpr unsigned kGpnvmShift = 8;
constexpr unsigned kGpnvmBits = 2;
constexpr unsigned kLocksShift = 16;
constexpr unsigned kPagesPerRegion = 32;

// MC_FCR.FCMD.
enum Fcmd : uint32_t {
  kStartProg = 0x1,
  kLock = 0x2,
  kProgLock = 0x3,
  kUnlock = 0x4,
  kEraseAll = 0x8,
  kSetGpnvm = 0xB,
  kClearGpnvm = 0xD,
  kSetSecurity = 0xF,
};

// The highest MCK each FWS allows (FWS = 2 and 3 cover the chip's maximum).
constexpr double kFwsLimitHz[] = {30e6, 55e6, 1e12, 1e12};

}  // namespace

// The table is static because the returned span only points to it. MC_FSR has a peek handler of
// its own since reading it clears flags, which a mere inspection must not do.
std::span<const Register<Mc>> Mc::registers() {
  using A = Access;
  using E = WriteEffect;
  static constexpr Register<Mc> table[] = {
      {.offset = kRcr, .name = "MC_RCR", .access = A::W, .on_write = &Mc::onRcrWrite,
       .effect = E::None},
      {.offset = kAsr, .name = "MC_ASR", .access = A::R, .on_read = &Mc::onAsrRead},
      {.offset = kAasr, .name = "MC_AASR", .access = A::R, .on_read = &Mc::onAasrRead},
      {.offset = kFmr, .name = "MC_FMR", .access = A::RW, .on_write = &Mc::onFmrWrite,
       .writable = kFmrFields},
      {.offset = kFcr, .name = "MC_FCR", .access = A::W, .on_write = &Mc::onFcrWrite,
       .effect = E::None},
      {.offset = kFsr, .name = "MC_FSR", .access = A::R, .on_read = &Mc::onFsrRead,
       .on_peek = &Mc::onFsrPeek},
  };
  return table;
}

Mc::Mc(Machine& machine) : RegisterBlock(machine, "MC", kBase, kSize, registers()) {}

void Mc::on_reset() {
  // Lock, GPNVM and security bits are non-volatile; the error flags are not.
  fsr_ = (fsr_ & ~(kLocke | kProge)) | kFrdy;
  machine_.bus().set_flash_wait_states(0);
  update_interrupt();
}

void Mc::check_wait_states() {
  const double hz = machine_.mck_hz();
  const unsigned fws = flash_wait_states();
  // At 48 MHz, FWS = 0 is over its 30 MHz limit and warns, while FWS = 1 allows 55 MHz.
  if (hz > kFwsLimitHz[fws]) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "MC: MCK %.4f MHz with MC_FMR.FWS = %u: the flash needs more wait states "
                  "above %.0f MHz, and reads from it would fail on the chip",
                  hz / 1e6, fws, kFwsLimitHz[fws] / 1e6);
    warn_once(machine_, "MC:fws", text);
  }
}

void Mc::update_interrupt() {
  // FRDY stays set because commands take no time, so enabling its interrupt raises the source at
  // once.
  machine_.set_sys_source(SysSource::Mc, (fsr_ & stored(kFmr) & kInterruptFlags) != 0);
}

void Mc::onRcrWrite(unsigned, uint32_t value) {
  // Each RCB = 1 toggles what address 0 shows: flash, then SRAM, then flash.
  if ((value & kRcb) != 0) machine_.bus().toggle_remap();
}

uint32_t Mc::onAsrRead(unsigned) { return machine_.bus().abort_status(); }

uint32_t Mc::onAasrRead(unsigned) { return machine_.bus().abort_address(); }

void Mc::onFmrWrite(unsigned, uint32_t) {
  machine_.bus().set_flash_wait_states(flash_wait_states());
  check_wait_states();
  update_interrupt();
  machine_.interrupt_lines_changed();  // code fetch costs change
}

// The caller must have checked the page number and its lock. With NEBP set, an old word 0xFFFF00FF
// and a latch word 0x1234FFFF give 0x123400FF; without it the result is the latch word itself.
void Mc::program_page(unsigned page) {
  // Without NEBP the page is erased first; with it, programming can only
  // clear bits.
  Bus& bus = machine_.bus();
  const bool erase = (stored(kFmr) & kNebp) == 0;
  const uint32_t base = kFlashBase + page * kPageSize;
  for (unsigned i = 0; i < kPageSize / 4; ++i) {
    uint32_t word = 0xFFFFFFFF;
    if (!erase) bus.peek(base + 4 * i, 4, word);
    bus.poke(base + 4 * i, 4, word & bus.latch()[i]);
  }
  // Keeps this page's data from being programmed into the next page as well.
  bus.erase_latch();
  machine_.mark_flash_contents(page * kPageSize, kPageSize);
}

void Mc::onFcrWrite(unsigned, uint32_t value) {
  const uint32_t fcmd = value & 0xF;
  const unsigned pagen = (value >> 8) & 0x3FF;
  // Without the right key in the top byte nothing is carried out, and only PROGE records the
  // attempt.
  if (value >> 24 != kKey) {
    fsr_ |= kProge;
    update_interrupt();
    return;
  }
  // Page 70 is in region 70 / 32 = 2, whose lock is bit 18. The modulo keeps the shift in range
  // for large page numbers.
  const uint32_t region_bit = 1u << (kLocksShift + (pagen % kPages) / kPagesPerRegion);
  const bool locked = (fsr_ & region_bit) != 0;
  switch (fcmd) {
    case kStartProg:
    case kProgLock:
      if (pagen >= kPages) {
        fsr_ |= kProge;
      } else if (locked) {
        fsr_ |= kLocke;
      } else {
        program_page(pagen);
        // The region is locked only after the page has been programmed; a refused command leaves
        // the lock as it was.
        if (fcmd == kProgLock) fsr_ |= region_bit;
      }
      break;
    case kLock:
      fsr_ |= region_bit;
      break;
    case kUnlock:
      fsr_ &= ~region_bit;
      break;
    case kEraseAll:
      // One locked region is enough to refuse the whole erase.
      if ((fsr_ >> kLocksShift) != 0) {
        fsr_ |= kLocke;
      } else {
        for (uint32_t a = 0; a < kPages * kPageSize; a += 4) {
          machine_.bus().poke(kFlashBase + a, 4, 0xFFFFFFFF);
        }
      }
      break;
    case kSetGpnvm:
    case kClearGpnvm:
      // Here the page field holds the number of the GPNVM bit: 1 selects bit 9 of MC_FSR.
      if (pagen >= kGpnvmBits) {
        fsr_ |= kProge;
      } else if (fcmd == kSetGpnvm) {
        fsr_ |= 1u << (kGpnvmShift + pagen);
      } else {
        fsr_ &= ~(1u << (kGpnvmShift + pagen));
      }
      break;
    case kSetSecurity:
      fsr_ |= kSecurity;
      break;
    default:
      fsr_ |= kProge;
      break;
  }
  warn_once(machine_, "MC:fcmd",
            "MC: flash commands complete at once; their programming time is not simulated");
  update_interrupt();
}

uint32_t Mc::onFsrPeek(unsigned) { return fsr_; }

uint32_t Mc::onFsrRead(unsigned) {
  // The value is taken before the error flags are cleared, so the reader sees them once and the
  // interrupt they caused then drops.
  const uint32_t value = fsr_;
  fsr_ &= ~(kLocke | kProge);
  update_interrupt();
  return value;
}

}  // namespace sam7sim
