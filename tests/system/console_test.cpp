// The console example end to end: commands typed into the simulated UART at
// 115200 baud and the firmware's answers, the LEDs they switch, and the
// periodic software timer beside them.

#include "board.h"

#include <string>

namespace torvanex::system {
namespace {

using sam7sim::ms;

constexpr const char* kConsoleImage = "examples/console/console.elf";
constexpr const char* kPrompt = "\r\n> ";

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : board(kConsoleImage) {}

  // Runs until the firmware's output ends with the prompt (or `limit_ps`
  // passes) and returns that output.
  std::string until_prompt(uint64_t limit_ps = ms(500)) {
    std::string out;
    for (uint64_t t = 0; t < limit_ps; t += ms(5)) {
      board.run_for(ms(5));
      out += board.sim().uart().take_output();
      if (out.size() >= 4 && out.compare(out.size() - 4, 4, kPrompt) == 0) return out;
    }
    ADD_FAILURE() << "no prompt after:\n" << out;
    return out;
  }
  // Types `line` and a carriage return; the answer without the echo.
  std::string command(const std::string& line) {
    board.sim().uart().write_input(line + "\r");
    const std::string out = until_prompt();
    const std::string echo = line + "\r\n";
    EXPECT_EQ(out.compare(0, echo.size(), echo), 0) << "the line is echoed: " << out;
    return out.substr(std::min(out.size(), echo.size()));
  }

  Board board;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ConsoleTest, AnswersEachCommand) {
  EXPECT_TRUE(contains(until_prompt(ms(1000)), "Torvanex console"));
  const struct {
    const char* line;
    const char* answer;  // part of the answer
  } cases[] = {
      {"help", "  tasks  every task"},
      {"time", " ticks ("},
      {"tasks", "   2  console           running"},
      {"tasks", "   7  Torvanex Idle     ready"},
      {"stat", "CPU usage "},
      {"stat", "UART: 0 characters lost"},
      {"led 9 on", "usage: led N on|off"},
      {"led 2", "usage: led N on|off"},
      {"reboot", "unknown command 'reboot'"},
      {"  help   ", "  led    led N on|off"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string answer = command(c.line);
    EXPECT_TRUE(contains(answer, c.answer)) << answer;
  }
}

TEST_F(ConsoleTest, SwitchesLedsAndKeepsTimeAndTheBlinkTimer) {
  until_prompt(ms(1000));
  EXPECT_TRUE(contains(command("led 4 on"), "LED 4 on"));
  EXPECT_NE(board.sim().leds_lit() & 0x8u, 0u);
  EXPECT_TRUE(contains(command("led 4 off"), "LED 4 off"));
  EXPECT_EQ(board.sim().leds_lit() & 0x8u, 0u);

  // The tick runs beside the UART on the shared system interrupt: the time
  // the console reports follows the simulated clock.
  board.run_for(ms(2000));
  const uint32_t ticks = board.u32("OSTime");
  const std::string time = command("time");
  ASSERT_EQ(time.rfind("OSTime = ", 0), 0u) << time;
  const unsigned long reported = std::stoul(time.substr(9));
  EXPECT_GE(reported, ticks);
  EXPECT_LE(reported, ticks + 2) << "the command takes well under a millisecond";

  // LED 1 blinks from the periodic timer every 500 ms.
  const auto& led1 = board.sim().led_toggles(1);
  ASSERT_GE(led1.size(), 4u);
  const double period_ms = static_cast<double>(led1.back().time_ps - led1[led1.size() - 2].time_ps) / 1e9;
  EXPECT_NEAR(period_ms, 500.0, 1.0);
}

TEST_F(ConsoleTest, BackspaceEditsTheLine) {
  until_prompt(ms(1000));
  board.sim().uart().write_input("tiem\b\bme\r");
  const std::string out = until_prompt();
  EXPECT_TRUE(contains(out, "\b \b\b \b")) << out;
  EXPECT_TRUE(contains(out, "OSTime = ")) << out;
}

}  // namespace
}  // namespace torvanex::system
