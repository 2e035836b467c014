// The fault report: what the firmware did when it died, for people.
#include <sam7sim/board/simulator.h>

#include <sam7sim/chip/text.h>

#include <cinttypes>

namespace sam7sim {
namespace {

// "0x00100034 <main+0x4>", or just the address without a symbol. Code run
// through address 0 (the vectors) is named by its flash address.
std::string where(uint32_t addr, const ElfImage* image) {
  std::string s = format("0x%08" PRIX32, addr);
  if (image == nullptr) return s;
  // An address in the low view of the flash gets its linked twin, 0x00000034 becoming 0x00100034.
  // The address as given is looked up first, so a symbol linked down there still wins.
  const uint32_t linked = addr < kFlashSize ? addr + kFlashBase : addr;
  const Symbol* sym = image->symbol_at(addr);
  if (sym == nullptr && linked != addr) sym = image->symbol_at(linked);
  if (sym != nullptr) {
    // When the match came through the twin, the symbol is moved down to the low view before the
    // offset is taken: a symbol at 0x00100030 and address 0x34 give base 0x30 and +0x4.
    // Subtracting the linked address would wrap around.
    const uint32_t base = sym->addr >= kFlashBase && addr < kFlashSize ? sym->addr - kFlashBase : sym->addr;
    s += " <" + sym->name;
    if (addr != base) s += format("+0x%" PRIX32, addr - base);
    s += ">";
  }
  return s;
}

std::string abort_cause(uint32_t asr) {
  static const char* const sizes[] = {"byte", "halfword", "word", "?"};
  static const char* const types[] = {"read", "write", "code fetch", "?"};
  std::string s = (asr & kAsrMisadd) != 0 ? "misaligned" : (asr & kAsrUndadd) != 0 ? "undefined address" : "abort";
  // >> binds tighter than &, so this isolates a two-bit field. The value 3 is covered by the "?"
  // entries, which keeps every index inside the four-element tables.
  const unsigned type = asr >> kAsrAbttypShift & 3;
  s += std::string(", ") + sizes[asr >> kAsrAbtszShift & 3] + " " + types[type];
  return s;
}

std::string psr_text(uint32_t psr) {
  std::string s;
  // A set flag is a capital letter, a clear one a small letter or a dash. The value 0x600000D3
  // starts as "nZCv IF ARM ", followed by the mode name.
  s += (psr & kPsrN) != 0 ? 'N' : 'n';
  s += (psr & kPsrZ) != 0 ? 'Z' : 'z';
  s += (psr & kPsrC) != 0 ? 'C' : 'c';
  s += (psr & kPsrV) != 0 ? 'V' : 'v';
  s += (psr & kPsrI) != 0 ? " I" : " -";
  s += (psr & kPsrF) != 0 ? "F" : "-";
  s += (psr & kPsrT) != 0 ? " Thumb " : " ARM ";
  const uint32_t m = psr & kPsrModeMask;
  // Only a value that passed is_valid_mode() is cast to Mode. The temporary from format() lives
  // until the end of this statement, so its c_str() is still valid when it is appended.
  s += is_valid_mode(m) ? mode_name(static_cast<Mode>(m)) : format("mode 0x%02" PRIX32, m).c_str();
  return s;
}

const char* kind_text(FaultReport::Kind kind) {
  // There is no default case, which lets a compiler warn about a kind without a text; the return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case FaultReport::Kind::kUndefinedInstruction: return "undefined instruction";
    case FaultReport::Kind::kSoftwareInterrupt: return "SWI without a handler";
    case FaultReport::Kind::kPrefetchAbort: return "prefetch abort";
    case FaultReport::Kind::kDataAbort: return "data abort";
    case FaultReport::Kind::kFiqHandler: return "stopped in the FIQ handler";
    case FaultReport::Kind::kIrqHandler: return "spinning in the IRQ handler";
    case FaultReport::Kind::kMaskedWait: return "stopped with IRQ and FIQ masked";
    case FaultReport::Kind::kNothingToWait: return "waiting for an interrupt that no enabled source can raise";
    case FaultReport::Kind::kInvalidMode: return "invalid processor mode";
    case FaultReport::Kind::kClockStopped: return "master clock stopped for good";
    case FaultReport::Kind::kStackOverflow: return "task stack overflow";
    case FaultReport::Kind::kProcessorStopped:
      return "processor clock stopped (PMC_SCDR) with no enabled source that can wake it";
    case FaultReport::Kind::kResetVector: return "jump to the reset vector from an exception mode";
    case FaultReport::Kind::kUnloadedCode: return "executing flash that was never loaded or programmed";
    case FaultReport::Kind::kUnwrittenCode: return "executing SRAM that was never loaded or written";
  }
  return "fault";
}

}  // namespace

