// The stress image on the board: a short run per seed of a fixed set (tools/soak
// --board runs long ones).
#include "board_stress.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardStress, InvariantsHoldOnTheBoardWithASecondInterruptSource) {
  const std::string image = std::string(TORVANEX_FIRMWARE_DIR) + "/tests/system/images/stress_image.elf";
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const torvanex::system::BoardStressResult r = torvanex::system::run_board_stress(image, seed, 3000);
    EXPECT_TRUE(r.passed) << r.report;
    EXPECT_GE(r.operations, 3000u);
    EXPECT_GT(r.interrupts, 100u) << "the second source interrupted";
    EXPECT_NE(r.report.find("no violation"), std::string::npos) << r.report;
  }
}

}  // namespace
