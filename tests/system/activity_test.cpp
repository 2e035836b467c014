// What the firmware did, in time, as the recorders see the demonstration:
// the timeline's task and tick spans at the cycles the kernel's timing
// gives, the interrupt and masking figures beside bench_firmware's own
// measurements of the same things, and outputs that repeat byte for byte.
#include "board.h"

#include <sam7sim/board/activity.h>
#include <sam7sim/board/coverage.h>
#include <sam7sim/board/observers.h>
#include <sam7sim/board/profile.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace torvanex::system {
namespace {

using sam7sim::ms;

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "torvanex_activity_" + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The demonstration on the board, recorded from power-on.
struct Recorded {
  explicit Recorded(const sam7sim::ActivityOptions& options) : observers(board.sim()), activity(observers, options) {}
  Board board{kDemoImage};
  sam7sim::Observers observers;
  sam7sim::Activity activity;
};

sam7sim::ActivityOptions with_figures() {
  sam7sim::ActivityOptions options;
  options.figures = true;
  return options;
}

struct Span {
  std::string name;
  uint64_t cycle, cycles;
};

// The complete events ("X") of one group of tracks, by track name order of
// appearance: one event per line, as the recorder writes them.
std::vector<Span> spans(const std::string& json, unsigned pid) {
  const std::regex x("\\{\"ph\":\"X\",\"pid\":" + std::to_string(pid) +
                     ",\"tid\":\\d+,\"name\":\"([^\"]*)\",\"ts\":[0-9.]+,\"dur\":[0-9.]+,\"args\":\\{\"cycle\":(\\d+),\"cycles\":(\\d+)\\}\\}");
  std::vector<Span> out;
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, x)) out.push_back({m[1], std::stoull(m[2]), std::stoull(m[3])});
  }
  return out;
}

TEST(Timeline, TasksRunEvery200And500TicksAndEachPitPeriodHasOneTickHandler) {
  const std::string path = temp_path("timeline.json");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  {
    sam7sim::ActivityOptions options;
    options.timeline = out;
    Recorded r(options);
    r.board.run_for(ms(3300));
    ASSERT_TRUE(r.activity.finish());
  }
  std::fclose(out);
  const std::string json = slurp(path);
  ASSERT_EQ(json.rfind("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", 0), 0u);
  ASSERT_EQ(json.substr(json.size() - 4), "\n]}\n");

  // One handler span per PIT period: each starts within the 15 to 47 cycles
  // the entry takes after its period's end.
  std::vector<uint64_t> ticks;
  for (const Span& s : spans(json, 2)) {
    EXPECT_EQ(s.name, "Tmr_TickISR_Handler");
    ticks.push_back(s.cycle);
  }
  ASSERT_GT(ticks.size(), 3000u);
  for (size_t i = 0; i < ticks.size(); ++i) {
    const int64_t off = static_cast<int64_t>(ticks[i] - ticks[0]) - static_cast<int64_t>(i * kCyclesPerTick);
    ASSERT_LE(std::abs(off), 32) << "tick span " << i;
  }

  // A task's wake-ups: spans that begin after the task has been off for more
  // than a tick. Each follows a tick's handler at once, and the ticks between
  // them are the task's delay.
  std::map<std::string, std::vector<uint64_t>> wakes;
  std::map<std::string, uint64_t> last_end;
  for (const Span& s : spans(json, 1)) {
    auto it = last_end.find(s.name);
    if (it == last_end.end() || s.cycle - it->second > kCyclesPerTick) wakes[s.name].push_back(s.cycle);
    last_end[s.name] = s.cycle + s.cycles;
  }
  const struct {
    const char* task;
    size_t delay;
  } tasks[] = {{"task0", 200}, {"TestTask", 500}};
  for (const auto& t : tasks) {
    SCOPED_TRACE(t.task);
    const std::vector<uint64_t>& w = wakes[t.task];
    ASSERT_GE(w.size(), 6u);
    // From the third wake-up on (the first ones belong to the start-up and
    // the statistics task's calibration), every one comes right after a
    // tick's handler, `delay` ticks after the one before.
    std::vector<size_t> tick_of;
    for (uint64_t c : w) tick_of.push_back(static_cast<size_t>(std::upper_bound(ticks.begin(), ticks.end(), c) - ticks.begin()) - 1);
    for (size_t i = 2; i < w.size(); ++i) {
      EXPECT_LT(w[i] - ticks[tick_of[i]], 3000u) << "wake-up " << i << " is not right after a tick";
      if (i > 2) {
        EXPECT_EQ(tick_of[i] - tick_of[i - 1], t.delay) << "wake-up " << i;
      }
    }
  }
  std::remove(path.c_str());
}

