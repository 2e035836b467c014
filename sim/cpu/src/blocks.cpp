// The block engine: instructions decoded once into records, run from the
// records with the PC, the cycle and the instruction counter in host
// registers.
//
// Records are kept per memory cell: a record per word of the flash and of
// the SRAM for ARM state, a record per halfword for Thumb state. A fetch
// address reaches its memory through the code window it falls in, so the
// boot area (flash or SRAM as mapped), the windows and their mirrors share
// the records of the cells they show. A record is decoded the first time its
// cell is executed in its state and dropped (fn = nullptr) when the cell is
// written: by a program store into an SRAM page that holds decoded code, or
// by a tool or the flash controller through the bus (see the bus's code
// listener). A store that overwrites the next instruction is seen by it.
//
// A block is a straight-line run of records: from where the loop enters it
// (after a branch, an exception, an interrupt) to the next instruction that
// writes the PC or leaves the window. Inside it the next record is the one
// after. Register-only records (see Op) run without the Cpu's counters or PC
// being brought up to date; general records get them as the interpreter
// has them, so everything they reach (the bus, the peripherals, the hooks,
// the self-branch fast-forward) sees the same state at the same point. The
// loop stops where the interpreter's does: before the first instruction at
// which the cycle count has reached the limit, or after an instruction
// that called attention() (interrupt, state or map change, exit request).
#include <sam7sim/cpu/cpu.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "exec.h"

