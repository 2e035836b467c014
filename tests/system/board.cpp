/*
 * Wraps a simulator so that a system test can drive a firmware image and have misbehaviour
 * reported as test failures. The constructor loads the image and installs a hook that notes
 * unpredictable behaviour while the core runs. run_to, run_for and call start the simulator, pass
 * what the run left behind to expect_clean, and then check why the run stopped. Warnings are
 * tracked by a cursor and the unpredictable case by a string cleared once reported, so neither is
 * reported twice. Coverage recorders exist only if the environment asked for them at construction,
 * and the destructor writes their result.
 */
#include "board.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace torvanex::system {

// An environment variable that is set but empty counts as unset. An empty `relative` gives the
// directory with a trailing slash, which run_bench in activity_test.cpp strips.
std::string firmware_path(const std::string& relative) {
  const char* dir = std::getenv("TORVANEX_FIRMWARE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : TORVANEX_FIRMWARE_DIR) + "/" + relative;
}

namespace {

std::string image_path(const char* image) { return firmware_path(image); }

std::string describe(const sam7sim::Simulator& sim, const sam7sim::RunOutcome& r) {
  std::string text = "run ended with kind " + std::to_string(static_cast<int>(r.kind));
  if (!r.message.empty()) text += ": " + r.message;
  if (sim.fault()) text += "\n" + sim.fault()->text(&sim.image());
  return text;
}

}  // namespace

Board::Board(const char* image) {
  sim_.load(image_path(image));
  // The hook keeps a raw pointer to this board, which stays valid because Board can't be copied.
  sim_.cpu().set_unpredictable_hook(&Board::on_unpredictable, this);
  if (std::getenv("TORVANEX_COVERAGE_DIR") != nullptr) {
    observers_ = std::make_unique<sam7sim::Observers>(sim_);
    coverage_ = std::make_unique<sam7sim::Coverage>(*observers_, /*branches=*/true);
  }
}

Board::~Board() {
  if (!coverage_) return;
  // One file per board: the test's name, and a count for tests with several.
  static unsigned boards = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "board";
  // Parameterized test names contain slashes, which would act as directories in the path:
  // "A/B.C/0" becomes "A_B.C_0".
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  const std::string path = std::string(std::getenv("TORVANEX_COVERAGE_DIR")) + "/" + name + "." +
                           std::to_string(getpid()) + "." + std::to_string(++boards) + ".info";
  std::FILE* out = std::fopen(path.c_str(), "w");
  bool written = out != nullptr && coverage_->write_lcov(out, "system");
  // Buffered output may reach the disk only on closing, so a failed close also counts as not
  // written.
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written) ADD_FAILURE() << "cannot write the coverage file " << path;
}

void Board::on_unpredictable(void* ctx, sam7sim::Cpu&, sam7sim::Unpredictable what, uint32_t pc) {
  Board& board = *static_cast<Board*>(ctx);
  // Keeps the first case until expect_clean reports and clears it; later ones are dropped.
  if (!board.unpredictable_.empty()) return;
  char at[16];
  std::snprintf(at, sizeof at, "%08x", pc);
  board.unpredictable_ = std::string(sam7sim::unpredictable_name(what)) + " at " + at;
}

void Board::expect_clean() {
  const std::vector<std::string>& warnings = sim_.machine().warnings();
  for (; warnings_seen_ < warnings.size(); ++warnings_seen_)
    ADD_FAILURE() << "simulator warning: " << warnings[warnings_seen_];
  if (!unpredictable_.empty()) {
    ADD_FAILURE() << "unpredictable behaviour: " << unpredictable_;
    unpredictable_.clear();
  }
  EXPECT_EQ(sim_.resets(), 0u) << "the chip was reset";
}

void Board::run_to(std::string_view symbol, uint64_t limit_ps) {
  if (sim_.cpu().pc() == addr(symbol)) {
    // Already there: leave it first, to get to its next visit.
    const sam7sim::RunOutcome step = sim_.run_for(limit_ps, 1);
    ASSERT_EQ(step.kind, sam7sim::RunOutcome::Kind::kInstructionLimit) << describe(sim_, step);
  }
  const sam7sim::RunOutcome r = sim_.run_until(symbol, limit_ps);
  // Comes before the assertion, which returns on failure, so that warnings explaining a missed
  // symbol are still reported.
  expect_clean();
  ASSERT_EQ(r.kind, sam7sim::RunOutcome::Kind::kBreakpoint)
      << std::string(symbol) << " not reached: " << describe(sim_, r);
}

