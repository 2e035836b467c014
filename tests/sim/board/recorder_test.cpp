// The cycle profile and the coverage on calls.elf, whose call tree and
// executed lines are known: main calls outer twice and thumb_leaf once,
// outer calls leaf twice; never_called and the branch to too_many never run;
// the outcomes of its conditional instructions are known too.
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

// Runs calls.elf to its exit with a recorder attached (made with args).
template <class Recorder>
struct CallsRun {
  Simulator sim;
  std::unique_ptr<Observers> observers;
  std::unique_ptr<Recorder> recorder;
  template <class... Args>
  explicit CallsRun(Args... args) {
    sim.load(program("calls"));
    sim.set_semihosting(true);
    observers = std::make_unique<Observers>(sim);
    recorder = std::make_unique<Recorder>(*observers, args...);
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

// Recursion 100 deep counts each call, and the function's inclusive cycles
// once (from its outermost call); a tail call ends with its caller.
TEST(Profile, DeepRecursionAndATailCall) {
  Simulator sim;
  sim.load(program("recurse"));
  sim.set_semihosting(true);
  Observers observers(sim);
  Profile profile(observers);
  const RunOutcome r = sim.run_for(seconds(1));
  ASSERT_EQ(r.kind, RunOutcome::Kind::kExit);
  profile.finish();
  std::map<std::string, Profile::Function> f;
  uint64_t self_sum = 0;
  for (const Profile::Function& fn : profile.functions()) {
    f[fn.name] = fn;
    self_sum += fn.self;
  }
  EXPECT_EQ(self_sum, profile.total());
  EXPECT_EQ(f["down"].calls, 100u);
  EXPECT_EQ(f["down"].inclusive, f["down"].self);
  EXPECT_EQ(f["via_tail"].calls, 1u);
  EXPECT_EQ(f["tail_leaf"].calls, 1u);
  EXPECT_EQ(f["tail_leaf"].inclusive, f["tail_leaf"].self);
  EXPECT_EQ(f["via_tail"].inclusive, f["via_tail"].self + f["tail_leaf"].self);
  EXPECT_EQ(f["main"].inclusive, f["main"].self + f["down"].self + f["via_tail"].inclusive);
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

// calls.S's record in the lcov file of a run of calls.elf.
std::string calls_record(Coverage& coverage, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "";
  EXPECT_TRUE(coverage.write_lcov(out, "calls"));
  std::fclose(out);
  const std::string text = test::slurp(path);
  EXPECT_EQ(text.rfind("TN:calls\n", 0), 0u);
  const std::string source = std::string(TEST_PROGRAM_SOURCES) + "/calls.S";
  const size_t begin = text.find("SF:" + source + "\n");
  const size_t end = text.find("end_of_record\n", begin);
  EXPECT_NE(end, std::string::npos) << text;
  if (end == std::string::npos) return "";
  return text.substr(begin + 4 + source.size(), end - begin - 4 - source.size());
}

// Every instruction line of calls.S, with the times it ran; the macro's
// instructions belong to the line that uses it.
const char kCallsFunctions[] =
    "FN:11,main\nFN:22,outer\nFN:30,leaf\nFN:42,never_called\nFN:50,thumb_leaf\n"
    "FNDA:1,main\nFNDA:2,outer\nFNDA:4,leaf\nFNDA:0,never_called\nFNDA:1,thumb_leaf\n"
    "FNF:5\nFNH:4\n";
const char kCallsLines[] =
    "DA:11,1\nDA:12,1\nDA:13,1\nDA:14,1\nDA:15,1\nDA:16,1\nDA:17,1\n"
    "DA:22,2\nDA:23,2\nDA:24,2\nDA:25,2\n"
    "DA:30,4\nDA:31,4\nDA:32,4\nDA:33,4\nDA:34,4\nDA:35,4\nDA:37,0\n"
    "DA:42,0\nDA:43,0\n"
    "DA:50,1\nDA:51,1\nDA:52,1\nDA:53,1\nDA:54,1\n"
    "LF:25\nLH:22\n";

TEST(Coverage, LcovFileOfTheLinesThatRan) {
  CallsRun<Coverage> run;
  const std::string path = temp_path("calls.info");
  EXPECT_EQ(calls_record(*run.recorder, path), std::string(kCallsFunctions) + kCallsLines);
  if (!have("genhtml")) GTEST_SKIP() << "genhtml is not installed (lcov)";
  const std::string html = temp_path("html");
  const int rc = std::system(("genhtml --quiet -o " + html + " " + path + " >" + html + ".log 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test::slurp(html + ".log");
  EXPECT_NE(test::slurp(html + "/index.html").find("programs"), std::string::npos);
  EXPECT_EQ(std::system(("find " + html + " -name calls.S.gcov.html | grep -q .").c_str()), 0) << "no page for calls.S";
  std::system(("rm -rf " + html + " " + html + ".log").c_str());
}

// Branch data: each conditional instruction that ran, with the times its
// condition passed (branch 0) and failed (branch 1); the same on every
// engine, and genhtml shows it.
TEST(Coverage, BranchDataOfTheConditionalInstructions) {
  for (const Engine engine : {Engine::kInterpreter, Engine::kBlocks, Engine::kTranslate}) {
    SCOPED_TRACE(engine_name(engine));
    Simulator sim;
    sim.load(program("calls"));
    sim.set_semihosting(true);
    sim.cpu().set_engine(engine);
    Observers observers(sim);
    Coverage coverage(observers, /*branches=*/true);
    ASSERT_EQ(sim.run_for(seconds(1)).kind, RunOutcome::Kind::kExit);
    const std::string path = temp_path("branches.info");
    EXPECT_EQ(calls_record(coverage, path), std::string(kCallsFunctions) +
                                                "BRDA:32,0,0,2\nBRDA:32,0,1,2\n"  // movne
                                                "BRDA:34,0,0,0\nBRDA:34,0,1,4\n"  // bge
                                                "BRDA:52,0,0,0\nBRDA:52,0,1,1\n"  // Thumb bne
                                                "BRF:6\nBRH:4\n" +
                                                kCallsLines);
    if (!have("genhtml")) continue;
    const std::string html = temp_path("branches_html");
    const int rc = std::system(
        ("genhtml --quiet --branch-coverage -o " + html + " " + path + " >" + html + ".log 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << test::slurp(html + ".log");
    EXPECT_NE(test::slurp(html + "/index.html").find("Branches"), std::string::npos);
    std::system(("rm -rf " + html + " " + html + ".log " + path).c_str());
  }
}

}  // namespace
}  // namespace sam7sim
