/*
 * Tests the memory controller's registers together with their effect on the bus: remapping, abort
 * status, flash wait states and flash commands. Most tests write a register by name and then ask
 * the bus, or do it the other way round for aborts. The flash test is one long sequence in which
 * each step depends on the latch contents and lock bits left by the steps before it.
 */
#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

class McTest : public ChipTest {};

TEST_F(McTest, EachRcbWriteTogglesTheRemap) {
  const bool expected[] = {true, true, false, false, true};
  // Writing 1 flips the mapping and writing 0 leaves it alone, so the state is not simply the last
  // value written.
  const uint32_t writes[] = {1, 0, 1, 0, 1};
  for (size_t i = 0; i < std::size(writes); ++i) {
    wr("MC_RCR", writes[i]);
    EXPECT_EQ(m.bus().remapped(), expected[i]) << "write " << i;
  }
  m.reset();
  EXPECT_FALSE(m.bus().remapped());
}

TEST_F(McTest, AbortStatusComesFromTheBus) {
  uint32_t value = 0;
  uint32_t cycles = 0;
  EXPECT_FALSE(m.bus().load<4>(0x10000004, value, cycles));
  EXPECT_EQ(rd("MC_AASR"), 0x10000004u);
  EXPECT_EQ(rd("MC_ASR"), kAsrUndadd | (2u << kAsrAbtszShift) | kAsrMst0)
      << "undefined address, word, data read, from the core";
  // A halfword at an odd address: size code 1, and the type field is now 1 for a write. The mask
  // leaves bits 12 and up out of the comparison.
  EXPECT_FALSE(m.bus().store<2>(0x00200001, 0, cycles));
  EXPECT_EQ(rd("MC_AASR"), 0x00200001u);
  EXPECT_EQ(rd("MC_ASR") & 0xFFF, kAsrMisadd | (1u << kAsrAbtszShift) | (1u << kAsrAbttypShift));
}

TEST_F(McTest, FlashWaitStatesFollowFmr) {
  wr("MC_FMR", 0x00300100);
  EXPECT_EQ(m.bus().flash_wait_states(), 1u);
  EXPECT_EQ(rd("MC_FMR"), 0x00300100u);
  wr("MC_FMR", 0xFFFFFFFF);
  EXPECT_EQ(rd("MC_FMR"), 0x00FF038Du) << "only FRDY, LOCKE, PROGE, NEBP, FWS and FMCN exist";
  EXPECT_EQ(m.bus().flash_wait_states(), 3u);
}

TEST_F(McTest, TooFewWaitStatesForMckAreReported) {
  wr("MC_FMR", 0);  // FWS = 0 with MCK about to go to 47.9 MHz
  wr("CKGR_MOR", 0x601);
  // The oscillator must be stable before the PLL starts, and the PLL locked before PMC_MCKR
  // selects it.
  wait_for("PMC_SR", 1);
  wr("CKGR_PLLR", 0x00191C05);
  wait_for("PMC_SR", 4);
  wr("PMC_MCKR", 0x7);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("FWS = 0"), std::string::npos) << warnings[0];
}

TEST_F(McTest, FlashCommandsNeedTheKeyAndHonourLocks) {
  // Fill the latch through stores into the flash range, as software does.
  uint32_t cycles = 0;
  // Fills 32 words, one 128-byte page. The addresses lie in page 0, but the command's page number
  // decides where the latch goes: page 4 starts at 4 * 128 = 0x200.
  for (uint32_t i = 0; i < 32; ++i) m.bus().store<4>(kFlashBase + 4 * i, 0xA0000000 + i, cycles);
  uint32_t word = 0;
  m.bus().peek(kFlashBase + 0x204, 4, word);
  EXPECT_EQ(word, 0xFFFFFFFFu) << "stores only fill the latch; the page stays erased";

  wr("MC_FCR", 0x00000401);  // program page 4 without the key
  EXPECT_EQ(rd("MC_FSR") & 0xC, 0x8u) << "PROGE";
  EXPECT_EQ(rd("MC_FSR") & 0xC, 0u) << "cleared by the read";

  // Key 0x5A in the top byte, page 4 from bit 8 up, command 1 at the bottom. Word 1 of the latch
  // therefore lands at 0x204.
  wr("MC_FCR", 0x5A000401);
  m.bus().peek(kFlashBase + 0x204, 4, word);
  EXPECT_EQ(word, 0xA0000001u);

  wr("MC_FCR", 0x5A000402);  // lock the region of page 4 (region 0)
  EXPECT_EQ(rd("MC_FSR") >> 16, 1u);
  wr("MC_FCR", 0x5A000501);
  EXPECT_EQ(rd("MC_FSR") & 0x4, 0x4u) << "LOCKE: page 5 is in a locked region";
  wr("MC_FCR", 0x5A000408);
  EXPECT_EQ(rd("MC_FSR") & 0x4, 0x4u) << "erase all is refused while a region is locked";
  // Page 0 lies in the same region as page 4, so unlocking through it clears the lock bit set
  // above.
  wr("MC_FCR", 0x5A000004);
  EXPECT_EQ(rd("MC_FSR") >> 16, 0u);
  wr("MC_FCR", 0x5A000007);  // no such command
  EXPECT_EQ(rd("MC_FSR") & 0x8, 0x8u);
  EXPECT_EQ(rd("MC_FSR") & 1, 1u) << "commands complete at once";
}

}  // namespace
}  // namespace sam7sim::testing
