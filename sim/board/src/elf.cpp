/*
 * Loads a 32-bit ARM ELF executable for the board and answers questions about its memory map and
 * symbols. read_elf() limits the size and reads the file, then parse_elf() checks the header,
 * copies the loadable segments and collects the symbols. The header check has to come first,
 * because the later steps read header fields without testing the length again. Errors in the
 * header or segments throw ElfError, to which read_elf() adds the path, while a single damaged
 * symbol table costs only a warning. region_of() decides what counts as board memory when segments
 * are checked.
 */
#include <sam7sim/board/elf.h>

#include <sam7sim/chip/text.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace sam7sim {
namespace {

// ELF constants used here (System V ABI, ARM supplement).
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfData2Lsb = 1;
constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kSttSection = 3;
constexpr uint8_t kSttFile = 4;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;
constexpr uint16_t kShnUndef = 0;
constexpr uint16_t kShnAbs = 0xFFF1;
constexpr size_t kEhdrSize = 52;
constexpr size_t kPhdrSize = 32;
constexpr size_t kShdrSize = 40;
constexpr size_t kSymSize = 16;

// The last column is where the bytes really live. The third row is a second view of the flash, so
// 0x00000040 is stored at 0x00100040.
constexpr std::array<MemoryRegion, 3> kBoardMemory{{
    {"flash", 0x0010'0000, 64 * 1024, 0x0010'0000},
    {"SRAM", 0x0020'0000, 16 * 1024, 0x0020'0000},
    {"flash (at address 0)", 0x0000'0000, 64 * 1024, 0x0010'0000},
}};

// Little-endian reads with bounds checks against the whole file.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> file) : file_(file) {}

  // The offset is tested first so that the subtraction cannot wrap. In a 100-byte file, offset 96
  // with length 8 fails because only 4 bytes remain.
  bool has(uint64_t off, uint64_t len) const { return off <= file_.size() && len <= file_.size() - off; }
  // The reads below do no checking of their own; callers must have passed the range through has()
  // first.
  uint8_t u8(uint64_t off) const { return file_[off]; }
  uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(file_[off] | file_[off + 1] << 8); }
  uint32_t u32(uint64_t off) const {
    // Each byte is widened to unsigned before the shift, since a promoted byte of 0x80 or more
    // shifted by 24 would run into the sign bit of int.
    return static_cast<uint32_t>(file_[off]) | static_cast<uint32_t>(file_[off + 1]) << 8 |
           static_cast<uint32_t>(file_[off + 2]) << 16 | static_cast<uint32_t>(file_[off + 3]) << 24;
  }
  std::span<const uint8_t> bytes(uint64_t off, uint64_t len) const { return file_.subspan(off, len); }
  size_t size() const { return file_.size(); }

 private:
  std::span<const uint8_t> file_;
};

void check_header(const Reader& r) {
  // The magic number is tested before the header length, so a short text file is reported as not
  // ELF instead of truncated.
  if (!r.has(0, 4) || std::memcmp(r.bytes(0, 4).data(), "\x7F" "ELF", 4) != 0)
    throw ElfError("not an ELF file (wrong magic number)");
  if (!r.has(0, kEhdrSize)) throw ElfError("truncated ELF header");
  // Class and byte order come before the wider fields, because u16(), u32() and the fixed offsets
  // hold only for a little-endian 32-bit file.
  if (r.u8(4) != kElfClass32) throw ElfError("not a 32-bit ELF file (the board has an ARM7TDMI)");
  if (r.u8(5) != kElfData2Lsb) throw ElfError("not a little-endian ELF file (the board is little-endian)");
  if (r.u16(18) != kEmArm) throw ElfError("not an ARM ELF file (e_machine " + std::to_string(r.u16(18)) + ", ARM is 40)");
  if (r.u8(6) != 1 || r.u32(20) != 1)
    throw ElfError("unknown ELF version (EI_VERSION " + std::to_string(r.u8(6)) + ", e_version " +
                   std::to_string(r.u32(20)) + "; only version 1 exists)");
  if (r.u16(16) != kEtExec)
    throw ElfError("not an executable (e_type " + std::to_string(r.u16(16)) +
                   "; an object file or shared library cannot be flashed, link it first)");
}