void Board::run_for(uint64_t duration_ps) {
  const sam7sim::RunOutcome r = sim_.run_for(duration_ps);
  expect_clean();
  ASSERT_EQ(r.kind, sam7sim::RunOutcome::Kind::kTimeLimit) << describe(sim_, r);
}

uint32_t Board::call(std::string_view symbol, std::initializer_list<uint32_t> args,
                     uint64_t limit_ps) {
  sam7sim::Cpu& cpu = sim_.cpu();
  uint32_t saved[16];
  for (unsigned r = 0; r < 16; ++r) saved[r] = cpu.reg(r);
  const uint32_t saved_cpsr = cpu.cpsr();

  // The function returns to the reserved slot of the reset vector table: a
  // no-op that nothing ever executes, in ARM state, where an interworking
  // return from ARM or Thumb code arrives.
  constexpr uint32_t kPsrT = 0x20;
  const uint32_t return_to = addr("Vectors") + 0x14;
  unsigned r = 0;
  for (uint32_t a : args) cpu.set_reg(r++, a);
  cpu.set_reg(14, return_to);
  const sam7sim::Symbol& function = sim_.symbol(symbol);
  cpu.set_cpsr(function.thumb ? saved_cpsr | kPsrT : saved_cpsr & ~kPsrT);
  cpu.set_pc(function.addr);
  const sam7sim::RunOutcome out = sim_.run_until_pc(return_to, limit_ps);
  expect_clean();
  const uint32_t result = cpu.reg(0);
  EXPECT_EQ(out.kind, sam7sim::RunOutcome::Kind::kBreakpoint)
      << std::string(symbol) << " did not return: " << describe(sim_, out);
  EXPECT_EQ(cpu.cpsr() & 0xFF, (saved_cpsr & 0xFF & ~kPsrT))
      << std::string(symbol) << " came back in another mode or mask, or not in ARM state";
  // CPSR goes first because its mode selects the bank that r13 and r14 are written to.
  cpu.set_cpsr(saved_cpsr);
  for (unsigned i = 0; i < 16; ++i) cpu.set_reg(i, saved[i]);
  return result;
}

void Board::expect_registers(std::initializer_list<RegisterValue> expected) {
  // Bits of `value` outside `mask` can never match.
  for (const RegisterValue& r : expected) EXPECT_EQ(reg(r.reg) & r.mask, r.value) << r.reg;
}

void Board::write_reg(std::string_view name, uint32_t value) {
  const std::optional<uint32_t> address = sim_.machine().register_address(name);
  if (!address) throw std::invalid_argument("no register " + std::string(name));
  sim_.machine().write_register(*address, value);
}

uint8_t Board::byte(uint32_t address) const {
  uint8_t value = 0;
  sim_.read_memory(address, &value, 1);
  return value;
}

void Board::poke_word(uint32_t address, uint32_t value) {
  if (!sim_.machine().bus().poke(address, 4, value))
    throw std::out_of_range("no memory at the poked address");
}

void Board::fill(uint32_t begin, uint32_t end, uint32_t pattern) {
  for (uint32_t a = begin; a < end; a += 4) poke_word(a, pattern);
}

// Scans the whole range without stopping at the first intact word, since a stack can hold
// untouched gaps. With begin 0x100, end 0x110 and changes at 0x104 and 0x10C, the result is 12; an
// untouched range gives 0. The bounds must lie a multiple of 4 apart, and a word overwritten with
// the pattern itself goes unnoticed.
uint32_t Board::used_below(uint32_t begin, uint32_t end, uint32_t pattern) const {
  uint32_t lowest = end;
  for (uint32_t a = end; a > begin; a -= 4) {
    if (word(a - 4) != pattern) lowest = a - 4;
  }
  return end - lowest;
}

}  // namespace torvanex::system
