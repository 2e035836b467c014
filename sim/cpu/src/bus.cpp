// The slow path of the bus: the boot area, the flash latch, aborts and the
// peripheral space; and the side-effect-free access for tools.
#include <sam7sim/cpu/bus.h>

#include <algorithm>
#include <bit>

namespace sam7sim {

// Carries out loads and stores by picking a 1 MB window from the top address bits, falling back to
// the peripheral space and recording an abort when nothing accepts the access. The windows are
// derived state: changes to the remap flag, wait states or watches go through update_windows(),
// which rebuilds them and tells the listener. Simulated accesses may charge wait states, fill the
// flash latch and call watch hooks. The peek and poke calls take host pointers from the same map
// instead, so they cause no aborts and no hook calls.
static_assert(std::endian::native == std::endian::little,
              "the memories are kept in host byte order, which must be little-endian");

namespace {

// Latch write cost for FWS 0..3.
constexpr uint32_t kLatchWriteCost[4] = {2, 3, 4, 4};
// Every window repeats its memory over the 1 MB it decodes.
constexpr uint32_t kFlashMask = kFlashSize - 1;
// Masking replaces a modulo here, so both memory sizes must be powers of two.
constexpr uint32_t kSramMask = kSramSize - 1;

}  // namespace

Bus::Bus(BusOptions options) : options_(options) {
  erase_latch();
  flash_.fill(0xFF);  // erased flash
  update_windows();
}

// Flash and SRAM contents and the watches survive. The windows are rebuilt last because they
// depend on the flags cleared above.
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
  // The clamp also keeps fws_ a valid index into kLatchWriteCost.
  fws_ = fws > 3 ? 3 : fws;
  update_windows();
}

// map_ holds the plain windows, and windows_ is a copy with the watched pages marked. Copying
// afresh drops the marks of removed watches, so each change to watches_ must be followed by a call
// here.
void Bus::update_windows() {
  const Window flash{flash_.data(), kFlashMask, 1 + fws_, Kind::kFlash};
  const Window sram{sram_.data(), kSramMask, 1, Kind::kSram};
  map_[0] = remapped_ ? sram : flash;
  map_[1] = flash;
  map_[2] = sram;
  windows_ = map_;
  for (const Watch& watch : watches_) {
    for (size_t w = 0; w < map_.size(); ++w) {
      if (map_[w].kind == Kind::kNone) continue;
      // The window's cells, canonical: the memory it shows; its pages
      // that the watch overlaps.
      const uint32_t base = map_[w].kind == Kind::kFlash ? kFlashBase : kSramBase;
      // Watches are stored by canonical address, so one watch marks the same cells in every window
      // that shows that memory.
      if (watch.lo > base + map_[w].mask || watch.hi < base) continue;
      const uint32_t first = (std::max(watch.lo, base) - base) / kWatchPage;
      const uint32_t last = (std::min(watch.hi, base + map_[w].mask) - base) / kWatchPage;
      Window& win = windows_[w];
      win.watched_any = true;
      // One bit per page in 64-bit words: page 70 is bit 6 of word 1.
      for (uint32_t page = first; page <= last; ++page) win.watched[page / 64] |= uint64_t{1} << (page % 64);
    }
  }
  latch_cost_ = kLatchWriteCost[fws_];
  ++generation_;
  if (map_listener_ != nullptr) map_listener_(map_listener_context_);
}

void Bus::record_abort(uint32_t addr, uint32_t cause, AccessSize size, AccessType type) {
  uint32_t asr = cause | (static_cast<uint32_t>(size) << kAsrAbtszShift) |
                 (static_cast<uint32_t>(type) << kAsrAbttypShift) | kAsrMst0;
  // The first abort sets only kAsrMst0. A later one finds it still set and adds kAsrSvmst0, which
  // further aborts then carry along while replacing cause, size, type and address.
  if (asr_ & (kAsrMst0 | kAsrSvmst0)) asr |= kAsrSvmst0;
  asr_ = asr;
  aasr_ = addr;
}

void Bus::fetch_abort(uint32_t addr, AccessSize size) {
  record_abort(addr, kAsrUndadd, size, AccessType::kCodeFetch);
}

