// The loader refuses images the board cannot run, and reads the symbols of
// those it can.
#include <sam7sim/board/elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace sam7sim {
namespace {

// A minimal, valid image: ELF header, one program header, 8 bytes of code at
// the start of flash, and a symbol table with one global object and one
// Thumb function.
struct ElfBuilder {
  static constexpr size_t kPh = 52, kCode = 84, kSymtab = 92, kStrtab = 140, kShdr = 160;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kShdr + 3 * 40, 0);

  void put16(size_t off, uint16_t v) {
    bytes[off] = static_cast<uint8_t>(v);
    bytes[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  void put32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  ElfBuilder() {
    std::memcpy(bytes.data(), "\x7F" "ELF\x01\x01\x01", 7);
    put16(16, 2);  // ET_EXEC
    put16(18, 40);  // EM_ARM
    put32(20, 1);
    put32(24, 0x0010'0000);  // entry
    put32(28, kPh);
    put32(32, kShdr);
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put16(48, 3);
    // PT_LOAD: 8 bytes at the start of flash
    put32(kPh + 0, 1);
    put32(kPh + 4, kCode);
    put32(kPh + 8, 0x0010'0000);
    put32(kPh + 12, 0x0010'0000);
    put32(kPh + 16, 8);
    put32(kPh + 20, 8);
    put32(kCode, 0xEAFF'FFFE);  // b .
    // symbols: null, "OSTime" (global object, 4 bytes in SRAM), "task" (Thumb function)
    put32(kSymtab + 16 + 0, 1);
    put32(kSymtab + 16 + 4, 0x0020'0010);
    put32(kSymtab + 16 + 8, 4);
    bytes[kSymtab + 16 + 12] = 0x11;  // GLOBAL OBJECT
    put16(kSymtab + 16 + 14, 1);
    put32(kSymtab + 32 + 0, 8);
    put32(kSymtab + 32 + 4, 0x0010'0005);
    put32(kSymtab + 32 + 8, 2);
    bytes[kSymtab + 32 + 12] = 0x02;  // LOCAL FUNC
    put16(kSymtab + 32 + 14, 1);
    std::memcpy(&bytes[kStrtab], "\0OSTime\0task\0", 13);
    // section 1: SHT_SYMTAB linked to section 2: SHT_STRTAB
    put32(kShdr + 40 + 4, 2);
    put32(kShdr + 40 + 16, kSymtab);
    put32(kShdr + 40 + 20, 48);
    put32(kShdr + 40 + 24, 2);
    put32(kShdr + 80 + 4, 3);
    put32(kShdr + 80 + 16, kStrtab);
    put32(kShdr + 80 + 20, 13);
    put32(kShdr + 40 + 36, 16);  // sh_entsize of the symbol table
  }

  // Moves the program headers to the end of the file and adds a second
  // segment of `size` bytes stored at `paddr`.
  void add_segment(uint32_t paddr, uint32_t size) {
    const size_t ph = bytes.size();
    bytes.insert(bytes.end(), bytes.begin() + kPh, bytes.begin() + kPh + 32);
    bytes.resize(ph + 64, 0);
    put32(ph + 32 + 0, 1);
    put32(ph + 32 + 4, kCode);
    put32(ph + 32 + 8, paddr);
    put32(ph + 32 + 12, paddr);
    put32(ph + 32 + 16, size);
    put32(ph + 32 + 20, size);
    put32(28, static_cast<uint32_t>(ph));
    put16(44, 2);
  }
};

TEST(ElfLoader, ReadsSegmentsAndSymbols) {
  const ElfImage image = parse_elf(ElfBuilder().bytes);
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].load_addr, 0x0010'0000u);
  EXPECT_EQ(image.segments[0].bytes.size(), 8u);

  const Symbol* ostime = image.symbol("OSTime");
  ASSERT_NE(ostime, nullptr);
  EXPECT_EQ(ostime->addr, 0x0020'0010u);
  EXPECT_EQ(ostime->size, 4u);
  EXPECT_FALSE(ostime->function);

  const Symbol* task = image.symbol("task");
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->thumb);
  EXPECT_EQ(task->addr, 0x0010'0004u);  // Thumb bit cleared
  EXPECT_EQ(image.symbol_at(0x0010'0005), task);
  EXPECT_EQ(image.symbol("missing"), nullptr);
}

TEST(ElfLoader, RefusesWhatTheBoardCannotRun) {
  using B = ElfBuilder;
  const struct {
    const char* name;
    std::function<void(B&)> damage;
    const char* message;
  } cases[] = {
      {"truncated header", [](B& b) { b.bytes.resize(40); }, "truncated ELF header"},
      {"wrong magic", [](B& b) { b.bytes[1] = 'X'; }, "wrong magic"},
      {"ELFCLASS64", [](B& b) { b.bytes[4] = 2; }, "not a 32-bit"},
      {"big-endian", [](B& b) { b.bytes[5] = 2; }, "not a little-endian"},
      {"x86 machine", [](B& b) { b.put16(18, 3); }, "not an ARM"},
      {"ET_REL", [](B& b) { b.put16(16, 1); }, "not an executable"},
      {"segment outside memory", [](B& b) { b.put32(B::kPh + 12, 0x0030'0000); }, "not inside the flash"},
      {"segment too large for flash",
       [](B& b) {
         b.put32(B::kPh + 8, 0x0010'FFFC);
         b.put32(B::kPh + 12, 0x0010'FFFC);
       },
       "not inside the flash"},
      {"segment too large for SRAM",
       [](B& b) {
         b.put32(B::kPh + 8, 0x0020'0000);
         b.put32(B::kPh + 20, 0x4001);
       },
       "not inside the flash"},
      {"program headers past the end", [](B& b) { b.put32(28, 0x1000); }, "program headers lie past the end"},
      {"segment bytes past the end", [](B& b) { b.put32(B::kPh + 4, 0x1000); }, "past the end of the file"},
      {"section headers past the end", [](B& b) { b.bytes.resize(B::kShdr + 50); }, "section headers lie past"},
      {"no loadable contents", [](B& b) { b.put32(B::kPh, 4); }, "nothing to put in the flash"},
      {"EI_VERSION 0", [](B& b) { b.bytes[6] = 0; }, "unknown ELF version"},
      {"e_version 0", [](B& b) { b.put32(20, 0); }, "unknown ELF version"},
      {"segment past 4 GiB",
       [](B& b) {
         b.put32(B::kPh + 8, 0xFFFF'FFFC);
         b.put32(B::kPh + 12, 0xFFFF'FFFC);
       },
       "0xFFFFFFFC onwards, past the end of the address space"},
      {"overlapping segments", [](B& b) { b.add_segment(0x0010'0004, 8); }, "segments 0 (0x00100000–0x00100007) and 1"},
      {"overlap through address 0", [](B& b) { b.add_segment(0x0000'0000, 4); }, "overlap in memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElfBuilder b;
    c.damage(b);
    try {
      parse_elf(b.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A broken symbol table does not stop the image from running: it is left out
// with a warning, and no name is read from outside its string table.
TEST(ElfLoader, IgnoresBrokenSymbolTablesWithAWarning) {
  using B = ElfBuilder;
  const struct {
    const char* name;
    std::function<void(B&)> damage;
    const char* warning;
  } cases[] = {
      {"sh_entsize 12", [](B& b) { b.put32(B::kShdr + 40 + 36, 12); }, "16 bytes each"},
      {"size not whole entries", [](B& b) { b.put32(B::kShdr + 40 + 20, 40); }, "16 bytes each"},
      {"name past the string table", [](B& b) { b.put32(B::kSymtab + 32, 13); }, "outside its string table"},
      {"string table without terminator", [](B& b) { b.put32(B::kShdr + 80 + 20, 12); }, "terminator"},
      {"link to a non-string table", [](B& b) { b.put32(B::kShdr + 40 + 24, 1); }, "not a string table"},
      {"symbols past the end", [](B& b) { b.put32(B::kShdr + 40 + 16, 0x10000); }, "past the end"},
      {"e_shstrndx out of range", [](B& b) { b.put16(50, 3); }, "e_shstrndx 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElfBuilder b;
    c.damage(b);
    const ElfImage image = parse_elf(b.bytes);
    EXPECT_TRUE(image.symbols.empty());
    ASSERT_EQ(image.warnings.size(), 1u);
    EXPECT_NE(image.warnings[0].find(c.warning), std::string::npos) << image.warnings[0];
    EXPECT_EQ(image.segments.size(), 1u) << "the image itself still loads";
  }
  EXPECT_TRUE(parse_elf(ElfBuilder().bytes).warnings.empty());
}

TEST(ElfLoader, AcceptsSegmentsEndingExactlyAtTheEndOfMemory) {
  ElfBuilder b;
  b.put32(ElfBuilder::kPh + 8, 0x0010'FFF8);
  b.put32(ElfBuilder::kPh + 12, 0x0010'FFF8);
  EXPECT_NO_THROW(parse_elf(b.bytes));
}

}  // namespace
}  // namespace sam7sim
