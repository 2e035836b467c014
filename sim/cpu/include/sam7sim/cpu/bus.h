// The AT91SAM7S64 memory system as the ARM7TDMI core sees it: flash, SRAM,
// the boot area at address 0 with its remap flag, the flash page latch, the
// memory controller's abort detection and the peripheral space.
//
// Memory map (1 MB windows, decoded by address bits 31..20):
//
//   0x0000_0000  boot area: the flash after reset, the SRAM after a remap
//   0x0010_0000  flash window: 64 KB, repeated over the whole 1 MB window
//   0x0020_0000  SRAM window: 16 KB, repeated over the whole 1 MB window
//   0x0030_0000  reserved and undefined up to 0xEFFF_FFFF: every access aborts
//   0xF000_0000  peripherals, served by a PeripheralSpace
//
// The internal memories decode only the address bits they need inside their
// window, so they repeat (mirror) over it: 0x0011_0000 reads the first flash
// word, 0x0020_4000 the first SRAM word. The boot area repeats the same way.
//
// Cycle costs: every bus cycle lasts 1 MCK plus the wait states of the memory
// it hits (S and N cycles cost the same on this chip). Flash reads take
// 1 + FWS cycles, latch writes 2/3/4/4 for FWS 0/1/2/3, SRAM and peripherals 1.
// An aborted access still takes its one bus cycle.
//
// Two ways in:
//  - load/store/fetch (used by the core): the access the program makes, with
//    its cost, abort detection and peripheral side effects;
//  - peek/poke (used by loaders, debuggers and tests): no cost, no abort
//    status, no peripherals; poke writes the flash array itself.
//
// Memory watches (debugger watchpoints and other tools) see the loads and
// stores the program makes; see "memory watches" below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sam7sim {

inline constexpr uint32_t kFlashBase = 0x0010'0000;
inline constexpr uint32_t kFlashSize = 64 * 1024;
inline constexpr uint32_t kFlashPageSize = 128;
inline constexpr uint32_t kFlashPages = kFlashSize / kFlashPageSize;
inline constexpr uint32_t kSramBase = 0x0020'0000;
inline constexpr uint32_t kSramSize = 16 * 1024;
inline constexpr uint32_t kPeripheralBase = 0xF000'0000;

// MC_ASR fields.
inline constexpr uint32_t kAsrUndadd = 1u << 0;   // undefined address
inline constexpr uint32_t kAsrMisadd = 1u << 1;   // misaligned address
inline constexpr unsigned kAsrAbtszShift = 8;     // ABTSZ: AccessSize
inline constexpr unsigned kAsrAbttypShift = 10;   // ABTTYP: AccessType
inline constexpr uint32_t kAsrMst0 = 1u << 16;    // last abort: the ARM core
inline constexpr uint32_t kAsrSvmst0 = 1u << 24;  // an earlier core abort was saved

// ABTSZ encoding.
enum class AccessSize : uint8_t { kByte = 0, kHalfword = 1, kWord = 2 };
// ABTTYP encoding.
enum class AccessType : uint8_t { kDataRead = 0, kDataWrite = 1, kCodeFetch = 2 };

// The chip's peripherals (0xF000_0000-0xFFFF_FFFF). Implemented by the chip
// layer; called only for accesses the program makes, never by peek/poke.
class PeripheralSpace {
 public:
  virtual ~PeripheralSpace() = default;
  // size is 1, 2 or 4. Returning false means "no such address": the bus aborts.
  virtual bool read(uint32_t addr, unsigned size, uint32_t& value) = 0;
  virtual bool write(uint32_t addr, unsigned size, uint32_t value) = 0;
};

struct BusOptions {
  // The memory controller's misalignment detector: a word access with
  // address bits 1..0 not 0, or a halfword access with bit 0 set, aborts
  // (MC_ASR.MISADD). With the detector off the access goes to the aligned
  // word or halfword, and the core's own rotation of unaligned loads shows.
  bool misalignment_detector = true;
};

class Translator;

// A memory cell of 1, 2 or 4 bytes in host memory (the board's byte order
// is the host's: little-endian), read zero-extended and written truncated.
template <unsigned Size>
inline uint32_t read_cell(const uint8_t* p) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  if constexpr (Size == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (Size == 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}
template <unsigned Size>
inline void write_cell(uint8_t* p, uint32_t value) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  if constexpr (Size == 4) {
    std::memcpy(p, &value, 4);
  } else if constexpr (Size == 2) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    *p = static_cast<uint8_t>(value);
  }
}