std::string FaultReport::text(const ElfImage* image) const {
  using K = Kind;
  std::string s = std::string("firmware fault: ") + kind_text(kind) + "\n";
  switch (kind) {
    case K::kUndefinedInstruction:
    case K::kSoftwareInterrupt:
      s += format("  instruction 0x%0*" PRIX32 " (%s) at ", fault_thumb ? 4 : 8, instruction,
                         fault_thumb ? "Thumb" : "ARM") +
           where(fault_pc, image) + "\n";
      break;
    case K::kPrefetchAbort:
    case K::kDataAbort:
      s += "  at " + where(fault_pc, image) + (fault_thumb ? " (Thumb)" : " (ARM)") + ", accessing " +
           format("0x%08" PRIX32 ": %s", abort_address, abort_cause(abort_status).c_str()) + "\n" +
           format("  MC_AASR = 0x%08" PRIX32 ", MC_ASR = 0x%08" PRIX32 "\n", abort_address, abort_status);
      break;
    case K::kStackOverflow:
      // stack_top is one past the last byte: a bottom of 0x00201000 and a top of 0x00201400 print
      // as 0x00201000-0x002013FF (1024 bytes). The distance printed next is unsigned and needs SP
      // below the bottom: 0x00200FF8 gives 8.
      s += format("  task '%s' (priority %u): stack 0x%08" PRIX32 "-0x%08" PRIX32 " (%" PRIu32 " bytes)\n", task.c_str(),
                  task_prio, stack_bottom, stack_top - 1, stack_top - stack_bottom) +
           format("  SP = 0x%08" PRIX32 ", %" PRIu32 " bytes below the stack's bottom, after the instruction at ",
                  stack_pointer, stack_bottom - stack_pointer) +
           where(fault_pc, image) + (fault_thumb ? " (Thumb)" : " (ARM)") + "\n";
      break;
    case K::kResetVector:
      s += std::string("  address 0 reached in ") + mode_name(mode) + " mode, not through a reset\n";
      break;
    default: break;
  }
  if (aic_source >= 0) {
    s += format("  AIC source %d in service, its vector AIC_SVR%d = 0x%08" PRIX32 "%s\n", aic_source, aic_source,
                aic_vector, aic_vector == 0 ? " (no handler)" : "");
  }
  // For these kinds spin_pc is reported as the handler's own endless loop, whereas fault_pc above
  // names the instruction at fault where the kind has one.
  const bool handler = kind == K::kUndefinedInstruction || kind == K::kSoftwareInterrupt ||
                       kind == K::kPrefetchAbort || kind == K::kDataAbort || kind == K::kFiqHandler ||
                       kind == K::kIrqHandler;
  s += std::string(handler ? "  the handler branches to itself at " : kind == K::kStackOverflow ? "  stopped before " : "  stopped at ") +
       where(spin_pc, image) + "\n";
  s += format("  after %" PRIu64 " instructions, at t = ", instructions) + format_time(time_ps) + "\n";
  // The FIQ kind counts as a handler for the line above but gets the plain heading, so its
  // registers are not presented as those at exception entry.
  s += handler && kind != K::kFiqHandler ? "  registers when the exception was taken:\n" : "  registers:\n";
  for (unsigned n = 0; n < 16; ++n) {
    s += format("%s%-3s 0x%08" PRIX32, n % 4 == 0 ? "    " : "   ",
                       n == 13 ? "sp" : n == 14 ? "lr" : n == 15 ? "pc" : ("r" + std::to_string(n)).c_str(), regs[n]);
    if (n % 4 == 3) s += "\n";
  }
  s += format("    cpsr 0x%08" PRIX32 " (", cpsr) + psr_text(cpsr) + ")\n";
  // A spill is extra evidence that can accompany any kind of fault, so it is tested apart from the
  // switch.
  if (stack_spill) {
    s += format("  before it, the stack grew out of the SRAM: a write at 0x%08" PRIX32 " (%s) with SP 0x%08" PRIX32
                " by the instruction at ",
                stack_spill->addr, stack_spill->reg.c_str(), stack_spill->sp) +
         where(stack_spill->pc, image) + ", t = " + format_time(stack_spill->time_ps) + "\n";
  }
  return s;
}


}  // namespace sam7sim
