#include <sam7sim/board/elf.h>

#include <sam7sim/chip/text.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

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

constexpr std::array<MemoryRegion, 3> kBoardMemory{{
    {"flash", 0x0010'0000, 64 * 1024, 0x0010'0000},
    {"SRAM", 0x0020'0000, 16 * 1024, 0x0020'0000},
    {"flash (at address 0)", 0x0000'0000, 64 * 1024, 0x0010'0000},
}};

// Little-endian reads with bounds checks against the whole file.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> file) : file_(file) {}

  bool has(uint64_t off, uint64_t len) const { return off <= file_.size() && len <= file_.size() - off; }
  uint8_t u8(uint64_t off) const { return file_[off]; }
  uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(file_[off] | file_[off + 1] << 8); }
  uint32_t u32(uint64_t off) const {
    return static_cast<uint32_t>(file_[off]) | static_cast<uint32_t>(file_[off + 1]) << 8 |
           static_cast<uint32_t>(file_[off + 2]) << 16 | static_cast<uint32_t>(file_[off + 3]) << 24;
  }
  std::span<const uint8_t> bytes(uint64_t off, uint64_t len) const { return file_.subspan(off, len); }
  size_t size() const { return file_.size(); }

 private:
  std::span<const uint8_t> file_;
};

void check_header(const Reader& r) {
  if (!r.has(0, 4) || std::memcmp(r.bytes(0, 4).data(), "\x7F" "ELF", 4) != 0)
    throw ElfError("not an ELF file (wrong magic number)");
  if (!r.has(0, kEhdrSize)) throw ElfError("truncated ELF header");
  if (r.u8(4) != kElfClass32) throw ElfError("not a 32-bit ELF file (the board has an ARM7TDMI)");
  if (r.u8(5) != kElfData2Lsb) throw ElfError("not a little-endian ELF file (the board is little-endian)");
  if (r.u16(18) != kEmArm) throw ElfError("not an ARM ELF file (e_machine " + std::to_string(r.u16(18)) + ", ARM is 40)");
  if (r.u16(16) != kEtExec)
    throw ElfError("not an executable (e_type " + std::to_string(r.u16(16)) +
                   "; an object file or shared library cannot be flashed, link it first)");
}

void check_fits(const char* what, uint32_t addr, uint32_t size, size_t index) {
  if (size == 0) return;
  if (region_of(addr, size) == nullptr)
    throw ElfError("segment " + std::to_string(index) + ": " + what + " " + hex32(addr) + "–" +
                   hex32(static_cast<uint64_t>(addr) + size - 1) + " (" + std::to_string(size) +
                   " bytes) is not inside the flash (0x00100000, 64 KB) or the SRAM (0x00200000, 16 KB)");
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
    check_fits("placed at", vaddr, memsz, i);
    check_fits("stored at", paddr, filesz, i);
    auto data = r.bytes(offset, filesz);
    segments.push_back({paddr, vaddr, memsz, {data.begin(), data.end()}});
  }
  if (std::none_of(segments.begin(), segments.end(), [](const Segment& s) { return !s.bytes.empty(); }))
    throw ElfError("no loadable segment with contents: nothing to put in the flash");
  return segments;
}

std::vector<Symbol> read_symbols(const Reader& r) {
  const uint32_t shoff = r.u32(32);
  const uint16_t shentsize = r.u16(46);
  const uint16_t shnum = r.u16(48);
  std::vector<Symbol> symbols;
  if (shoff == 0 || shnum == 0) return symbols;  // stripped: no symbols
  if (shentsize < kShdrSize) throw ElfError("section header entries are too small");
  if (!r.has(shoff, static_cast<uint64_t>(shentsize) * shnum))
    throw ElfError("section headers lie past the end of the file (truncated file?)");

  auto section = [&](size_t i) { return shoff + static_cast<uint64_t>(i) * shentsize; };
  for (size_t i = 0; i < shnum; ++i) {
    const uint64_t sh = section(i);
    if (r.u32(sh + 4) != kShtSymtab) continue;
    const uint32_t off = r.u32(sh + 16);
    const uint32_t size = r.u32(sh + 20);
    const uint32_t link = r.u32(sh + 24);
    if (!r.has(off, size) || link >= shnum) throw ElfError("symbol table lies past the end of the file");
    const uint32_t stroff = r.u32(section(link) + 16);
    const uint32_t strsize = r.u32(section(link) + 20);
    if (!r.has(stroff, strsize)) throw ElfError("symbol names lie past the end of the file");

    for (uint64_t s = off; s + kSymSize <= static_cast<uint64_t>(off) + size; s += kSymSize) {
      const uint32_t name = r.u32(s);
      const uint32_t value = r.u32(s + 4);
      const uint8_t info = r.u8(s + 12);
      const uint8_t type = info & 0xF;
      const uint8_t bind = info >> 4;
      const uint16_t shndx = r.u16(s + 14);
      if (type == kSttSection || type == kSttFile || shndx == kShnUndef) continue;
      if (name == 0 || name >= strsize) continue;
      const auto* begin = reinterpret_cast<const char*>(r.bytes(stroff, strsize).data());
      const std::string_view text(begin + name, strnlen(begin + name, strsize - name));
      if (text.empty() || text[0] == '$') continue;  // $a, $t, $d: code/data mapping markers
      Symbol sym;
      sym.name = std::string(text);
      sym.function = type == kSttFunc;
      sym.thumb = sym.function && (value & 1) != 0;
      sym.addr = sym.thumb ? value & ~1u : value;
      sym.size = r.u32(s + 8);
      sym.global = bind == kStbGlobal || bind == kStbWeak;
      sym.absolute = shndx == kShnAbs;
      if (type == kSttFunc || type == kSttObject || type == 0) symbols.push_back(std::move(sym));
    }
  }
  return symbols;
}

}  // namespace

std::span<const MemoryRegion> board_memory() { return kBoardMemory; }

const MemoryRegion* region_of(uint32_t addr, uint32_t size) {
  for (const MemoryRegion& m : kBoardMemory) {
    if (addr >= m.base && size <= m.size && addr - m.base <= m.size - size) return &m;
  }
  return nullptr;
}

const Symbol* ElfImage::symbol(std::string_view name) const {
  const Symbol* found = nullptr;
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
  image.symbols = read_symbols(r);
  image.file = std::make_shared<const std::vector<uint8_t>>(file.begin(), file.end());
  return image;
}

ElfImage read_elf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ElfError(path + ": read error");
  try {
    return parse_elf(data);
  } catch (const ElfError& e) {
    throw ElfError(path + ": " + e.what());
  }
}

}  // namespace sam7sim
