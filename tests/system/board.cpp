#include "board.h"

#include <stdexcept>

namespace torvanex::system {

namespace {

std::string image_path(const char* image) {
  return std::string(TORVANEX_FIRMWARE_DIR) + "/" + image;
}

std::string describe(const sam7sim::Simulator& sim, const sam7sim::RunOutcome& r) {
  std::string text = "run ended with kind " + std::to_string(static_cast<int>(r.kind));
  if (!r.message.empty()) text += ": " + r.message;
  if (sim.fault()) text += "\n" + sim.fault()->text(&sim.image());
  return text;
}

}  // namespace

Board::Board(const char* image) { sim_.load(image_path(image)); }

void Board::run_to(std::string_view symbol, uint64_t limit_ps) {
  if (sim_.cpu().pc() == addr(symbol)) {
    // Already there: leave it first, to get to its next visit.
    const sam7sim::RunOutcome step = sim_.run_for(limit_ps, 1);
    ASSERT_EQ(step.kind, sam7sim::RunOutcome::Kind::kInstructionLimit) << describe(sim_, step);
  }
  const sam7sim::RunOutcome r = sim_.run_until(symbol, limit_ps);
  ASSERT_EQ(r.kind, sam7sim::RunOutcome::Kind::kBreakpoint)
      << std::string(symbol) << " not reached: " << describe(sim_, r);
}

void Board::run_for(uint64_t duration_ps) {
  const sam7sim::RunOutcome r = sim_.run_for(duration_ps);
  ASSERT_EQ(r.kind, sam7sim::RunOutcome::Kind::kTimeLimit) << describe(sim_, r);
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

uint32_t Board::used_below(uint32_t begin, uint32_t end, uint32_t pattern) const {
  uint32_t lowest = end;
  for (uint32_t a = end; a > begin; a -= 4) {
    if (word(a - 4) != pattern) lowest = a - 4;
  }
  return end - lowest;
}

}  // namespace torvanex::system