class Bus {
 public:
  explicit Bus(BusOptions options = {});
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The peripheral space; nullptr (the default) makes it abort like an
  // undefined address. Not owned.
  void attach_peripherals(PeripheralSpace* peripherals) { peripherals_ = peripherals; }

  // Chip reset: flash at 0 again, FWS 0, the latch erased (all ones), abort
  // status cleared. Flash and SRAM contents are kept.
  void reset();

  // ---------------------------------------------------------- memory controller
  // Address 0 shows the SRAM when remapped, the flash otherwise. MC_RCR.RCB = 1
  // toggles it.
  bool remapped() const { return remapped_; }
  void set_remapped(bool remapped);
  void toggle_remap() { set_remapped(!remapped_); }

  // MC_FMR.FWS (0..3; larger values are treated as 3, which they cost).
  void set_flash_wait_states(unsigned fws);
  unsigned flash_wait_states() const { return fws_; }

  // MC_ASR and MC_AASR as the last abort left them. Each abort of the core
  // sets the cause (UNDADD or MISADD), ABTSZ, ABTTYP and MST0, replacing the
  // previous cause, and sets SVMST0 if MST0 was already set.
  uint32_t abort_status() const { return asr_; }
  uint32_t abort_address() const { return aasr_; }
  void clear_abort_status() { asr_ = 0; }