// "0x00100000–0x001000FF", or the start and what is wrong with the end when
// the range runs past the 32-bit address space.
std::string range_text(uint32_t addr, uint32_t size) {
  // The sum is done in 64 bits: 0xFFFFFFF0 with size 0x20 ends at 0x10000000F, which 32 bits would
  // fold to 0x0000000F. size must be at least 1, or the last address falls before the first.
  const uint64_t last = static_cast<uint64_t>(addr) + size - 1;
  if (last > UINT32_MAX) return hex32(addr) + " onwards, past the end of the address space";
  return hex32(addr) + "–" + hex32(last);
}

void check_fits(const char* what, uint32_t addr, uint32_t size, size_t index) {
  // An empty range occupies no memory, so its address does not matter. That is the case for the
  // stored part of a segment that only reserves RAM.
  if (size == 0) return;
  if (region_of(addr, size) == nullptr)
    throw ElfError("segment " + std::to_string(index) + ": " + what + " " + range_text(addr, size) + " (" +
                   std::to_string(size) +
                   " bytes) is not inside the flash (0x00100000, 64 KB) or the SRAM (0x00200000, 16 KB)");
}

// Two segments whose bytes land on the same memory: the later would silently
// overwrite the earlier. Address 0 shows the flash, so it is compared there.
void check_overlaps(const std::vector<Segment>& segments, const std::vector<size_t>& index) {
  auto stored = [](const Segment& s) {
    // region_of() cannot return null here: check_fits() has accepted each non-empty load range,
    // and empty segments are skipped before stored() is called.
    const MemoryRegion* r = region_of(s.load_addr, static_cast<uint32_t>(s.bytes.size()));
    return r->store_base + (s.load_addr - r->base);
  };
  for (size_t a = 0; a < segments.size(); ++a) {
    for (size_t b = a + 1; b < segments.size(); ++b) {
      const Segment& x = segments[a];
      const Segment& y = segments[b];
      if (x.bytes.empty() || y.bytes.empty()) continue;
      const uint64_t x0 = stored(x), x1 = x0 + x.bytes.size();
      const uint64_t y0 = stored(y), y1 = y0 + y.bytes.size();
      // Both ranges are half-open, so segments that merely touch, such as one ending and the next
      // starting at 0x00100400, do not overlap.
      if (x0 < y1 && y0 < x1)
        throw ElfError("segments " + std::to_string(index[a]) + " (" +
                       range_text(x.load_addr, static_cast<uint32_t>(x.bytes.size())) + ") and " +
                       std::to_string(index[b]) + " (" +
                       range_text(y.load_addr, static_cast<uint32_t>(y.bytes.size())) +
                       ") overlap in memory");
    }
  }
}

std::vector<Segment> read_segments(const Reader& r) {
  const uint32_t phoff = r.u32(28);
  const uint16_t phentsize = r.u16(42);
  const uint16_t phnum = r.u16(44);
  if (phnum == 0) throw ElfError("no program headers: nothing to load");
  if (phentsize < kPhdrSize) throw ElfError("program header entries are too small (" + std::to_string(phentsize) + " bytes)");
  if (!r.has(phoff, static_cast<uint64_t>(phentsize) * phnum))
    throw ElfError("program headers lie past the end of the file (truncated file?)");

  std::vector<Segment> segments;
  std::vector<size_t> index;  // program header of each segment, for messages
  for (size_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + static_cast<uint64_t>(i) * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    const uint32_t offset = r.u32(ph + 4);
    const uint32_t vaddr = r.u32(ph + 8);
    const uint32_t paddr = r.u32(ph + 12);
    const uint32_t filesz = r.u32(ph + 16);
    const uint32_t memsz = r.u32(ph + 20);
    if (filesz > memsz) throw ElfError("segment " + std::to_string(i) + ": file size larger than memory size");
    if (!r.has(offset, filesz))
      throw ElfError("segment " + std::to_string(i) + ": its bytes lie past the end of the file (truncated file?)");
    if (memsz == 0) continue;
    // The run address must have room for the full memory size, the load address only for the bytes
    // from the file. Initialised data may run at 0x00200000 with 0x300 bytes while its 0x100
    // stored bytes sit in flash at 0x00102000.
    check_fits("placed at", vaddr, memsz, i);
    check_fits("stored at", paddr, filesz, i);
    auto data = r.bytes(offset, filesz);
    segments.push_back({paddr, vaddr, memsz, {data.begin(), data.end()}});
    index.push_back(i);
  }
  check_overlaps(segments, index);
  if (std::none_of(segments.begin(), segments.end(), [](const Segment& s) { return !s.bytes.empty(); }))
    throw ElfError("no loadable segment with contents: nothing to put in the flash");
  return segments;
}

