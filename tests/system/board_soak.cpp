// board-soak: the stress image on the simulated board for long soaks
// (tools/soak --board).
//   board-soak IMAGE --seed S --seeds N --operations OPS
// runs seeds S .. S+N-1 with OPS operations each; one line per seed and a
// total; exits 1 at the first violation.
#include "board_stress.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "board-soak: usage: board-soak IMAGE --seed S --seeds N --operations OPS\n");
    return 2;
  }
  unsigned long long seed = 1, seeds = 1, operations = 100000;
  for (int i = 2; i < argc; i += 2) {
    const std::string arg = argv[i];
    unsigned long long* target = arg == "--seed" ? &seed : arg == "--seeds" ? &seeds : arg == "--operations" ? &operations : nullptr;
    char* end = nullptr;
    if (target == nullptr || i + 1 >= argc || (*target = std::strtoull(argv[i + 1], &end, 10), *end != '\0') || *target == 0 ||
        *target > 0xFFFFFFFFull) {
      std::fprintf(stderr, "board-soak: usage: board-soak IMAGE --seed S --seeds N --operations OPS (1 to 2^32-1 each)\n");
      return 2;
    }
  }
  unsigned long long total = 0, interrupts = 0, instructions = 0;
  for (unsigned long long s = seed; s < seed + seeds; ++s) {
    const torvanex::system::BoardStressResult r =
        torvanex::system::run_board_stress(argv[1], static_cast<uint32_t>(s), static_cast<uint32_t>(operations));
    std::printf("seed %llu: %s", s, r.report.c_str());
    if (r.report.empty() || r.report.back() != '\n') std::printf("\n");
    std::fflush(stdout);
    total += r.operations;
    interrupts += r.interrupts;
    instructions += r.instructions;
    if (!r.passed) return 1;
  }
  std::printf("board soak: %llu operations over %llu seeds (%llu PIOA interrupts, %llu instructions), no violation\n",
              total, seeds, interrupts, instructions);
  return 0;
}