  // --------------------------------------------------------------- the flash
  // The flash array (what a fetch or load from flash returns) and the page
  // latch that stores into the flash range fill: a word store at any flash
  // address (or at the boot area while it shows the flash) lands in latch
  // word (addr % 128) / 4. Byte and halfword stores there are ignored. The
  // chip's flash controller programs pages from the latch.
  // Writing through the non-const pointers drops every decoded copy of the
  // memory (see "decoded code" below): take them to write, not to read.
  uint8_t* flash_array() {
    code_changed(true, 0, kFlashSize);
    return flash_.data();
  }
  const uint8_t* flash_array() const { return flash_.data(); }
  const std::array<uint32_t, kFlashPageSize / 4>& latch() const { return latch_; }
  void erase_latch() { latch_.fill(0xFFFF'FFFF); }
  // Stores that went into the latch since reset (word stores only).
  uint64_t latch_writes() const { return latch_writes_; }

  // Taking the SRAM for writing counts every word as written (see
  // sram_written()).
  uint8_t* sram_array() {
    code_changed(false, 0, kSramSize);
    sram_written_.fill(~uint64_t{0});
    return sram_.data();
  }
  const uint8_t* sram_array() const { return sram_.data(); }

  // ------------------------------------------------- side-effect-free access
  // size is 1, 2 or 4; addr must be aligned to it. They reach flash and SRAM
  // (the boot area as currently mapped), never the peripherals, cost nothing
  // and leave the abort status alone. Return false for any other address.
  bool peek(uint32_t addr, unsigned size, uint32_t& value) const;
  bool poke(uint32_t addr, unsigned size, uint32_t value);
  // Byte ranges; false (and nothing copied) unless every byte is in flash or
  // SRAM. A range may not cross from one window into another.
  bool peek_bytes(uint32_t addr, void* dst, uint32_t size) const;
  bool poke_bytes(uint32_t addr, const void* src, uint32_t size);

  // --------------------------------------------- accesses made by the program
  // Each adds the cost of its bus cycle to `cycles` and returns false if the
  // access aborted (then the abort status says why and nothing was written).
  // Word loads return the aligned word and halfword loads the aligned
  // halfword: rotating an unaligned load is the core's business.
  template <unsigned Size>
  bool load(uint32_t addr, uint32_t& value, uint32_t& cycles);
  template <unsigned Size>
  bool store(uint32_t addr, uint32_t value, uint32_t& cycles);

  // Instruction fetch. Returns a pointer to the instruction's bytes (flash or
  // SRAM), or nullptr if the address is not executable memory; in that case
  // the fetch abort has been recorded. `cost` receives the cost of a fetch in
  // that memory, `window` the 1 MB window it holds for (address >> 20) so that
  // the core can reuse the pointer while it stays inside it.
  struct CodeWindow {
    const uint8_t* base = nullptr;  // host address of window offset 0
    uint32_t mask = 0;              // offset = addr & mask
    uint32_t fetch_cost = 0;        // 1 + wait states
    bool flash = false;             // the Thumb prefetch buffer applies
  };
  // The code window for addr; base is nullptr if it is not flash or SRAM.
  CodeWindow code_window(uint32_t addr) const {
    const uint32_t w = addr >> 20;
    if (w >= map_.size()) return {};
    const Window& win = map_[w];
    return {win.base, win.mask, win.read_cost, win.kind == Kind::kFlash};
  }
  // True if the program's accesses of `size` bytes each covering [addr,
  // addr + span) all take the fast path: flash or SRAM (a store: SRAM), no
  // watch, aligned where the misalignment detector asks it. They then have
  // no effect but on the memory and the cycles.
  bool fast_data(uint32_t addr, uint32_t span, unsigned size, bool write) const {
    return FastView(*this).serves(addr, span, size, write);
  }
  // The same answers from a copy of what they depend on, valid until the
  // map changes (the map listener is told).
  struct FastView {
    explicit FastView(const Bus& bus) : detector(bus.options_.misalignment_detector) {
      for (uint32_t w = 0; w < bus.windows_.size(); ++w) {
        const Window& win = bus.windows_[w];
        if (win.kind != Kind::kNone) loads |= 1u << w;
        if (win.kind == Kind::kSram) stores |= 1u << w;
        base[w] = win.base;
        mask[w] = win.mask;
        read_cost[w] = win.read_cost;
        watched_any[w] = win.watched_any;
        for (unsigned i = 0; i < 4; ++i) watched[w][i] = win.watched[i];
      }
    }
    bool serves(uint32_t addr, uint32_t span, unsigned size, bool write) const {
      const uint32_t w = addr >> 20;
      if (w >= 3 || ((addr + span - 1) >> 20) != w || (((write ? stores : loads) >> w) & 1) == 0) return false;
      // A watched page among the cells (at most two: spans are short).
      if (watched_any[w] &&
          (page_watched(watched[w], addr & mask[w]) || page_watched(watched[w], (addr + span - 1) & mask[w])))
        return false;
      return size == 1 || !detector || (addr & (size - 1)) == 0;
    }
    uint32_t loads = 0, stores = 0;  // bit w: the fast path serves window w
    bool detector;
    // The memory behind each window: host address of offset 0, offset
    // mask, read cost. A caller that was told serves() may access it
    // directly (and must report SRAM stores with sram_stored()).
    uint8_t* base[3] = {};
    uint32_t mask[3] = {};
    uint32_t read_cost[3] = {};
    // The window's watched pages (see Window), and whether it has any.
    uint64_t watched[3][4] = {};
    uint8_t watched_any[3] = {};
  };
  // Memory watches take the slow path for the pages of kWatchPage bytes
  // that hold a watched cell, not for their whole window.
  static constexpr uint32_t kWatchPage = 256;
  static_assert(kFlashSize / kWatchPage <= 4 * 64 && kSramSize / kWatchPage <= 4 * 64);
  static bool page_watched(const uint64_t* watched, uint32_t cell) {
    const uint32_t page = cell / kWatchPage;
    return (watched[page / 64] >> (page % 64)) & 1;
  }
  // A store the caller made itself at offset of the SRAM: drops decoded
  // code there, as the fast path does.
  void sram_stored(uint32_t offset, uint32_t size) {
    sram_written_[offset / 256] |= uint64_t{1} << ((offset / 4) % 64);  // an aligned store stays in its word
    if ((sram_code_pages_ >> (offset / kCodePageSize)) & 1) [[unlikely]]
      code_changed(false, offset, size);
  }

  // ------------------------------------------------------ SRAM ever written
  // Whether the SRAM word at offset has been written since
  // forget_sram_writes(): by a program store, poke or poke_bytes, or by
  // taking sram_array() for writing. A loader forgets the writes after it
  // clears the SRAM, so that code run from words nothing put there shows.
  bool sram_written(uint32_t offset) const {
    offset &= kSramSize - 1;
    return (sram_written_[offset / 256] >> ((offset / 4) % 64)) & 1;
  }
  void forget_sram_writes() { sram_written_.fill(0); }
  // Record the abort of a code fetch at addr (prefetch abort).
  void fetch_abort(uint32_t addr, AccessSize size);
  // Incremented whenever what code_window() returns may have changed (remap,
  // FWS); a core caching a window compares it.
  uint32_t map_generation() const { return generation_; }
  // Called whenever the map generation changes (one listener: the core).
  using MapListener = void (*)(void* context);
  void set_map_listener(MapListener fn, void* context) {
    map_listener_ = fn;
    map_listener_context_ = context;
  }

  // ------------------------------------------------------------ decoded code
  // The core keeps decoded copies of instructions it has run (see Engine in
  // cpu.h). The bus tells it when memory they came from changes: every
  // program store into an SRAM page that holds decoded code (pages of
  // kCodePageSize bytes the core marks with mark_sram_code), and every
  // poke, poke_bytes or taking of flash_array()/sram_array() for writing.
  // The flash array changes no other way (the flash controller programs
  // pages with poke).
  static constexpr uint32_t kCodePageSize = kSramSize / 32;
  using CodeListener = void (*)(void* context, bool flash, uint32_t offset, uint32_t size);
  void set_code_listener(CodeListener fn, void* context) {
    code_listener_ = fn;
    code_listener_context_ = context;
  }
  // Removes the map and code listeners if `context` set them (a core going
  // away leaves a newer core's listeners in place).
  void remove_listeners(void* context) {
    if (map_listener_context_ == context) set_map_listener(nullptr, nullptr);
    if (code_listener_context_ == context) set_code_listener(nullptr, nullptr);
  }
  void mark_sram_code(uint32_t offset) { sram_code_pages_ |= 1u << ((offset & (kSramSize - 1)) / kCodePageSize); }

  // ----------------------------------------------------------- memory watches
  // A watch is a byte range and the kinds of access it sees. Every load or
  // store the program makes (not fetches, not peek/poke) that overlaps a
  // watched range calls the watch's hook after the access is done, with the
  // access as made; an aborted access calls nothing. Flash and SRAM are
  // matched by the memory cell, so a watch sees its cells through every alias
  // (the mirrors in a window, the boot area while it shows that memory).
  // The hook may stop the run through the core (Cpu::request_exit); the
  // access itself is never undone.
  //
  // Cost: while no watch is set the fast path is what it was. While some are,
  // every access to a page of kWatchPage bytes of flash or SRAM that holds
  // one of their cells (through any alias), and every peripheral access,
  // takes the slow path.
  enum WatchKind : uint8_t { kWatchRead = 1, kWatchWrite = 2, kWatchAccess = 3 };
  struct MemoryAccess {
    uint32_t addr;   // as the program addressed it (the aligned address for word/halfword)
    uint32_t value;  // loaded or stored (zero-extended for byte and halfword)
    uint8_t size;    // 1, 2 or 4
    bool write;
  };
  using WatchHook = void (*)(void* context, const MemoryAccess& access);
  // Adds a watch of [addr, addr + len) and returns its id (never 0), or 0 if
  // len is 0, kinds is 0 or the range wraps around the address space.
  unsigned add_watch(uint32_t addr, uint32_t len, uint8_t kinds, WatchHook fn, void* context);
  // False if there was no such watch.
  bool remove_watch(unsigned id);
  void clear_watches();
  size_t watch_count() const { return watches_.size(); }

 private:
  friend class Translator;  // its stores mark the SRAM written as sram_stored() does

  enum class Kind : uint8_t { kNone, kFlash, kSram };
  struct Window {
    uint8_t* base = nullptr;
    uint32_t mask = 0;
    uint32_t read_cost = 1;
    Kind kind = Kind::kNone;
    // The pages (kWatchPage bytes of the memory it shows, by offset) that
    // hold a watched cell: their accesses take the slow path.
    bool watched_any = false;
    uint64_t watched[4] = {};
    bool serves(uint32_t cell) const { return !watched_any || !page_watched(watched, cell); }
  };

  // What the slow path returns, by value so that the inline fast path keeps
  // its operands in registers.
  struct SlowAccess {
    uint32_t value;
    uint32_t cycles;
    bool ok;
  };

  struct Watch {
    unsigned id;
    uint32_t lo, hi;  // [lo, hi], canonical addresses (see canonical())
    uint8_t kinds;
    WatchHook fn;
    void* context;
  };

  void update_windows();
  // [offset, offset + size) of the flash or the SRAM changed.
  void code_changed(bool flash, uint32_t offset, uint32_t size) {
    if (code_listener_ != nullptr) code_listener_(code_listener_context_, flash, offset, size);
  }

  // The address of the memory cell addr reaches: flash and SRAM by their own
  // window's address (mirrors and the boot area folded), anything else as is.
  uint32_t canonical(uint32_t addr) const;
  void check_watches(uint32_t addr, unsigned size, uint32_t value, bool write);
  void record_abort(uint32_t addr, uint32_t cause, AccessSize size, AccessType type);
  SlowAccess slow_load(uint32_t addr, unsigned size);
  SlowAccess slow_store(uint32_t addr, unsigned size, uint32_t value);
  // Host address of [addr, addr+size) in flash or SRAM as mapped, or nullptr.
  uint8_t* host_range(uint32_t addr, uint32_t size) const;
  // Tools wrote [p, p + size) of the flash or the SRAM array.
  void written(const uint8_t* p, uint32_t size);

  static constexpr AccessSize size_code(unsigned size) {
    return size == 1 ? AccessSize::kByte : size == 2 ? AccessSize::kHalfword : AccessSize::kWord;
  }

  BusOptions options_;
  PeripheralSpace* peripherals_ = nullptr;
  // The map (boot area, flash window, SRAM window) as it is, and the view the
  // inline fast path uses: the same, with the watched pages of each window
  // marked so that their accesses reach the slow path.
  std::array<Window, 3> map_{};
  std::array<Window, 3> windows_{};
  std::vector<Watch> watches_;
  unsigned next_watch_id_ = 1;
  bool remapped_ = false;
  unsigned fws_ = 0;
  uint32_t latch_cost_ = 2;
  uint32_t asr_ = 0;
  uint32_t aasr_ = 0;
  uint32_t generation_ = 0;
  MapListener map_listener_ = nullptr;
  void* map_listener_context_ = nullptr;
  CodeListener code_listener_ = nullptr;
  void* code_listener_context_ = nullptr;
  uint32_t sram_code_pages_ = 0;  // bit p: SRAM page p holds decoded code
  std::array<uint64_t, kSramSize / 256> sram_written_{};  // a bit per word, see sram_written()
  uint64_t latch_writes_ = 0;
  std::array<uint32_t, kFlashPageSize / 4> latch_{};
  std::array<uint8_t, kFlashSize> flash_{};
  std::array<uint8_t, kSramSize> sram_{};
};

// ------------------------------------------------------------------ fast path

template <unsigned Size>
inline bool Bus::load(uint32_t addr, uint32_t& value, uint32_t& cycles) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  const uint32_t w = addr >> 20;
  if (w < windows_.size() && (Size == 1 || !options_.misalignment_detector || (addr & (Size - 1)) == 0)) {
    const Window& win = windows_[w];
    const uint32_t cell = addr & win.mask & ~(Size - 1);
    if (win.kind != Kind::kNone && win.serves(cell)) {
      value = read_cell<Size>(win.base + cell);
      cycles += win.read_cost;
      return true;
    }
  }
  const SlowAccess a = slow_load(addr, Size);
  if (a.ok) value = a.value;
  cycles += a.cycles;
  return a.ok;
}

template <unsigned Size>
inline bool Bus::store(uint32_t addr, uint32_t value, uint32_t& cycles) {
  static_assert(Size == 1 || Size == 2 || Size == 4);
  const uint32_t w = addr >> 20;
  if (w < windows_.size() && (Size == 1 || !options_.misalignment_detector || (addr & (Size - 1)) == 0)) {
    const Window& win = windows_[w];
    const uint32_t offset = addr & win.mask & ~(Size - 1);
    if (win.kind == Kind::kSram && win.serves(offset)) {
      write_cell<Size>(win.base + offset, value);
      sram_stored(offset, Size);
      cycles += 1;
      return true;
    }
  }
  const SlowAccess a = slow_store(addr, Size, value);
  cycles += a.cycles;
  return a.ok;
}

}  // namespace sam7sim
