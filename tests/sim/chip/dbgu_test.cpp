// The debug unit's UART against the chip's documented behaviour: character
// times from CD and the parity setting, the status bits, overrun, the lost
// character, and the interrupt on the system source shared with the PIT.
#include "chip_fixture.h"

namespace sam7sim::testing {
namespace {

constexpr uint32_t kRxrdy = Dbgu::kRxrdy, kTxrdy = Dbgu::kTxrdy, kOvre = Dbgu::kOvre,
                   kTxempty = Dbgu::kTxempty;
constexpr uint32_t kParNone = 4u << 9;

class DbguTest : public ChipTest {
 protected:
  DbguTest() {
    wr("WDT_MR", 0x8000);
    m.dbgu().add_char_observer(
        [](void* ctx, const UartChar& c) { static_cast<std::vector<UartChar>*>(ctx)->push_back(c); }, &line);
  }
  // The usual set-up: reset both directions, the rate, no parity, enable.
  void open(uint32_t cd, uint32_t mr = kParNone) {
    wr("DBGU_CR", Dbgu::kRstrx | Dbgu::kRsttx | Dbgu::kRxdis | Dbgu::kTxdis);
    wr("DBGU_BRGR", cd);
    wr("DBGU_MR", mr);
    wr("DBGU_CR", Dbgu::kRxen | Dbgu::kTxen);
  }
  uint32_t sr() { return rd("DBGU_SR"); }
  bool sys_pending() { return (rd("AIC_IPR") >> 1 & 1) != 0; }
  std::vector<UartChar> line;
};

TEST_F(DbguTest, TransmitterIsOffAfterResetAndReadyOnceEnabled) {
  EXPECT_EQ(sr(), 0u) << "TXRDY and TXEMPTY are 0 while the transmitter is disabled";
  wr("DBGU_BRGR", 26);
  wr("DBGU_CR", Dbgu::kTxen);
  EXPECT_EQ(sr(), kTxrdy | kTxempty);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(DbguTest, CharacterTakesItsBitsTimesSixteenCdCycles) {
  const struct {
    uint32_t cd;
    uint32_t mr;
    uint64_t bits;
  } cases[] = {
      {1, kParNone, 10}, {26, kParNone, 10}, {26, 0, 11} /* even parity: 11 bits */, {313, 1u << 9, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CD " + std::to_string(c.cd) + " MR " + std::to_string(c.mr));
    m.reset();
    wr("WDT_MR", 0x8000);
    line.clear();
    open(c.cd, c.mr);
    const uint64_t frame = c.bits * 16 * c.cd;
    EXPECT_EQ(m.dbgu().frame_cycles(), frame);
    const uint64_t t0 = m.cycles();
    wr("DBGU_THR", 'A');
    EXPECT_EQ(sr(), kTxrdy) << "the first character went straight to the shift register";
    wr("DBGU_THR", 'B');
    EXPECT_EQ(sr(), 0u) << "the second waits in the holding register";
    pass_cycles(frame - 1);
    EXPECT_EQ(sr(), 0u);
    EXPECT_TRUE(line.empty());
    pass_cycles(1);
    EXPECT_EQ(sr(), kTxrdy) << "'B' moved to the shift register at the end of 'A'";
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].byte, 'A');
    EXPECT_TRUE(line[0].transmitted);
    pass_cycles(frame - 1);
    EXPECT_EQ(sr() & kTxempty, 0u);
    pass_cycles(1);
    EXPECT_EQ(sr(), kTxrdy | kTxempty);
    ASSERT_EQ(line.size(), 2u);
    EXPECT_EQ(line[1].byte, 'B');
    EXPECT_EQ(m.cycles() - t0, 2 * frame);
  }
}

TEST_F(DbguTest, WriteWhileTxrdyIsZeroLosesTheCharacterAndWarnsOnce) {
  wr("DBGU_THR", 'x');  // transmitter disabled
  open(1);
  wr("DBGU_THR", '1');
  wr("DBGU_THR", '2');
  wr("DBGU_THR", '3');  // holding register full: lost
  wr("DBGU_THR", '4');  // lost
  pass_cycles(1000);
  std::string sent;
  for (const UartChar& c : line) sent += static_cast<char>(c.byte);
  EXPECT_EQ(sent, "12");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("TXRDY is 0"), std::string::npos) << warnings[0];
}

TEST_F(DbguTest, ReceiverSetsRxrdyInTheMiddleOfTheStopBitAndOverrunsWhenNotRead) {
  open(2);  // 320 cycles a character, 32 a bit
  const uint64_t t0 = m.cycles();
  m.dbgu().send_to_chip("abc");
  pass_cycles(320 - 16 - 1);
  EXPECT_EQ(sr() & kRxrdy, 0u);
  pass_cycles(1);
  EXPECT_EQ(sr() & (kRxrdy | kOvre), kRxrdy);
  EXPECT_EQ(peek("DBGU_RHR"), uint32_t{'a'}) << "a peek does not take the character";
  EXPECT_EQ(sr() & kRxrdy, kRxrdy);
  EXPECT_EQ(rd("DBGU_RHR"), uint32_t{'a'});
  EXPECT_EQ(sr() & kRxrdy, 0u) << "reading DBGU_RHR clears RXRDY";
  // 'b' follows back to back; 'c' arrives before 'b' was read.
  pass_cycles(2 * 320);
  EXPECT_EQ(m.cycles() - t0, 3 * 320 - 16);
  EXPECT_EQ(sr() & (kRxrdy | kOvre), kRxrdy | kOvre);
  EXPECT_EQ(rd("DBGU_RHR"), uint32_t{'c'}) << "the new character overwrote the unread one";
  EXPECT_EQ(sr() & kOvre, kOvre) << "reading does not clear OVRE";
  wr("DBGU_CR", Dbgu::kRststa);
  EXPECT_EQ(sr() & kOvre, 0u);
  EXPECT_EQ(m.dbgu().input_pending(), 0u);
}

TEST_F(DbguTest, HostBytesWaitWhileTheReceiverIsOff) {
  m.dbgu().send_to_chip("z");
  wr("DBGU_BRGR", 1);
  pass_cycles(10'000);
  EXPECT_EQ(sr() & kRxrdy, 0u);
  EXPECT_EQ(m.dbgu().input_pending(), 1u);
  wr("DBGU_CR", Dbgu::kRxen);
  pass_cycles(176);  // DBGU_MR resets to even parity: 11 bits
  EXPECT_EQ(sr() & kRxrdy, kRxrdy);
  EXPECT_EQ(rd("DBGU_RHR"), uint32_t{'z'});
}

TEST_F(DbguTest, InterruptIsTheSystemSourceSharedWithThePit) {
  open(1);
  wr("AIC_SMR1", smr(7, kLevel));
  wr("DBGU_IER", kRxrdy);
  EXPECT_EQ(rd("DBGU_IMR"), kRxrdy);
  EXPECT_FALSE(sys_pending());
  m.dbgu().send_to_chip("q");
  pass_cycles(160);
  EXPECT_TRUE(sys_pending()) << "RXRDY & IMR raises source 1";

  // The PIT raises its share too; acknowledging one leaves the other.
  wr("PIT_MR", 1u << 24 | 1u << 25 | 9);
  pass_cycles(160);
  rd("DBGU_RHR");
  EXPECT_TRUE(sys_pending()) << "the PIT still requests";
  rd("PIT_PIVR");
  EXPECT_FALSE(sys_pending());

  // TXRDY is a level: enabled while the transmitter is ready, it requests at once.
  wr("DBGU_IER", kTxrdy);
  EXPECT_TRUE(sys_pending());
  wr("DBGU_IDR", kTxrdy | kRxrdy);
  EXPECT_EQ(rd("DBGU_IMR"), 0u);
  EXPECT_FALSE(sys_pending());
}

TEST_F(DbguTest, ResetTransmitterDropsWhatItHolds) {
  open(4);
  wr("DBGU_THR", 'a');
  wr("DBGU_THR", 'b');
  wr("DBGU_CR", Dbgu::kRsttx);
  EXPECT_EQ(sr() & (kTxrdy | kTxempty), 0u) << "reset also disables";
  pass_cycles(10'000);
  EXPECT_TRUE(line.empty());
  // TXDIS instead lets the characters out, then stops.
  wr("DBGU_CR", Dbgu::kTxen);
  wr("DBGU_THR", 'c');
  wr("DBGU_THR", 'd');
  wr("DBGU_CR", Dbgu::kTxdis);
  EXPECT_EQ(sr() & kTxrdy, 0u);
  pass_cycles(2 * 640);
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(sr() & (kTxrdy | kTxempty), 0u);
}

}  // namespace
}  // namespace sam7sim::testing
