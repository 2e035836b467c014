// The ELF loader on any bytes: parse_elf either refuses them with an
// ElfError or gives an image that the board flashes and runs for a few
// hundred instructions, and whose symbols the fault report names.
#include <sam7sim/board/elf.h>
#include <sam7sim/board/simulator.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sam7sim;
  static Simulator* sim = [] {
    auto* s = new Simulator;
    s->machine().set_warning_sink([](void*, std::string_view) {}, nullptr);
    s->set_output([](void*, int, std::string_view) {}, nullptr);
    return s;
  }();
  ElfImage image;
  try {
    image = parse_elf({data, size});
  } catch (const ElfError&) {
    return 0;
  }
  for (const Symbol& s : image.symbols) {
    if (image.symbol(s.name) == nullptr) __builtin_trap();
    image.symbol_at(s.addr);
  }
  sim->load(std::move(image));
  if (sim->run_for(kNoLimit, 300).kind == RunOutcome::Kind::kFault) (void)sim->fault()->text(&sim->image());
  return 0;
}
