// The bus: memory map and mirrors, the boot area and remap, the flash latch,
// wait states, the memory controller's aborts and the peripheral space.
#include <gtest/gtest.h>

#include <vector>

#include <sam7sim/cpu/bus.h>

namespace sam7sim {
namespace {

// Exercises a Bus directly, with no core attached. The tests plant memory with poke, make program
// accesses with load and store, then check the value, the cycles added to the caller's counter and
// the state left in the abort registers, the latch or the memory. Most table-driven tests run
// their rows on one shared bus, so a row has to set or clear whatever an earlier row may have
// left. The helper here builds a complete expected status word, cause, size, type and master bit,
// so comparing with it also fails on a stray extra bit.
constexpr uint32_t abort_status(uint32_t cause, AccessSize size, AccessType type) {
  return cause | (static_cast<uint32_t>(size) << kAsrAbtszShift) |
         (static_cast<uint32_t>(type) << kAsrAbttypShift) | kAsrMst0;
}

TEST(BusTest, MemoryWindowsRepeatTheirMemory) {
  Bus bus;
  ASSERT_TRUE(bus.poke(kFlashBase + 8, 4, 0x1111'1111));
  ASSERT_TRUE(bus.poke(kSramBase + 8, 4, 0x2222'2222));
  struct Case {
    uint32_t addr;
    bool remapped;
    uint32_t value;
  };
  const Case cases[] = {
      {kFlashBase + 8, false, 0x1111'1111},
      {kFlashBase + kFlashSize + 8, false, 0x1111'1111},  // flash mirror
      {0x001F'0008, false, 0x1111'1111},                  // last flash mirror
      {kSramBase + kSramSize + 8, false, 0x2222'2222},    // SRAM mirror
      {0x002F'C008, false, 0x2222'2222},
      {0x0000'0008, false, 0x1111'1111},  // boot area: flash after reset
      {0x0000'0008, true, 0x2222'2222},   // SRAM after a remap
      {kFlashBase + 8, true, 0x1111'1111},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.addr << (k.remapped ? " remapped" : ""));
    // Set on every row, false included: the remap persists on the shared bus, and address 8 must
    // read 0x1111'1111 or 0x2222'2222 by this flag alone.
    bus.set_remapped(k.remapped);
    uint32_t value = 0, cycles = 0;
    EXPECT_TRUE(bus.peek(k.addr, 4, value));
    EXPECT_EQ(value, k.value);
    EXPECT_TRUE(bus.load<4>(k.addr, value, cycles));
    EXPECT_EQ(value, k.value);
  }
  // The last row leaves the remap on, so two toggles end with it on again, and reset() then has
  // something to clear.
  bus.toggle_remap();
  bus.toggle_remap();
  EXPECT_TRUE(bus.remapped());
  bus.reset();
  EXPECT_FALSE(bus.remapped());
}

TEST(BusTest, UndefinedAddressesAbortAndRecordTheCause) {
  Bus bus;
  struct Case {
    uint32_t addr;
    bool write;
    unsigned size;
  };
  const Case cases[] = {
      {0x0030'0000, false, 4}, {0x0FFF'FFFC, true, 4}, {0x1000'0000, false, 1},
      {0xEFFF'FFFE, true, 2},  {0xFFFF'F000, false, 4},  // peripheral space with no peripherals
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.addr);
    // Without this, the second row would also carry kAsrSvmst0 from the abort before it, and the
    // exact comparison below would fail.
    bus.clear_abort_status();
    // The odd starting value shows that an aborted load leaves its destination alone.
    uint32_t value = 0x5A5A, cycles = 0;
    bool ok;
    if (k.write) {
      // Rows may only write 4 or 2 bytes and read 4 or 1: a 1-byte write would run as a halfword
      // store here while the expected size below said byte.
      ok = k.size == 4 ? bus.store<4>(k.addr, 1, cycles) : bus.store<2>(k.addr, 1, cycles);
    } else {
      ok = k.size == 4 ? bus.load<4>(k.addr, value, cycles) : bus.load<1>(k.addr, value, cycles);
    }
    EXPECT_FALSE(ok);
    // An aborted access still costs one cycle.
    EXPECT_EQ(cycles, 1u);
    EXPECT_EQ(value, 0x5A5Au);
    const AccessSize size = k.size == 4 ? AccessSize::kWord : k.size == 2 ? AccessSize::kHalfword : AccessSize::kByte;
    EXPECT_EQ(bus.abort_status(),
              abort_status(kAsrUndadd, size, k.write ? AccessType::kDataWrite : AccessType::kDataRead));
    EXPECT_EQ(bus.abort_address(), k.addr);
    uint32_t peeked;
    // Aligned first, so that the refusal comes from the address and not from its low bits:
    // 0xEFFF'FFFE is peeked as 0xEFFF'FFFC.
    EXPECT_FALSE(bus.peek(k.addr & ~3u, 4, peeked));
  }
}

TEST(BusTest, SecondAbortMarksTheEarlierOneSaved) {
  Bus bus;
  uint32_t v, cycles = 0;
  EXPECT_FALSE(bus.load<4>(0x1000'0000, v, cycles));
  // The status is deliberately not cleared between the aborts. The address and the access fields
  // follow the latest one, and kAsrSvmst0 is all that tells of the first.
  EXPECT_FALSE(bus.load<4>(0x2000'0000, v, cycles));
  EXPECT_EQ(bus.abort_status(), abort_status(kAsrUndadd, AccessSize::kWord, AccessType::kDataRead) | kAsrSvmst0);
  EXPECT_EQ(bus.abort_address(), 0x2000'0000u);
  // Records an abort without any access being made. The exact match shows that size and type are
  // replaced, not ORed into those of the earlier word read.
  bus.fetch_abort(0x3000'0000, AccessSize::kHalfword);
  EXPECT_EQ(bus.abort_status(),
            abort_status(kAsrUndadd, AccessSize::kHalfword, AccessType::kCodeFetch) | kAsrSvmst0);
}

TEST(BusTest, MisalignmentDetectorAbortsUnalignedWordsAndHalfwords) {
  Bus chip;  // detector on, as on the chip
  Bus bare(BusOptions{false});
  for (Bus* bus : {&chip, &bare}) ASSERT_TRUE(bus->poke(kSramBase, 4, 0x4433'2211));
  struct Case {
    uint32_t addr;
    unsigned size;
    bool aborts;
    uint32_t bare_value;  // detector off: the aligned word or halfword
  };
  // Memory is little-endian: the bytes from kSramBase up are 11, 22, 33, 44, so the halfword at +2
  // is 0x4433 and the byte at +3 is 0x44. With the detector off, a halfword at +1 drops to +0 and
  // gives 0x2211.
  const Case cases[] = {
      {kSramBase + 1, 4, true, 0x4433'2211}, {kSramBase + 2, 4, true, 0x4433'2211},
      {kSramBase + 1, 2, true, 0x2211},      {kSramBase + 2, 2, false, 0x4433},
      {kSramBase + 3, 1, false, 0x44},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "addr " << std::hex << k.addr << " size " << k.size);
    chip.clear_abort_status();
    uint32_t v = 0, cycles = 0;
    const bool ok = k.size == 4 ? chip.load<4>(k.addr, v, cycles)
                    : k.size == 2 ? chip.load<2>(k.addr, v, cycles)
                                  : chip.load<1>(k.addr, v, cycles);
    EXPECT_EQ(ok, !k.aborts);
    if (k.aborts) {
      const AccessSize size = k.size == 4 ? AccessSize::kWord : AccessSize::kHalfword;
      EXPECT_EQ(chip.abort_status(), abort_status(kAsrMisadd, size, AccessType::kDataRead));
      EXPECT_EQ(chip.abort_address(), k.addr);
      // Stores 0 so that a write slipping through would show in the final peek. The load's abort
      // is still recorded at this point, so only the type field is compared next.
      EXPECT_FALSE(k.size == 4 ? chip.store<4>(k.addr, 0, cycles) : chip.store<2>(k.addr, 0, cycles));
      EXPECT_EQ(chip.abort_status() & (3u << kAsrAbttypShift),
                static_cast<uint32_t>(AccessType::kDataWrite) << kAsrAbttypShift);
    }
    // Cleared because a chip load that succeeded has already put the expected value in v, which
    // would hide a bare load that wrote nothing.
    v = 0;
    EXPECT_TRUE(k.size == 4 ? bare.load<4>(k.addr, v, cycles)
                : k.size == 2 ? bare.load<2>(k.addr, v, cycles)
                              : bare.load<1>(k.addr, v, cycles));
    EXPECT_EQ(v, k.bare_value);
  }
  uint32_t v = 0;
  EXPECT_TRUE(chip.peek(kSramBase, 4, v));
  EXPECT_EQ(v, 0x4433'2211u);  // the aborted stores wrote nothing
}

TEST(BusTest, FlashStoresFillTheLatchOnly) {
  Bus bus;
  ASSERT_TRUE(bus.poke(kFlashBase + 4, 4, 0xAAAA'AAAA));
  uint32_t cycles = 0;
  EXPECT_TRUE(bus.store<4>(kFlashBase + 4, 0x1234'5678, cycles));
  // Only the offset within 32 words selects the latch entry: 0x807C / 4 is 8223, and 8223 mod 32
  // is 31.
  EXPECT_TRUE(bus.store<4>(kFlashBase + 0x8000 + 0x7C, 0x0BAD'F00D, cycles));  // wraps to word 31
  EXPECT_TRUE(bus.store<4>(0x0000'0008, 0x0000'0008, cycles));                 // boot area shows flash
  EXPECT_TRUE(bus.store<1>(kFlashBase + 12, 0x77, cycles));                    // dropped
  EXPECT_EQ(bus.latch()[1], 0x1234'5678u);
  EXPECT_EQ(bus.latch()[31], 0x0BAD'F00Du);
  EXPECT_EQ(bus.latch()[2], 0x0000'0008u);
  EXPECT_EQ(bus.latch()[3], 0xFFFF'FFFFu);
  // Four stores were accepted but three counted: the byte store reports success without touching
  // the latch or the count.
  EXPECT_EQ(bus.latch_writes(), 3u);
  uint32_t v = 0;
  EXPECT_TRUE(bus.load<4>(kFlashBase + 4, v, cycles));
  EXPECT_EQ(v, 0xAAAA'AAAAu);  // the array is untouched

  bus.set_remapped(true);
  EXPECT_TRUE(bus.store<4>(0x0000'0010, 0xCAFE, cycles));  // now SRAM
  EXPECT_TRUE(bus.peek(kSramBase + 0x10, 4, v));
  EXPECT_EQ(v, 0xCAFEu);
  EXPECT_EQ(bus.latch_writes(), 3u);
}

TEST(BusTest, WaitStatesSetTheCostOfEachAccess) {
  Bus bus;
  struct Case {
    unsigned fws;
    uint32_t flash_read, latch_write;
  };
  // A read costs fws + 1 cycles and a latch write fws + 2, both capped at 4: with fws 2 that is 3
  // and 4, and with fws 7 both are 4.
  const Case cases[] = {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 4}, {7, 4, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fws);
    bus.set_flash_wait_states(k.fws);
    uint32_t v, read = 0, write = 0, sram = 0;
    bus.load<4>(kFlashBase, v, read);
    bus.store<4>(kFlashBase, 0, write);
    // Both SRAM accesses add to the same counter, so the 2 expected below is one cycle each,
    // whatever the wait states.
    bus.load<4>(kSramBase, v, sram);
    bus.store<1>(kSramBase, 0, sram);
    EXPECT_EQ(read, k.flash_read);
    EXPECT_EQ(write, k.latch_write);
    EXPECT_EQ(sram, 2u);
    EXPECT_EQ(bus.code_window(0).fetch_cost, k.flash_read);
    EXPECT_EQ(bus.code_window(kSramBase).fetch_cost, 1u);
  }
  // The loop ends with fws 7, so reset() really changes the flash cost, and the map generation has
  // to change with it.
  const uint32_t before = bus.map_generation();
  bus.reset();
  EXPECT_EQ(bus.flash_wait_states(), 0u);
  EXPECT_NE(bus.map_generation(), before);
}

class RecordingPeripherals : public PeripheralSpace {
 public:
  struct Access {
    bool write;
    uint32_t addr;
    unsigned size;
    uint32_t value;
  };
  bool read(uint32_t addr, unsigned size, uint32_t& value) override {
    // Logged before the answer is decided, so a refused access is in the log too.
    log.push_back({false, addr, size, 0});
    value = 0xC0DE;
    return addr != kHole;
  }
  bool write(uint32_t addr, unsigned size, uint32_t value) override {
    log.push_back({true, addr, size, value});
    return addr != kHole;
  }
  static constexpr uint32_t kHole = 0xFFFA'0000;
  std::vector<Access> log;
};

TEST(BusTest, PeripheralSpaceGetsProgramAccessesOnly) {
  Bus bus;
  RecordingPeripherals p;
  bus.attach_peripherals(&p);
  uint32_t v = 0, cycles = 0;
  EXPECT_TRUE(bus.load<4>(0xFFFF'F100, v, cycles));
  EXPECT_EQ(v, 0xC0DEu);
  EXPECT_TRUE(bus.store<1>(0xFFFF'F401, 0x1234, cycles));
  EXPECT_EQ(cycles, 2u);
  EXPECT_FALSE(bus.load<4>(RecordingPeripherals::kHole, v, cycles));
  EXPECT_EQ(bus.abort_status() & kAsrUndadd, kAsrUndadd);
  EXPECT_FALSE(bus.peek(0xFFFF'F100, 4, v));
  EXPECT_FALSE(bus.poke(0xFFFF'F100, 4, v));
  // Two accepted accesses and the refused load make three, so neither the peek nor the poke
  // reached the peripherals.
  ASSERT_EQ(p.log.size(), 3u);
  EXPECT_EQ(p.log[0].addr, 0xFFFF'F100u);
  EXPECT_EQ(p.log[0].size, 4u);
  EXPECT_TRUE(p.log[1].write);
  EXPECT_EQ(p.log[1].value, 0x34u);  // a byte store carries the byte only
  EXPECT_EQ(p.log[1].size, 1u);
}

TEST(BusTest, PeekAndPokeStayInsideOneWindow) {
  Bus bus;
  const uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Ends exactly on the last byte of the window, which is allowed; the next call starts 4 bytes
  // later and is refused whole.
  EXPECT_TRUE(bus.poke_bytes(kFlashBase + kFlashSize - 8, image, 8));
  EXPECT_FALSE(bus.poke_bytes(kFlashBase + kFlashSize - 4, image, 8));  // would wrap in the mirror
  EXPECT_FALSE(bus.poke_bytes(kSramBase + kSramSize - 4, image, 8));
  EXPECT_FALSE(bus.poke_bytes(0x0030'0000, image, 1));
  EXPECT_FALSE(bus.poke(kSramBase + 2, 4, 0));  // unaligned
  EXPECT_FALSE(bus.poke(kSramBase, 3, 0));
  uint8_t back[8] = {};
  EXPECT_TRUE(bus.peek_bytes(kFlashSize - 8, back, 8));  // through the boot area
  EXPECT_EQ(back[7], 8);
  // The refused poke would have left 4 in this byte, so the 8 shows that it did not write even the
  // part that fitted.
  EXPECT_EQ(bus.flash_array()[kFlashSize - 1], 8);
  // Refused peeks and pokes only return false; unlike a failed load or store they record no abort.
  EXPECT_EQ(bus.abort_status(), 0u);
}

}  // namespace
}  // namespace sam7sim