constexpr uint32_t kShtStrtab = 3;

// The symbol tables of the image. A table that is broken (bad entry size,
// names outside or without an end in their string table, ...) is left out
// with a warning: the image still runs, its fault reports name less.
std::vector<Symbol> read_symbols(const Reader& r, std::vector<std::string>& warnings) {
  const uint32_t shoff = r.u32(32);
  const uint16_t shentsize = r.u16(46);
  const uint16_t shnum = r.u16(48);
  const uint16_t shstrndx = r.u16(50);
  std::vector<Symbol> symbols;
  if (shoff == 0 || shnum == 0) return symbols;  // stripped: no symbols
  if (shentsize < kShdrSize) throw ElfError("section header entries are too small");
  if (!r.has(shoff, static_cast<uint64_t>(shentsize) * shnum))
    throw ElfError("section headers lie past the end of the file (truncated file?)");
  // parse_elf() repeats this comparison and then leaves image.file unset, so symbols and debugging
  // information are dropped together.
  if (shstrndx >= shnum) {
    warnings.push_back("the section name table index e_shstrndx " + std::to_string(shstrndx) +
                       " is not a section (there are " + std::to_string(shnum) +
                       "): symbols and debugging information ignored");
    return symbols;
  }

  auto section = [&](size_t i) { return shoff + static_cast<uint64_t>(i) * shentsize; };
  for (size_t i = 0; i < shnum; ++i) {
    const uint64_t sh = section(i);
    if (r.u32(sh + 4) != kShtSymtab) continue;
    const uint32_t off = r.u32(sh + 16);
    const uint32_t size = r.u32(sh + 20);
    const uint32_t link = r.u32(sh + 24);
    const uint32_t entsize = r.u32(sh + 36);
    auto broken = [&](const std::string& why) {
      warnings.push_back("symbol table (section " + std::to_string(i) + ") ignored: " + why);
    };
    if (!r.has(off, size)) {
      broken("it lies past the end of the file");
      continue;
    }
    if (entsize != kSymSize || size % kSymSize != 0) {
      broken("entries of " + std::to_string(entsize) + " bytes in " + std::to_string(size) +
             " bytes; ELF32 symbols are 16 bytes each");
      continue;
    }
    // The index is tested first, because section(link) may be read only when link names an
    // existing header.
    if (link >= shnum || r.u32(section(link) + 4) != kShtStrtab) {
      broken("its string table (section " + std::to_string(link) + ") is not a string table");
      continue;
    }
    const uint32_t stroff = r.u32(section(link) + 16);
    const uint32_t strsize = r.u32(section(link) + 20);
    if (!r.has(stroff, strsize)) {
      broken("its names lie past the end of the file");
      continue;
    }
    // A zero as the very last byte guarantees that a name starting anywhere inside the table also
    // ends inside it, so the string_view built below cannot run past the table. The size test
    // comes first, as an empty table has no last byte.
    if (strsize == 0 || r.u8(stroff + strsize - 1) != 0) {
      broken("its string table does not end with a terminator");
      continue;
    }
    const auto* names = reinterpret_cast<const char*>(r.bytes(stroff, strsize).data());

    // Symbols gather here first, so that one bad name drops the whole table while those from
    // earlier tables stay.
    std::vector<Symbol> table;
    bool bad_name = false;
    for (uint64_t s = off; s + kSymSize <= static_cast<uint64_t>(off) + size; s += kSymSize) {
      const uint32_t name = r.u32(s);
      const uint32_t value = r.u32(s + 4);
      const uint8_t info = r.u8(s + 12);
      const uint8_t type = info & 0xF;
      const uint8_t bind = info >> 4;
      const uint16_t shndx = r.u16(s + 14);
      if (name >= strsize) {
        bad_name = true;
        break;
      }
      if (type == kSttSection || type == kSttFile || shndx == kShnUndef) continue;
      if (name == 0) continue;
      const std::string_view text(names + name);  // the table ends with a terminator
      if (text.empty() || text[0] == '$') continue;  // $a, $t, $d: code/data mapping markers
      Symbol sym;
      sym.name = std::string(text);
      sym.function = type == kSttFunc;
      // Bit 0 of a function's value marks Thumb code and is not part of the address: 0x00100035
      // becomes a Thumb function at 0x00100034. Data may lie at odd addresses and keeps its value.
      sym.thumb = sym.function && (value & 1) != 0;
      sym.addr = sym.thumb ? value & ~1u : value;
      sym.size = r.u32(s + 8);
      sym.global = bind == kStbGlobal || bind == kStbWeak;
      sym.absolute = shndx == kShnAbs;
      // Type 0 is a symbol without a type, as plain assembly labels are; symbol_at() falls back on
      // these when their size is 0.
      if (type == kSttFunc || type == kSttObject || type == 0) table.push_back(std::move(sym));
    }
    if (bad_name) {
      broken("a symbol's name lies outside its string table");
      continue;
    }
    symbols.insert(symbols.end(), std::make_move_iterator(table.begin()), std::make_move_iterator(table.end()));
  }
  return symbols;
}

}  // namespace

