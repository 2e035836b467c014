// The kernel's services on the board, with the real port under the running
// tick: the services image works through them and records what it saw.

#include "board.h"

namespace torvanex::system {
namespace {

using sam7sim::ms;

TEST(Services, WorkOnTheBoardUnderTheTick) {
  Board board(kServicesImage);
  board.run_for(sam7sim::seconds(2));
  ASSERT_EQ(board.u32("SvcDone"), 1u) << "the checks did not finish";

  const struct {
    const char* symbol;
    uint32_t expected;
  } cases[] = {
      {"SvcSemRounds", 100},
      {"SvcSemTimeoutErr", 10},  // OS_TIMEOUT
      {"SvcSemTimeoutTicks", 5},
      {"SvcQFullErr", 30},       // OS_Q_FULL
      {"SvcQEmptyErr", 31},      // OS_Q_EMPTY
      {"SvcQHandedOver", 7},
      {"SvcQTimeoutErr", 10},
      {"SvcFlagWokeEarly", 0},
      {"SvcFlagReady", 0x0003},
      {"SvcFlagLeft", 0},        // consumed
      {"SvcMemDistinct", 1},
      {"SvcMemNoFreeErr", 113},  // OS_MEM_NO_FREE_BLKS
      {"SvcMemFullErr", 114},    // OS_MEM_FULL
      {"SvcMemFree", 4},
      {"SvcTmrOneShot", 1},
      {"SvcTmrOneShotState", 2}, // OS_TMR_STATE_COMPLETED
      {"SvcDelErr", 0},
      {"SvcDelWaitGrp", 0},      // the deleted task left the wait list
      {"SvcDelRecreateErr", 0},
      {"SvcDelReqErr", 0},
      {"SvcDelReqGone", 11},     // OS_TASK_NOT_EXIST
  };
  for (const auto& c : cases) EXPECT_EQ(board.u32(c.symbol), c.expected) << c.symbol;

  // Front posts come out first, the others in order.
  const uint32_t accepted[] = {3, 1, 2, 4};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(board.u32("SvcQAccepted", i), accepted[i]) << i;

  // A 200 ms periodic timer over the 1.05 s the check waits.
  EXPECT_GE(board.u32("SvcTmrPeriodic"), 4u);
  EXPECT_LE(board.u32("SvcTmrPeriodic"), 6u);
}

}  // namespace
}  // namespace torvanex::system
