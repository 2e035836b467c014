// The cycle profile and the coverage on calls.elf, whose call tree and
// executed lines are known: main calls outer twice and thumb_leaf once,
// outer calls leaf twice; never_called and the branch to too_many never run.
#include <sam7sim/board/coverage.h>
#include <sam7sim/board/profile.h>

#include "test_programs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

namespace sam7sim {
namespace {

using test::program;

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "sam7sim_recorder_" + std::to_string(getpid()) + "_" + name;
}

bool have(const char* command) { return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs calls.elf to its exit with a recorder attached.
template <class Recorder>
struct CallsRun {
  Simulator sim;
  std::unique_ptr<Observers> observers;
  std::unique_ptr<Recorder> recorder;
  CallsRun() {
    sim.load(program("calls"));
    sim.set_semihosting(true);
    observers = std::make_unique<Observers>(sim);
    recorder = std::make_unique<Recorder>(*observers);
    const RunOutcome r = sim.run_for(seconds(1));
    EXPECT_EQ(r.kind, RunOutcome::Kind::kExit);
    EXPECT_EQ(r.exit_status, 0);
  }
};

// Self cycles per function as single steps count them: each instruction's
// cycles go to the symbol its address is in.
std::map<std::string, uint64_t> stepped_self_cycles() {
  Simulator sim;
  sim.load(program("calls"));
  sim.set_semihosting(true);
  std::map<std::string, uint64_t> self;
  for (;;) {
    const uint32_t pc = sim.cpu().pc();
    const uint64_t before = sim.cycles();
    const RunOutcome r = sim.run_for(seconds(1), 1);
    const Symbol* s = sim.image().symbol_at(pc < kFlashBase ? pc + kFlashBase : pc);
    self[s != nullptr ? s->name : "?"] += sim.cycles() - before;
    if (r.kind != RunOutcome::Kind::kInstructionLimit) break;
  }
  return self;
}

TEST(Profile, SelfAndInclusiveCyclesOfAKnownCallTree) {
  CallsRun<Profile> run;
  run.recorder->finish();
  const std::map<std::string, uint64_t> stepped = stepped_self_cycles();
  std::map<std::string, Profile::Function> f;
  uint64_t self_sum = 0;
  for (const Profile::Function& fn : run.recorder->functions()) {
    f[fn.name] = fn;
    self_sum += fn.self;
  }
  EXPECT_EQ(run.recorder->total(), run.sim.cycles());
  EXPECT_EQ(self_sum, run.recorder->total()) << "self cycles must add up to the run";
  for (const auto& [name, cycles] : stepped) EXPECT_EQ(f[name].self, cycles) << name;
  // Inclusive: a function and all it called.
  EXPECT_EQ(f["leaf"].inclusive, f["leaf"].self);
  EXPECT_EQ(f["thumb_leaf"].inclusive, f["thumb_leaf"].self);
  EXPECT_EQ(f["outer"].inclusive, f["outer"].self + f["leaf"].self);
  // main is reached by a jump from reset, a tail call that lasts to the end.
  EXPECT_EQ(f["main"].inclusive, f["main"].self + f["outer"].inclusive + f["thumb_leaf"].inclusive);
  EXPECT_EQ(f["vectors"].inclusive, run.recorder->total());
  const std::pair<const char*, uint64_t> calls[] = {{"outer", 2}, {"leaf", 4}, {"thumb_leaf", 1}, {"main", 1}};
  for (const auto& [name, n] : calls) EXPECT_EQ(f[name].calls, n) << name;
  EXPECT_EQ(f.count("never_called"), 0u);
}

TEST(Profile, CallgrindAnnotateReadsTheFile) {
  if (!have("callgrind_annotate")) GTEST_SKIP() << "callgrind_annotate is not installed (valgrind)";
  CallsRun<Profile> run;
  run.recorder->finish();
  const std::string path = temp_path("callgrind.out");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(run.recorder->write_callgrind(out, "calls.elf"));
  std::fclose(out);
  const std::string report = temp_path("annotate.txt");
  const int rc = std::system(("callgrind_annotate --inclusive=yes " + path + " >" + report + " 2>&1").c_str());
  const std::string text = test::slurp(report);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
  const std::string total = std::to_string(run.recorder->total());
  EXPECT_NE(text.find(total), std::string::npos) << text;
  for (const char* fn : {"outer", "leaf", "thumb_leaf", "main"}) EXPECT_NE(text.find(fn), std::string::npos) << fn;
}

TEST(Coverage, LcovFileOfTheLinesThatRan) {
  CallsRun<Coverage> run;
  const std::string path = temp_path("calls.info");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(run.recorder->write_lcov(out, "calls"));
  std::fclose(out);
  const std::string text = test::slurp(path);
  const std::string source = std::string(TEST_PROGRAM_SOURCES) + "/calls.S";
  const size_t begin = text.find("SF:" + source + "\n");
  ASSERT_NE(begin, std::string::npos) << text;
  const size_t end = text.find("end_of_record\n", begin);
  ASSERT_NE(end, std::string::npos);
  // Every instruction line of calls.S, with the times it ran; the macro's
  // instructions belong to the line that uses it.
  EXPECT_EQ(text.substr(begin, end - begin),
            "SF:" + source + "\n"
            "FN:9,main\nFN:20,outer\nFN:28,leaf\nFN:38,never_called\nFN:46,thumb_leaf\n"
            "FNDA:1,main\nFNDA:2,outer\nFNDA:4,leaf\nFNDA:0,never_called\nFNDA:1,thumb_leaf\n"
            "FNF:5\nFNH:4\n"
            "DA:9,1\nDA:10,1\nDA:11,1\nDA:12,1\nDA:13,1\nDA:14,1\nDA:15,1\n"
            "DA:20,2\nDA:21,2\nDA:22,2\nDA:23,2\n"
            "DA:28,4\nDA:29,4\nDA:30,4\nDA:31,4\nDA:33,0\n"
            "DA:38,0\nDA:39,0\n"
            "DA:46,1\nDA:47,1\n"
            "LF:20\nLH:17\n");
  EXPECT_EQ(text.rfind("TN:calls\n", 0), 0u);
  if (!have("genhtml")) GTEST_SKIP() << "genhtml is not installed (lcov)";
  const std::string html = temp_path("html");
  const int rc = std::system(("genhtml --quiet -o " + html + " " + path + " >" + html + ".log 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test::slurp(html + ".log");
  EXPECT_NE(test::slurp(html + "/index.html").find("programs"), std::string::npos);
  EXPECT_EQ(std::system(("find " + html + " -name calls.S.gcov.html | grep -q .").c_str()), 0) << "no page for calls.S";
  std::system(("rm -rf " + html + " " + html + ".log").c_str());
}

}  // namespace
}  // namespace sam7sim