std::span<const MemoryRegion> board_memory() { return kBoardMemory; }

const MemoryRegion* region_of(uint32_t addr, uint32_t size) {
  for (const MemoryRegion& m : kBoardMemory) {
    // size <= m.size keeps m.size - size from wrapping. At 0x00203FFC in the SRAM, 4 bytes fit
    // (0x3FFC <= 0x3FFC) but 8 do not (0x3FFC > 0x3FF8). A range that runs from one region into
    // another matches neither.
    if (addr >= m.base && size <= m.size && addr - m.base <= m.size - size) return &m;
  }
  return nullptr;
}

const Symbol* ElfImage::symbol(std::string_view name) const {
  const Symbol* found = nullptr;
  // The first global or weak symbol wins at once; the first local one is only a fallback, as
  // static names may repeat across source files.
  for (const Symbol& s : symbols) {
    if (s.name != name) continue;
    if (s.global) return &s;
    if (found == nullptr) found = &s;
  }
  return found;
}

const Symbol* ElfImage::symbol_at(uint32_t addr) const {
  // A sized symbol that contains addr wins; else the nearest label (size 0,
  // as assembly labels are) not far below it.
  constexpr uint32_t kLabelReach = 4096;
  const Symbol* sized = nullptr;
  const Symbol* label = nullptr;
  for (const Symbol& s : symbols) {
    if (s.absolute || addr < s.addr) continue;
    if (s.size != 0) {
      // Where sized symbols nest or overlap, the one starting highest is taken, being the closest
      // to addr.
      if (addr - s.addr < s.size && (sized == nullptr || s.addr > sized->addr)) sized = &s;
    } else if (addr - s.addr < kLabelReach && (label == nullptr || s.addr > label->addr)) {
      label = &s;
    }
  }
  return sized != nullptr ? sized : label;
}

ElfImage parse_elf(std::span<const uint8_t> file) {
  const Reader r(file);
  check_header(r);
  ElfImage image;
  image.entry = r.u32(24);
  image.segments = read_segments(r);
  image.symbols = read_symbols(r, image.warnings);
  // Section headers the loader found broken are not handed to the readers of
  // the debugging information either.
  if (r.u16(50) < r.u16(48) || r.u16(48) == 0)
    image.file = std::make_shared<const std::vector<uint8_t>>(file.begin(), file.end());
  return image;
}

ElfImage read_elf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ElfError(path + ": cannot open: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ElfError(path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open: " + std::strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxImageFileSize) {
    // What is wrong with its header says more than its size, if anything is.
    uint8_t header[kEhdrSize] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    try {
      check_header(Reader({header, static_cast<size_t>(in.gcount())}));
    } catch (const ElfError& e) {
      throw ElfError(path + ": " + e.what());
    }
    throw ElfError(path + ": " + std::to_string(st.st_size) + " bytes is larger than any image for this board (at most " +
                   std::to_string(kMaxImageFileSize >> 20) + " MiB)");
  }
  // At most one byte more than stat() gave: nothing is read without bound.
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size) + 1);
  // Asking for one byte more than the file should hold normally hits the end and sets failbit, so
  // only bad() counts as an error. gcount() then gives the true length: 1000 for a 1000-byte file
  // read into 1001.
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (in.bad()) throw ElfError(path + ": read error");
  data.resize(static_cast<size_t>(in.gcount()));
  // Tested again because the file may have grown since stat(): one exactly at the limit can now
  // deliver one byte more.
  if (data.size() > kMaxImageFileSize) throw ElfError(path + ": larger than any image for this board");
  try {
    return parse_elf(data);
  } catch (const ElfError& e) {
    throw ElfError(path + ": " + e.what());
  }
}

}  // namespace sam7sim