// The port resumes a task that switched itself out (OSCtxSw from ARM code)
// with one load in System mode: no exception return. The timeline still
// begins the task's span at its first instruction, after a switch at task
// level and after one at an interrupt's exit.
TEST(Timeline, ATaskResumedByThePortsLoadBeginsAtItsFirstInstruction) {
  for (const char* point : {"OS_CPU_ARM_CTX_SW_RESUME", "OS_CPU_ARM_INT_CTX_SW_RESUME"}) {
    SCOPED_TRACE(point);
    const std::string path = temp_path("resume.json");
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    uint64_t first = 0;
    {
      sam7sim::ActivityOptions options;
      options.timeline = out;
      Recorded r(options);
      const uint32_t at = r.board.addr(point);
      for (int visit = 0; visit < 50 && first == 0; ++visit) {
        r.board.run_to(point, ms(1000));
        r.board.sim().run_for(ms(1), 1);  // the load, if its condition passes
        if (r.board.sim().cpu().pc() != at + 4) first = r.board.sim().cycles();
      }
      r.board.run_for(ms(5));
      ASSERT_TRUE(r.activity.finish());
    }
    std::fclose(out);
    ASSERT_NE(first, 0u) << "no task resumed there";
    const std::vector<Span> tasks = spans(slurp(path), 1);
    EXPECT_TRUE(std::any_of(tasks.begin(), tasks.end(), [&](const Span& s) { return s.cycle == first; }))
        << "no task span begins at cycle " << first;
    std::remove(path.c_str());
  }
}

// bench_firmware's figures, as its table prints them.
struct BenchFigures {
  uint64_t latency_min = 0, latency_max = 0, masked_interrupt = 0, masked_task = 0;
};