Bus::SlowAccess Bus::slow_load(uint32_t addr, unsigned size) {
  // Checked before the address is decoded, so a misaligned access to an unmapped address reports
  // kAsrMisadd, not kAsrUndadd.
  if (options_.misalignment_detector && (addr & (size - 1)) != 0) {
    record_abort(addr, kAsrMisadd, size_code(size), AccessType::kDataRead);
    return {0, 1, false};
  }
  SlowAccess a{0, 1, false};
  const uint32_t w = addr >> 20;
  if (w < map_.size() && map_[w].kind != Kind::kNone) {
    // A watched window: the fast path's access, then the watches.
    const Window& win = map_[w];
    // With the detector off, the address is rounded down to the access size: a word load at offset
    // 6 reads offset 4. Narrow loads come out zero-extended because a.value starts at 0.
    std::memcpy(&a.value, win.base + (addr & win.mask & ~(size - 1)), size);
    a = {a.value, win.read_cost, true};
  } else if (addr >= kPeripheralBase && peripherals_ != nullptr &&
             peripherals_->read(addr & ~(size - 1), size, a.value)) {
    a.ok = true;
  }
  if (!a.ok) {
    record_abort(addr, kAsrUndadd, size_code(size), AccessType::kDataRead);
    return {0, 1, false};
  }
  // Reached only by accesses that succeeded, so an aborted load triggers no watch.
  if (!watches_.empty()) check_watches(addr & ~(size - 1), size, a.value, false);
  return a;
}

Bus::SlowAccess Bus::slow_store(uint32_t addr, unsigned size, uint32_t value) {
  if (options_.misalignment_detector && (addr & (size - 1)) != 0) {
    record_abort(addr, kAsrMisadd, size_code(size), AccessType::kDataWrite);
    return {0, 1, false};
  }
  // Peripherals and watch hooks receive the value too, so the unused upper bits are cut off first.
  if (size == 1) value &= 0xFF;
  if (size == 2) value &= 0xFFFF;
  SlowAccess a{0, 1, false};
  const uint32_t w = addr >> 20;
  if (w < map_.size() && map_[w].kind == Kind::kFlash) {
    // The flash array does not change: a word store fills the page latch,
    // which repeats over the whole flash range. Narrower stores are dropped.
    if (size == 4) {
      latch_[(addr % kFlashPageSize) / 4] = value;
      ++latch_writes_;
    }
    // A dropped narrow store still succeeds, costs the same as a latch write and is reported to
    // the watches.
    a = {0, latch_cost_, true};
  } else if (w < map_.size() && map_[w].kind == Kind::kSram) {
    const Window& win = map_[w];
    const uint32_t offset = addr & win.mask & ~(size - 1);
    std::memcpy(win.base + offset, &value, size);
    sram_stored(offset, size);
    a.ok = true;
  } else if (addr >= kPeripheralBase && peripherals_ != nullptr &&
             peripherals_->write(addr & ~(size - 1), size, value)) {
    a.ok = true;
  }
  if (!a.ok) {
    record_abort(addr, kAsrUndadd, size_code(size), AccessType::kDataWrite);
    return {0, 1, false};
  }
  if (!watches_.empty()) check_watches(addr & ~(size - 1), size, value, true);
  return a;
}

// ---------------------------------------------------------- memory watches

uint32_t Bus::canonical(uint32_t addr) const {
  // The result depends on the current map: an address in window 0 resolves to flash or SRAM
  // according to remapped_. Addresses outside the memory windows come back unchanged.
  const uint32_t w = addr >> 20;
  if (w >= map_.size() || map_[w].kind == Kind::kNone) return addr;
  const Window& win = map_[w];
  return (win.kind == Kind::kFlash ? kFlashBase : kSramBase) + (addr & win.mask);
}

