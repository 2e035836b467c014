// ELF32 images for the board: parsing, checking against the memory map, and
// the symbol table.
//
// Only what the board can run is accepted: a little-endian ELF32 executable
// for ARM whose loadable segments lie in the flash or the SRAM. Anything
// else is refused with an ElfError whose message says what is wrong, before
// a byte reaches the simulated memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sam7sim {

class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One loadable segment. `load_addr` is where its bytes are stored (the
// physical address: for initialised data that is its image in flash, which
// the start-up code copies to SRAM); `run_addr` and `mem_size` describe
// where it lives while the firmware runs.
struct Segment {
  uint32_t load_addr = 0;
  uint32_t run_addr = 0;
  uint32_t mem_size = 0;
  std::vector<uint8_t> bytes;  // the file part (p_filesz bytes)
};

struct Symbol {
  std::string name;
  uint32_t addr = 0;  // with the Thumb bit cleared
  uint32_t size = 0;
  bool function = false;
  bool thumb = false;  // a Thumb function (bit 0 of its value was set)
  bool global = false;
  bool absolute = false;  // a constant or a linker-script address, not in a section
};

// Where a segment may go: the flash, the SRAM, and address 0, which shows the
// flash after reset (a segment linked there is stored in the flash).
struct MemoryRegion {
  const char* name;
  uint32_t base;
  uint32_t size;
  uint32_t store_base;  // where bytes for this region are written
};

struct ElfImage {
  uint32_t entry = 0;
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;
  // The file's bytes, for readers of what the loader does not keep (the
  // debugging information).
  std::shared_ptr<const std::vector<uint8_t>> file;
  // What the loader left out of a runnable image, and why (a broken symbol
  // table): for the user to see.
  std::vector<std::string> warnings;

  // Finds a symbol by name. A global symbol wins over local ones of the same
  // name (file-scope statics); among locals the first in the table wins.
  const Symbol* symbol(std::string_view name) const;
  // The function or object that contains `addr`, for fault reports
  // (absolute symbols are not considered: they are mostly constants).
  const Symbol* symbol_at(uint32_t addr) const;
};

// The board's memory map as the loader sees it.
std::span<const MemoryRegion> board_memory();

// The largest image file read_elf reads: the board's 80 KB of memory with
// generous room for symbols and debugging information.
inline constexpr uint64_t kMaxImageFileSize = 16ull << 20;

// Parses and checks an image. Throws ElfError.
ElfImage parse_elf(std::span<const uint8_t> file);
// Reads a file and parses it; the message names the file. Throws ElfError.
ElfImage read_elf(const std::string& path);

// The region that holds [addr, addr + size), or nullptr.
const MemoryRegion* region_of(uint32_t addr, uint32_t size);

}  // namespace sam7sim
