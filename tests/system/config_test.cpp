// The kernel's configuration header on the board: spelled-out defaults give
// the demonstration's image byte for byte, and the minimal configuration
// runs the demonstration in less flash and RAM.

#include "board.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace torvanex::system {
namespace {

std::vector<char> bytes_of(const std::string& relative) {
  std::ifstream in(firmware_path(relative), std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Configuration, DefaultsSpelledOutGiveTheDemonstrationsImage) {
  const std::vector<char> demo = bytes_of("application/torvanex.bin");
  ASSERT_FALSE(demo.empty());
  EXPECT_TRUE(demo == bytes_of("tests/system/images/demo_default_config.bin"));
}

TEST(Configuration, MinimalKernelRunsTheDemonstrationInLessMemory) {
  EXPECT_LT(bytes_of("tests/system/images/demo_minimal_config.bin").size(),
            bytes_of("application/torvanex.bin").size());
  Board board("tests/system/images/demo_minimal_config.elf");
  board.run_for(sam7sim::seconds(2));
  const auto& led2 = board.sim().led_toggles(2);
  ASSERT_GT(led2.size(), 6u);
  const double ticks = static_cast<double>(led2.back().time_ps - led2[led2.size() - 2].time_ps) /
                       (kCyclesPerTick / kMckHz * 1e12);
  EXPECT_NEAR(ticks, 200.0, 1.0);
  EXPECT_FALSE(board.sim().image().symbol("OSTmrTbl")) << "the timer pool was left out";
  EXPECT_FALSE(board.sim().image().symbol("OSQTbl"));
}

}  // namespace
}  // namespace torvanex::system