// Returns 0 when the watch is refused. The last test catches ranges that run past the top of the
// address space: 0xFFFFFFFF with length 2 wraps to 0.
unsigned Bus::add_watch(uint32_t addr, uint32_t len, uint8_t kinds, WatchHook fn, void* context) {
  if (len == 0 || (kinds & kWatchAccess) == 0 || fn == nullptr || addr + (len - 1) < addr) return 0;
  // A range inside one memory window is kept by its cells; anything else
  // (peripherals, reserved space, a range across windows) by its addresses.
  uint32_t lo = addr, hi = addr + (len - 1);
  // The alias is resolved once, here. A watch set through window 0 stays with the memory shown at
  // that moment, even after a later remap.
  if ((lo >> 20) == (hi >> 20) && canonical(lo) != lo) {
    const uint32_t c = canonical(lo);
    const uint32_t w = lo >> 20;
    const uint32_t size = map_[w].mask + 1;
    lo = c;
    // A range at least as long as the memory covers all of it, from its base to its last cell,
    // wherever the range began.
    hi = len >= size ? c - (c & map_[w].mask) + map_[w].mask : c + (len - 1);
  }
  const unsigned id = next_watch_id_++;
  watches_.push_back({id, lo, hi, static_cast<uint8_t>(kinds & kWatchAccess), fn, context});
  update_windows();
  return id;
}

bool Bus::remove_watch(unsigned id) {
  for (size_t i = 0; i < watches_.size(); ++i) {
    if (watches_[i].id == id) {
      watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
      update_windows();
      return true;
    }
  }
  return false;
}

void Bus::clear_watches() {
  watches_.clear();
  update_windows();
}

void Bus::check_watches(uint32_t addr, unsigned size, uint32_t value, bool write) {
  // Matching uses canonical addresses, but the hook is given the address as accessed, rounded down
  // to the access size.
  const uint32_t lo = canonical(addr), hi = lo + (size - 1);
  const uint8_t kind = write ? kWatchWrite : kWatchRead;
  const MemoryAccess access{addr, value, static_cast<uint8_t>(size), write};
  // Index loop: a hook may add or remove watches.
  for (size_t i = 0; i < watches_.size(); ++i) {
    const Watch& watch = watches_[i];
    // Any shared byte counts: a word access at 0x100 hits a watch on 0x103 alone. The reference
    // must not be used after the call, since a hook that changes watches_ can invalidate it.
    if ((watch.kinds & kind) != 0 && watch.lo <= hi && watch.hi >= lo) watch.fn(watch.context, access);
  }
}

uint8_t* Bus::host_range(uint32_t addr, uint32_t size) const {
  const uint32_t w = addr >> 20;
  if (w >= map_.size() || size == 0) return nullptr;
  const Window& win = map_[w];
  if (win.kind == Kind::kNone) return nullptr;
  // The range may not leave the window, nor wrap around inside the mirror.
  const uint32_t offset = addr & win.mask;
  // Compares with the bytes left, so a huge size cannot overflow a sum. With mask 0xFFFF and
  // offset 0xFFF0, 16 bytes fit and 17 are refused.
  if (size > win.mask + 1 - offset) return nullptr;
  return win.base + offset;
}

// The pointer must lie in flash_ or sram_, as anything outside flash is taken for SRAM, and size
// must not be 0 because the last word is found from size - 1.
void Bus::written(const uint8_t* p, uint32_t size) {
  const bool flash = p >= flash_.data() && p < flash_.data() + kFlashSize;
  const uint32_t offset = static_cast<uint32_t>(p - (flash ? flash_.data() : sram_.data()));
  if (!flash) {
    // Partly covered words are marked too: 4 bytes at offset 6 mark words 1 and 2.
    for (uint32_t word = offset / 4; word <= (offset + size - 1) / 4; ++word)
      sram_written_[word / 64] |= uint64_t{1} << (word % 64);
  }
  code_changed(flash, offset, size);
}

// Misaligned addresses are refused whatever the detector option says, and value is left untouched
// on failure.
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
  // Changes the flash array directly, unlike a simulated store, which only reaches the latch.
  // written() must follow the copy so that the change is marked and passed to code_changed().
  std::memcpy(p, &value, size);
  written(p, size);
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
  // An empty range succeeds at any address, even an unmapped one. host_range() would refuse it.
  if (size == 0) return true;
  uint8_t* p = host_range(addr, size);
  if (p == nullptr) return false;
  std::memcpy(p, src, size);
  written(p, size);
  return true;
}

}  // namespace sam7sim