namespace sam7sim {

namespace {

// Instructions that touch only registers below R15 and the flags, and never
// the bus, a hook or the loop (see Op). ARM: data processing that neither
// writes nor reads R15, multiplies without the register overlaps reported as
// unpredictable.
bool arm_register_only(uint32_t i) {
  const unsigned d = (i >> 12) & 15, n = (i >> 16) & 15, s = (i >> 8) & 15, m = i & 15;
  const unsigned opcode = (i >> 21) & 15;
  const bool misc = ((i >> 20) & 0x19) == 0x10;  // TST..CMN without S: status register space
  const bool test = opcode >= 8 && opcode <= 11;
  const bool uses_n = opcode != 13 && opcode != 15;  // not MOV, MVN
  switch ((i >> 25) & 7) {
    case 0: {
      const uint32_t low = (i >> 4) & 15;
      if (low == 0b1001) {
        const uint32_t b = (i >> 20) & 0xFF;
        if ((b & 0xFC) == 0) return !(n == m || n == 15 || d == 15 || s == 15 || m == 15);  // MUL: Rd is 19..16
        if ((b & 0xF8) == 0x08) return !(n == d || n == m || d == m || n == 15 || d == 15 || s == 15 || m == 15);
        return false;
      }
      if ((low & 0b1001) == 0b1001 || misc) return false;
      if ((!test && d == 15) || (uses_n && n == 15) || m == 15) return false;
      return (low & 1) == 0 || s != 15;
    }
    case 1:
      return !misc && (test || d != 15) && (!uses_n || n != 15);
    default:
      return false;
  }
}

// Thumb: formats 1-4, the high-register ADD/CMP/MOV away from R15, ADD Rd,
// SP and ADD SP.
bool thumb_register_only(uint32_t h) {
  if ((h >> 13) <= 1 || (h >> 10) == 0b010000) return true;
  if ((h >> 10) == 0b010001) {
    const unsigned d = (h & 7) | ((h >> 4) & 8), s = ((h >> 3) & 7) | ((h >> 3) & 8);
    return ((h >> 8) & 3) != 3 && d != 15 && s != 15;
  }
  return (h >> 11) == 0b10101 || (h >> 8) == 0b1011'0000;
}

template <bool Thumb>
void decode(Op& op, const uint8_t* cell) {
  if constexpr (Thumb) {
    uint16_t h;
    std::memcpy(&h, cell, 2);
    op = Op{kThumbOps[thumb_index(h)], h, 0, 0xFFFF, thumb_register_only(h), 0, 0, 0, 0, 0};
  } else {
    uint32_t w;
    std::memcpy(&w, cell, 4);
    op = Op{kArmOps[arm_index(w)], w, 0, kConditionPasses[w >> 28], arm_register_only(w), 0, 0, 0, 0, 0};
  }
}

}  // namespace

const char* engine_name(Engine engine) {
  return engine == Engine::kInterpreter ? "interpreter" : "blocks";
}

Engine default_engine() {
  const char* name = std::getenv("SAM7SIM_ENGINE");
  if (name == nullptr || *name == '\0' || std::strcmp(name, "blocks") == 0) return Engine::kBlocks;
  if (std::strcmp(name, "interpreter") == 0) return Engine::kInterpreter;
  throw std::invalid_argument(std::string("SAM7SIM_ENGINE: unknown engine '") + name +
                              "' (interpreter or blocks)");
}

void Cpu::code_written(bool flash, uint32_t offset, uint32_t size) {
  if (size == 0) return;
  const uint32_t memory_size = flash ? kFlashSize : kSramSize;
  if (offset >= memory_size) return;
  if (size > memory_size - offset) size = memory_size - offset;
  for (unsigned state = 0; state < 2; ++state) {
    Op* ops = ops_[flash ? 0 : 1][state].get();
    if (ops == nullptr) continue;
    const unsigned shift = state == 0 ? 2 : 1;
    const uint32_t first = offset >> shift, last = (offset + size - 1) >> shift;
    for (uint32_t k = first; k <= last; ++k) ops[k].fn = nullptr;
    // Runs counted from before the range may reach into it.
    for (uint32_t k = first >= kMaxRun ? first - kMaxRun : 0; k <= last; ++k) ops[k].run = 0;
  }
}

namespace {

// Counts the run of register-only records from ops[k] (register-only
// itself), decoding the records it meets; it ends at the memory's end.
template <bool Thumb>
unsigned count_run(Bus& bus, Op* ops, uint32_t k, uint32_t records, const uint8_t* base, bool sram) {
  constexpr uint32_t kStep = Thumb ? 2 : 4;
  unsigned n = 1;
  while (n < kMaxRun && k + n < records) {
    Op& next = ops[k + n];
    if (next.fn == nullptr) {
      decode<Thumb>(next, base + (k + n) * kStep);
      if (sram) bus.mark_sram_code((k + n) * kStep);
    }
    if (!next.register_only) break;
    ++n;
  }
  return n;
}

}  // namespace

template <bool Thumb>
void Cpu::run_blocks() {
  constexpr uint32_t kStep = Thumb ? 2 : 4;
  CpuState& st = state_;
  uint64_t cycles = cycles_, count = instructions_;
  uint64_t stop = stop_at_;
  uint32_t pc = st.r[15] & (Thumb ? ~1u : ~3u);
  uint32_t last = current_pc_;

  // The code window the PC is in, with its records.
  Op* ops = nullptr;
  bool sram = false;
  const uint8_t* base = nullptr;
  uint32_t mask = 0, window = ~0u, fetch_cost = 0, odd_cost = 0, records = 0;

  while (cycles < stop) {
    if ((pc >> 20) != window) [[unlikely]] {
      const Bus::CodeWindow w = bus_.code_window(pc);
      if (w.base == nullptr) {
        cycles_ = cycles;
        instructions_ = count;
        current_pc_ = last;
        Exec::prefetch_abort(*this, pc, Thumb);
        return;
      }
      records = (w.flash ? kFlashSize : kSramSize) / kStep;
      std::unique_ptr<Op[]>& memory_ops = ops_[w.flash ? 0 : 1][Thumb ? 1 : 0];
      if (!memory_ops) memory_ops = std::make_unique<Op[]>(records);
      ops = memory_ops.get();
      sram = !w.flash;
      base = w.base;
      mask = w.mask;
      window = pc >> 20;
      fetch_cost = w.fetch_cost;
      odd_cost = w.flash ? 1 : w.fetch_cost;
    }
    const uint32_t offset = pc & mask;
    const uint32_t k = offset / kStep;
    Op* op = &ops[k];
    if (op->fn == nullptr) [[unlikely]] {
      decode<Thumb>(*op, base + offset);
      if (sram) bus_.mark_sram_code(offset);
    }
    if (op->register_only) {
      if (op->run == 0) [[unlikely]] op->run = static_cast<uint8_t>(count_run<Thumb>(bus_, ops, k, records, base, sram));
      const unsigned n = op->run;
      // The whole run at once if no instruction boundary inside it can reach
      // the limit; otherwise one instruction.
      const uint64_t bound = uint64_t{n - 1} * (fetch_cost + kMaxRegisterOnlyExtra);
      if (n > 1 && stop - cycles > bound) {
        uint32_t extra = 0;
        uint32_t fetches;
        if constexpr (Thumb) {
          const uint32_t odd = (n + ((pc >> 1) & 1)) / 2;  // halfwords at addresses with bit 1 set
          fetches = odd * odd_cost + (n - odd) * fetch_cost;
          for (unsigned i = 0; i < n; ++i) extra += op[i].fn(*this, op[i]);
        } else {
          fetches = n * fetch_cost;
          for (unsigned i = 0; i < n; ++i) {
            if ((op[i].cond_mask >> (st.cpsr >> 28)) & 1) extra += op[i].fn(*this, op[i]);
          }
        }
        cycles += fetches + extra;
        count += n;
        last = pc + (n - 1) * kStep;
        pc += n * kStep;
      } else {
        uint32_t cost = (Thumb && (pc & 2)) ? odd_cost : fetch_cost;
        if (Thumb || ((op->cond_mask >> (st.cpsr >> 28)) & 1)) cost += op->fn(*this, *op);
        cycles += cost;
        ++count;
        last = pc;
        pc += kStep;
      }
    } else {
      const uint32_t cost = (Thumb && (pc & 2)) ? odd_cost : fetch_cost;
      last = pc;
      if (!Thumb && !((op->cond_mask >> (st.cpsr >> 28)) & 1)) {
        cycles += cost;
        ++count;
        pc += kStep;
      } else {
        cycles_ = cycles;
        instructions_ = count;
        current_pc_ = pc;
        next_pc_ = pc + kStep;
        st.r[15] = pc + 2 * kStep;
        const uint32_t extra = op->fn(*this, *op);
        pc = next_pc_;
        st.r[15] = pc;
        cycles = cycles_ + cost + extra;
        count = instructions_ + 1;
        stop = stop_at_;
      }
    }
    // A run that wraps around its window's memory may have left the window.
    if ((pc & mask) == 0) window = ~0u;
  }
  cycles_ = cycles;
  instructions_ = count;
  current_pc_ = last;
  st.r[15] = pc;
}

template void Cpu::run_blocks<false>();
template void Cpu::run_blocks<true>();

}  // namespace sam7sim
