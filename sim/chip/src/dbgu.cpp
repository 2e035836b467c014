#include <sam7sim/chip/dbgu.h>
#include <sam7sim/chip/machine.h>

namespace sam7sim {

std::span<const Register<Dbgu>> Dbgu::registers() {
  using A = Access;
  static constexpr Register<Dbgu> table[] = {
      {.offset = kCr, .name = "DBGU_CR", .access = A::W, .modelled = false},
      {.offset = kMr, .name = "DBGU_MR", .access = A::RW, .modelled = false},
      {.offset = kIer, .name = "DBGU_IER", .access = A::W, .modelled = false},
      {.offset = kIdr, .name = "DBGU_IDR", .access = A::W, .modelled = false},
      {.offset = kImr, .name = "DBGU_IMR", .access = A::R, .modelled = false},
      {.offset = kSr, .name = "DBGU_SR", .access = A::R, .modelled = false},
      {.offset = kRhr, .name = "DBGU_RHR", .access = A::R, .modelled = false},
      {.offset = kThr, .name = "DBGU_THR", .access = A::W, .modelled = false},
      {.offset = kBrgr, .name = "DBGU_BRGR", .access = A::RW, .modelled = false},
      {.offset = kCidr, .name = "DBGU_CIDR", .access = A::R, .reset = kChipId},
      {.offset = kExid, .name = "DBGU_EXID", .access = A::R},
      {.offset = kFnr, .name = "DBGU_FNR", .access = A::RW, .modelled = false},
      // Its peripheral DMA channel.
      {.offset = kRpr, .name = "DBGU_RPR", .access = A::RW, .modelled = false},
      {.offset = kRcr, .name = "DBGU_RCR", .access = A::RW, .modelled = false},
      {.offset = kTpr, .name = "DBGU_TPR", .access = A::RW, .modelled = false},
      {.offset = kTcr, .name = "DBGU_TCR", .access = A::RW, .modelled = false},
      {.offset = kRnpr, .name = "DBGU_RNPR", .access = A::RW, .modelled = false},
      {.offset = kRncr, .name = "DBGU_RNCR", .access = A::RW, .modelled = false},
      {.offset = kTnpr, .name = "DBGU_TNPR", .access = A::RW, .modelled = false},
      {.offset = kTncr, .name = "DBGU_TNCR", .access = A::RW, .modelled = false},
      {.offset = kPtcr, .name = "DBGU_PTCR", .access = A::W, .modelled = false},
      {.offset = kPtsr, .name = "DBGU_PTSR", .access = A::R, .modelled = false},
  };
  return table;
}

Dbgu::Dbgu(Machine& machine) : RegisterBlock(machine, "DBGU", kBase, kSize, registers()) {}

}  // namespace sam7sim
