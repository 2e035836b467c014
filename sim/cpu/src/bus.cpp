// The slow path of the bus: the boot area, the flash latch, aborts and the
// peripheral space; and the side-effect-free access for tools.
#include <sam7sim/cpu/bus.h>

#include <bit>

namespace sam7sim {

static_assert(std::endian::native == std::endian::little,
              "the memories are kept in host byte order, which must be little-endian");

namespace {

// Latch write cost for FWS 0..3.
constexpr uint32_t kLatchWriteCost[4] = {2, 3, 4, 4};
// Every window repeats its memory over the 1 MB it decodes.
constexpr uint32_t kFlashMask = kFlashSize - 1;
constexpr uint32_t kSramMask = kSramSize - 1;

}  // namespace

Bus::Bus(BusOptions options) : options_(options) {
  erase_latch();
  flash_.fill(0xFF);  // erased flash
  update_windows();
}

void Bus::reset() {
  remapped_ = false;
  fws_ = 0;
  asr_ = 0;
  aasr_ = 0;
  latch_writes_ = 0;
  erase_latch();
  update_windows();
}

void Bus::set_remapped(bool remapped) {
  remapped_ = remapped;
  update_windows();
}

void Bus::set_flash_wait_states(unsigned fws) {
  fws_ = fws > 3 ? 3 : fws;
  update_windows();
}

void Bus::update_windows() {
  const Window flash{flash_.data(), kFlashMask, 1 + fws_, Kind::kFlash};
  const Window sram{sram_.data(), kSramMask, 1, Kind::kSram};
  windows_[0] = remapped_ ? sram : flash;
  windows_[1] = flash;
  windows_[2] = sram;
  latch_cost_ = kLatchWriteCost[fws_];
  ++generation_;
  if (map_listener_ != nullptr) map_listener_(map_listener_context_);
}

void Bus::record_abort(uint32_t addr, uint32_t cause, AccessSize size, AccessType type) {
  uint32_t asr = cause | (static_cast<uint32_t>(size) << kAsrAbtszShift) |
                 (static_cast<uint32_t>(type) << kAsrAbttypShift) | kAsrMst0;
  if (asr_ & (kAsrMst0 | kAsrSvmst0)) asr |= kAsrSvmst0;
  asr_ = asr;
  aasr_ = addr;
}

void Bus::fetch_abort(uint32_t addr, AccessSize size) {
  record_abort(addr, kAsrUndadd, size, AccessType::kCodeFetch);
}

Bus::SlowAccess Bus::slow_load(uint32_t addr, unsigned size) {
  if (options_.misalignment_detector && (addr & (size - 1)) != 0) {
    record_abort(addr, kAsrMisadd, size_code(size), AccessType::kDataRead);
    return {0, 1, false};
  }
  uint32_t value = 0;
  if (addr >= kPeripheralBase && peripherals_ != nullptr && peripherals_->read(addr & ~(size - 1), size, value)) {
    return {value, 1, true};
  }
  record_abort(addr, kAsrUndadd, size_code(size), AccessType::kDataRead);
  return {0, 1, false};
}

Bus::SlowAccess Bus::slow_store(uint32_t addr, unsigned size, uint32_t value) {
  if (options_.misalignment_detector && (addr & (size - 1)) != 0) {
    record_abort(addr, kAsrMisadd, size_code(size), AccessType::kDataWrite);
    return {0, 1, false};
  }
  const uint32_t w = addr >> 20;
  if (w < windows_.size() && windows_[w].kind == Kind::kFlash) {
    // The flash array does not change: a word store fills the page latch,
    // which repeats over the whole flash range. Narrower stores are dropped.
    if (size == 4) {
      latch_[(addr % kFlashPageSize) / 4] = value;
      ++latch_writes_;
    }
    return {0, latch_cost_, true};
  }
  if (size == 1) value &= 0xFF;
  if (size == 2) value &= 0xFFFF;
  if (addr >= kPeripheralBase && peripherals_ != nullptr && peripherals_->write(addr & ~(size - 1), size, value)) {
    return {0, 1, true};
  }
  record_abort(addr, kAsrUndadd, size_code(size), AccessType::kDataWrite);
  return {0, 1, false};
}

uint8_t* Bus::host_range(uint32_t addr, uint32_t size) const {
  const uint32_t w = addr >> 20;
  if (w >= windows_.size() || size == 0) return nullptr;
  const Window& win = windows_[w];
  if (win.kind == Kind::kNone) return nullptr;
  // The range may not leave the window, nor wrap around inside the mirror.
  const uint32_t offset = addr & win.mask;
  if (size > win.mask + 1 - offset) return nullptr;
  return win.base + offset;
}

bool Bus::peek(uint32_t addr, unsigned size, uint32_t& value) const {
  if ((size != 1 && size != 2 && size != 4) || (addr & (size - 1)) != 0) return false;
  const uint8_t* p = host_range(addr, size);
  if (p == nullptr) return false;
  uint32_t v = 0;
  std::memcpy(&v, p, size);
  value = v;
  return true;
}

bool Bus::poke(uint32_t addr, unsigned size, uint32_t value) {
  if ((size != 1 && size != 2 && size != 4) || (addr & (size - 1)) != 0) return false;
  uint8_t* p = host_range(addr, size);
  if (p == nullptr) return false;
  std::memcpy(p, &value, size);
  return true;
}

bool Bus::peek_bytes(uint32_t addr, void* dst, uint32_t size) const {
  if (size == 0) return true;
  const uint8_t* p = host_range(addr, size);
  if (p == nullptr) return false;
  std::memcpy(dst, p, size);
  return true;
}

bool Bus::poke_bytes(uint32_t addr, const void* src, uint32_t size) {
  if (size == 0) return true;
  uint8_t* p = host_range(addr, size);
  if (p == nullptr) return false;
  std::memcpy(p, src, size);
  return true;
}

}  // namespace sam7sim
