#include <sam7sim/chip/dbgu.h>
#include <sam7sim/chip/machine.h>

namespace sam7sim {

std::span<const Register<Dbgu>> Dbgu::registers() {
  using A = Access;
  static constexpr Register<Dbgu> table[] = {
      {.offset = 0x00, .name = "DBGU_CR", .access = A::W, .modelled = false},
      {.offset = 0x04, .name = "DBGU_MR", .access = A::RW, .modelled = false},
      {.offset = 0x08, .name = "DBGU_IER", .access = A::W, .modelled = false},
      {.offset = 0x0C, .name = "DBGU_IDR", .access = A::W, .modelled = false},
      {.offset = 0x10, .name = "DBGU_IMR", .access = A::R, .modelled = false},
      {.offset = 0x14, .name = "DBGU_SR", .access = A::R, .modelled = false},
      {.offset = 0x18, .name = "DBGU_RHR", .access = A::R, .modelled = false},
      {.offset = 0x1C, .name = "DBGU_THR", .access = A::W, .modelled = false},
      {.offset = 0x20, .name = "DBGU_BRGR", .access = A::RW, .modelled = false},
      {.offset = 0x40, .name = "DBGU_CIDR", .access = A::R, .reset = kCidr},
      {.offset = 0x44, .name = "DBGU_EXID", .access = A::R},
      {.offset = 0x48, .name = "DBGU_FNR", .access = A::RW, .modelled = false},
      // Its peripheral DMA channel.
      {.offset = 0x100, .name = "DBGU_RPR", .access = A::RW, .modelled = false},
      {.offset = 0x104, .name = "DBGU_RCR", .access = A::RW, .modelled = false},
      {.offset = 0x108, .name = "DBGU_TPR", .access = A::RW, .modelled = false},
      {.offset = 0x10C, .name = "DBGU_TCR", .access = A::RW, .modelled = false},
      {.offset = 0x110, .name = "DBGU_RNPR", .access = A::RW, .modelled = false},
      {.offset = 0x114, .name = "DBGU_RNCR", .access = A::RW, .modelled = false},
      {.offset = 0x118, .name = "DBGU_TNPR", .access = A::RW, .modelled = false},
      {.offset = 0x11C, .name = "DBGU_TNCR", .access = A::RW, .modelled = false},
      {.offset = 0x120, .name = "DBGU_PTCR", .access = A::W, .modelled = false},
      {.offset = 0x124, .name = "DBGU_PTSR", .access = A::R, .modelled = false},
  };
  return table;
}

Dbgu::Dbgu(Machine& machine) : RegisterBlock(machine, "DBGU", kBase, 0x200, registers()) {}

}  // namespace sam7sim