BenchFigures run_bench() {
  const std::string out = temp_path("bench.md");
  std::string dir = firmware_path("");
  dir.pop_back();  // the build under test, without the trailing slash
  const std::string cmd = std::string(FIRMWARE_BENCH_EXE) + " " + dir + " >" + out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string text = slurp(out);
  std::remove(out.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
  const auto cycles_of = [&](const std::string& row) -> std::string {
    const size_t at = text.find("| " + row + " | ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no row '" << row << "' in\n" << text;
      return "0";
    }
    const size_t begin = at + row.size() + 5;
    return text.substr(begin, text.find(' ', begin) - begin);
  };
  BenchFigures f;
  const std::string latency = cycles_of("Interrupt latency: PIT period ends → first instruction of Tmr_TickISR_Handler");
  const size_t dash = latency.find("–");
  f.latency_min = std::stoull(latency.substr(0, dash));
  f.latency_max = dash == std::string::npos ? f.latency_min : std::stoull(latency.substr(dash + 3));
  f.masked_interrupt = std::stoull(cycles_of("Longest time IRQ stays masked (demonstration, 1.2 s from task0 on): interrupt"));
  f.masked_task = std::stoull(cycles_of("  at task level (critical section)"));
  return f;
}

TEST(Figures, LatencyAndMaskedStretchesAgreeWithBenchFirmware) {
  const BenchFigures bench = run_bench();
  ASSERT_GT(bench.latency_max, 0u);

  // The bench: the first 2000 ticks of the demonstration, from the PIT
  // period's end to Tmr_TickISR_Handler.
  {
    Recorded r(with_figures());
    r.board.run_for(ms(2100));
    const std::vector<uint32_t>& lat = r.activity.latencies(1);
    ASSERT_GE(lat.size(), 2000u);
    const auto [lo, hi] = std::minmax_element(lat.begin(), lat.begin() + 2000);
    EXPECT_EQ(*lo, bench.latency_min);
    EXPECT_EQ(*hi, bench.latency_max);
    const sam7sim::ActivityFigures f = r.activity.figures();
    ASSERT_EQ(f.sources.size(), 1u);
    EXPECT_EQ(f.sources[0].name, "SYSC");
    EXPECT_EQ(f.sources[0].handler, "Tmr_TickISR_Handler");
    EXPECT_EQ(f.sources[0].samples, lat.size());
    uint64_t binned = 0;
    for (const auto& [from, n] : f.sources[0].histogram) binned += n;
    EXPECT_EQ(binned, lat.size());
  }
  // The bench: every instruction boundary for 1.2 s from task0's first.
  {
    Recorded r(with_figures());
    r.board.run_to("task0", ms(50));
    r.board.run_for(ms(1200));
    const sam7sim::ActivityFigures f = r.activity.figures();
    EXPECT_EQ(f.interrupt_level.cycles, bench.masked_interrupt);
    EXPECT_EQ(f.task_level.cycles, bench.masked_task);
    for (uint32_t pc : {f.task_level.begin_pc, f.task_level.end_pc, f.interrupt_level.begin_pc, f.interrupt_level.end_pc})
      EXPECT_NE(sam7sim::where(r.board.sim().image(), pc).rfind("0x", 0), 0u) << "a stretch's end outside every symbol";
    // Every cycle belongs to a task, an interrupt or the start-up.
    uint64_t sum = f.interrupt_cycles + f.startup_cycles;
    for (const auto& t : f.tasks) sum += t.cycles;
    EXPECT_EQ(sum, f.total_cycles);
  }
}

// A task-level switch ends in the port's resume of the next task, which is
// no exception return: the next task's run must not count into the call
// of OSCtxSw that the task switched away in.
TEST(Profile, TaskLevelSwitchEndsTheSwitchingCall) {
  Board board(kDemoImage);
  sam7sim::Observers observers(board.sim());
  sam7sim::Profile profile(observers);
  board.run_for(ms(1500));
  profile.finish();
  std::map<std::string, sam7sim::Profile::Function> f;
  for (const auto& fn : profile.functions()) f[fn.name] = fn;
  // A switch costs about a hundred cycles (with the switch hook, if the
  // build calls it); counting the next task's run in makes it thousands.
  ASSERT_GT(f["OSCtxSw"].calls, 10u);
  EXPECT_LT(f["OSCtxSw"].inclusive, 500 * f["OSCtxSw"].calls);
  EXPECT_LT(f["OSTimeDly"].inclusive, 1000 * f["OSTimeDly"].calls);
}

// The ticks come at any instruction, also between a call and the callee's
// first instruction: the profile still counts each call once, as many as the
// callee's first instruction ran.
TEST(Profile, CountsEveryCallOnceThroughTheTicks) {
  Board board(kDemoImage);
  sam7sim::Observers observers(board.sim());
  sam7sim::Profile profile(observers);
  sam7sim::Coverage coverage(observers);
  board.run_for(ms(1500));
  profile.finish();
  std::map<std::string, sam7sim::Profile::Function> f;
  for (const auto& fn : profile.functions()) f[fn.name] = fn;
  // The functions this build has (some inline the critical sections).
  unsigned called = 0;
  for (const char* name : {"OS_CPU_SR_Save", "OS_CPU_SR_Restore", "OSTaskIdleHook", "OSTimeTick", "OSIntExit", "OS_Sched"}) {
    if (board.sim().image().symbol(name) == nullptr) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(f[name].calls, coverage.count(board.addr(name)));
    EXPECT_LE(f[name].inclusive, profile.total());
    called += f[name].calls != 0;
  }
  EXPECT_GE(called, 3u);
  EXPECT_EQ(f["Tmr_TickISR_Handler"].calls, coverage.count(board.addr("Tmr_TickISR_Handler")));  // tail-called
}

TEST(Outputs, RepeatByteForByteWithAndWithoutTheStackWatch) {
  const char* files[] = {"timeline.json", "summary.json", "profile.out", "coverage.info", "run.vcd"};
  std::string first[5];
  for (int run = 0; run < 2; ++run) {
    // The second run also watches the stacks, which shares the core's
    // mode-change hook with the recorders and must change none of it.
    std::string cmd = std::string(SAM7SIM_EXE) + (run == 1 ? " --stack-watch" : "") + " --quiet --time 1500ms --timeline " + temp_path(files[0]) +
                      " --summary-json " + temp_path(files[1]) + " --profile " + temp_path(files[2]) + " --coverage " +
                      temp_path(files[3]) + " --vcd " + temp_path(files[4]) + " " + firmware_path(kDemoImage);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (int i = 0; i < 5; ++i) {
      const std::string text = slurp(temp_path(files[i]));
      EXPECT_GT(text.size(), 100u) << files[i];
      if (run == 0 && i == 4) {
        // The kernel's signals beside the pins: the tasks by priority (255
        // before the first), the handler, the mask.
        for (const char* part : {"$scope module kernel $end", "$var reg 8 m running_task $end",
                                 "$var wire 1 n irq_active $end", "\nb11111111 m\n", "\nb00000000 m\n",
                                 "\nb00001010 m\n", "\n1n\n", "\n0n\n"})
          EXPECT_NE(text.find(part), std::string::npos) << part;
        EXPECT_EQ(text.find("irq_masked"), std::string::npos) << "CPSR.I only with --vcd-masked";
      }
      if (run == 0) first[i] = text;
      else EXPECT_TRUE(text == first[i]) << files[i] << " differs between two runs";
      std::remove(temp_path(files[i]).c_str());
    }
  }
}

TEST(Outputs, VcdShowsTheMaskWhenAskedTo) {
  const std::string vcd = temp_path("masked.vcd");
  const std::string cmd =
      std::string(SAM7SIM_EXE) + " --quiet --time 20ms --vcd-masked --vcd " + vcd + " " + firmware_path(kDemoImage);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string text = slurp(vcd);
  std::remove(vcd.c_str());
  // Masked from reset (1m in the initial values), open from the first task.
  for (const char* part : {"$var wire 1 o irq_masked $end", "\n1o\n", "\n0o\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace torvanex::system
