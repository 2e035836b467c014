#include "generator.h"

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace armdiff {
namespace {

constexpr uint32_t kBufferEnd = kBufferBase + kBufferSize;
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
constexpr unsigned kAlways = 14;  // condition code AL

const char* const kReg[16] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                              "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
const char* const kCond[15] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                               "hi", "ls", "ge", "lt", "gt", "le", ""};
const char* const kShift[4] = {"lsl", "lsr", "asr", "ror"};

constexpr uint16_t bit(unsigned reg) { return uint16_t(1u << reg); }

std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string register_list(uint16_t mask) {
  std::string text = "{";
  for (unsigned reg = 0; reg < 16; ++reg) {
    if (mask & bit(reg)) {
      if (text.size() > 1) text += ", ";
      text += kReg[reg];
    }
  }
  return text + "}";
}

// splitmix64: small, fast and the same on every host.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t word() { return uint32_t(next() >> 32); }
  // 0 <= result < n
  uint32_t below(uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  Program run(unsigned instructions);

 private:
  // ---- output
  void op(const std::string& text) {  // an instruction of the random mix
    *out_ += "\t" + text + "\n";
    ++count_;
    ++since_pool_;
  }
  void setup(const std::string& text) {  // an instruction that prepares one
    *out_ += "\t" + text + "\n";
    ++setups_;
    ++since_pool_;
  }
  void raw(const std::string& text) { *out_ += text + "\n"; }
  std::string label() { return strf("L%u", labels_++); }
  void literal_pool();

  // ---- registers and what the generator knows about their values
  uint32_t value();
  unsigned dest(uint16_t avoid = 0);                 // r0-r14, not reserved
  unsigned source(bool pc_ok, uint16_t avoid = 0);   // r0-r14, or r15 too
  unsigned low_dest(uint16_t avoid = 0);             // r0-r7, not reserved
  unsigned low_source(uint16_t avoid = 0);
  unsigned base_register(unsigned limit);            // r0 to r(limit-1)
  unsigned condition() { return rng_.chance(70) ? kAlways : rng_.below(14); }
  void clobber(unsigned reg) { known_[reg].reset(); }
  void clobber_list(uint16_t mask);
  void load_constant(unsigned reg, uint32_t value);
  uint32_t pointer(unsigned reg, uint32_t align, uint32_t before, uint32_t after);
  uint32_t thumb_sp_pointer(uint32_t before, uint32_t after);
  uint32_t nearby(uint32_t base, uint32_t align, uint32_t reach);
  uint32_t index_for(uint32_t magnitude, std::string& shift);
  void merge(const std::array<std::optional<uint32_t>, 16>& other);

  // ---- ARM state
  void arm_any();
  void arm_straight();
  void arm_region(unsigned n);
  void arm_skippable(const std::string& target, unsigned n);
  std::string arm_operand2(bool& register_shift, bool& carry_edge);
  void arm_data_processing();
  void arm_multiply();
  void arm_transfer();
  void arm_halfword();
  void arm_block();
  void arm_swap();
  void arm_status();
  void arm_branch();
  void arm_branch_link();
  void arm_call();
  void arm_jump();
  void arm_checkpoint();
  void arm_observe_flags();
  void thumb_excursion();

  // ---- Thumb state
  void thumb_any();
  void thumb_straight();
  void thumb_region(unsigned n);
  void thumb_skippable(const std::string& target, unsigned n);
  void thumb_shift_immediate();
  void thumb_add_subtract();
  void thumb_immediate();
  void thumb_alu();
  void thumb_high_register();
  void thumb_register_offset();
  void thumb_immediate_offset();
  void thumb_sp_relative();
  void thumb_address();
  void thumb_push_pop();
  void thumb_block();
  void thumb_branch();
  void thumb_branch_link();
  void thumb_jump();
  void thumb_checkpoint();

  Rng rng_;
  std::string main_, subroutines_;
  std::string* out_ = &main_;
  std::array<std::optional<uint32_t>, 16> known_{};
  uint16_t reserved_ = 0;  // registers the code being generated must not write
  unsigned labels_ = 0;
  unsigned count_ = 0, setups_ = 0, since_pool_ = 0;
};

// ------------------------------------------------------------------ helpers

// Register values: mostly random, often one of the values where carries,
// overflows and shifts have their edge cases.
uint32_t Generator::value() {
  static const uint32_t kSpecial[] = {0,          1,          2,          31,         32,
                                      33,         0xFF,       0x100,      0xFFFF,     0x10000,
                                      0xFFFF0000, 0x40000000, 0x7FFFFFFF, 0x80000000, 0x80000001,
                                      0xFFFFFFFE, 0xFFFFFFFF};
  if (rng_.chance(30)) return kSpecial[rng_.below(std::size(kSpecial))];
  return rng_.word();
}

unsigned Generator::dest(uint16_t avoid) {
  for (;;) {
    unsigned reg = rng_.below(15);
    if (!((reserved_ | avoid) & bit(reg))) return reg;
  }
}

unsigned Generator::source(bool pc_ok, uint16_t avoid) {
  for (;;) {
    unsigned reg = pc_ok && rng_.chance(4) ? kPc : rng_.below(15);
    if (!(avoid & bit(reg))) return reg;
  }
}

unsigned Generator::low_dest(uint16_t avoid) {
  for (;;) {
    unsigned reg = rng_.below(8);
    if (!((reserved_ | avoid) & bit(reg))) return reg;
  }
}

unsigned Generator::low_source(uint16_t avoid) {
  for (;;) {
    unsigned reg = rng_.below(8);
    if (!(avoid & bit(reg))) return reg;
  }
}

// A base for a memory access: often one that already points into the
// buffer, so that writeback results are used again.
unsigned Generator::base_register(unsigned limit) {
  unsigned candidates[15], n = 0;
  for (unsigned reg = 0; reg < limit; ++reg)
    if (!(reserved_ & bit(reg)) && known_[reg] && *known_[reg] >= kBufferBase &&
        *known_[reg] < kBufferEnd)
      candidates[n++] = reg;
  if (n && rng_.chance(70)) return candidates[rng_.below(n)];
  return limit == 8 ? low_dest() : dest();
}

void Generator::clobber_list(uint16_t mask) {
  for (unsigned reg = 0; reg < 16; ++reg)
    if (mask & bit(reg)) clobber(reg);
}

// A literal load; in Thumb state only for r0-r7.
void Generator::load_constant(unsigned reg, uint32_t value) {
  if (known_[reg] == value) return;
  setup(strf("ldr %s, =0x%08x", kReg[reg], value));
  known_[reg] = value;
}

// Leaves `reg` holding an address B, a multiple of `align`, with
// [B - before, B + after) inside the data buffer, and returns B. A register
// that already holds such an address is mostly kept, so that pointers
// updated by writeback get used again.
uint32_t Generator::pointer(unsigned reg, uint32_t align, uint32_t before, uint32_t after) {
  uint32_t lo = kBufferBase + before, hi = kBufferEnd - after;
  lo = (lo + align - 1) / align * align;
  if (known_[reg]) {
    uint32_t b = *known_[reg];
    if (b % align == 0 && b >= lo && b <= hi && rng_.chance(90)) return b;
  }
  uint32_t b = lo + align * rng_.below((hi - lo) / align + 1);
  load_constant(reg, b);
  return b;
}

// The stack pointer as a Thumb pointer: set through a low register.
uint32_t Generator::thumb_sp_pointer(uint32_t before, uint32_t after) {
  uint32_t lo = kBufferBase + before, hi = kBufferEnd - after;
  if (known_[kSp]) {
    uint32_t b = *known_[kSp];
    if (b % 4 == 0 && b >= lo && b <= hi && rng_.chance(75)) return b;
  }
  uint32_t b = lo + 4 * rng_.below((hi - lo) / 4 + 1);
  unsigned temp = low_dest();
  load_constant(temp, b);
  setup(strf("mov sp, %s", kReg[temp]));
  known_[kSp] = b;
  return b;
}

// An address for an access of `align` bytes within `reach` of `base`,
// often close to it.
uint32_t Generator::nearby(uint32_t base, uint32_t align, uint32_t reach) {
  if (rng_.chance(50)) reach = std::min<uint32_t>(reach, 64);
  uint32_t lo = std::max(kBufferBase, base - reach);
  uint32_t hi = std::min(kBufferEnd - align, base + reach);
  lo = (lo + align - 1) / align * align;
  return lo + align * rng_.below((hi - lo) / align + 1);
}

// An index register value whose shifted value is `magnitude`, with random
// bits where the shift discards them. Sets `shift` to the operand's shift
// text (", lsl #3", or nothing).
uint32_t Generator::index_for(uint32_t magnitude, std::string& shift) {
  shift.clear();
  unsigned kind = rng_.below(5);
  unsigned free_low = magnitude ? std::countr_zero(magnitude) : 32;
  unsigned free_high = magnitude ? std::countl_zero(magnitude) : 32;
  if (kind == 1 && free_low > 0) {  // LSL #1..31
    unsigned n = 1 + rng_.below(std::min(free_low, 31u));
    shift = strf(", lsl #%u", n);
    return (magnitude >> n) | (rng_.word() << (32 - n));
  }
  if (kind == 2 && free_high > 0) {  // LSR #1..32
    unsigned n = 1 + rng_.below(std::min(free_high, 32u));
    shift = strf(", lsr #%u", n);
    if (n == 32) return rng_.word();
    return (magnitude << n) | (rng_.word() & ((1u << n) - 1));
  }
  if (kind == 3 && free_high > 1) {  // ASR #1..32, sign bit clear
    unsigned n = 1 + rng_.below(std::min(free_high - 1, 32u));
    shift = strf(", asr #%u", n);
    if (n == 32) return rng_.word() & 0x7FFFFFFF;
    return (magnitude << n) | (rng_.word() & ((1u << n) - 1));
  }
  if (kind == 4) {  // ROR #1..31
    unsigned n = 1 + rng_.below(31);
    shift = strf(", ror #%u", n);
    return std::rotl(magnitude, int(n));
  }
  return magnitude;
}

// After code that may or may not have run, only what both paths agree on
// is known.
void Generator::merge(const std::array<std::optional<uint32_t>, 16>& other) {
  for (unsigned reg = 0; reg < 16; ++reg)
    if (known_[reg] != other[reg]) known_[reg].reset();
}

void Generator::literal_pool() {
  std::string over = label();
  raw("\tb " + over);
  raw("\t.ltorg");
  raw(over + ":");
  since_pool_ = 0;
}

// ---------------------------------------------------------------- ARM state

void Generator::arm_any() {
  unsigned pick = rng_.below(100);
  if (pick < 6) return arm_branch();
  if (pick < 9) return arm_branch_link();
  if (pick < 12) return arm_call();
  if (pick < 15) return arm_jump();
  if (pick < 19) return arm_checkpoint();
  if (pick < 22) return thumb_excursion();
  arm_straight();
}

void Generator::arm_straight() {
  unsigned pick = rng_.below(100);
  if (pick < 40) return arm_data_processing();
  if (pick < 50) return arm_multiply();
  if (pick < 64) return arm_transfer();
  if (pick < 74) return arm_halfword();
  if (pick < 84) return arm_block();
  if (pick < 88) return arm_swap();
  arm_status();
}

void Generator::arm_region(unsigned n) {
  for (unsigned i = 0; i < n; ++i) arm_straight();
}

// n instructions that a forward branch may skip, then its target.
void Generator::arm_skippable(const std::string& target, unsigned n) {
  auto before = known_;
  arm_region(n);
  merge(before);
  raw(target + ":");
}

// Immediate (imm8 with an explicit rotation, so that the carry-out is the
// one chosen), register with an immediate shift or RRX, or register shifted
// by a register. `carry_edge` says the shifter's carry-out is one of its
// corner cases.
std::string Generator::arm_operand2(bool& register_shift, bool& carry_edge) {
  unsigned form = rng_.below(100);
  register_shift = false;
  if (form < 25) {
    uint32_t imm8 = rng_.chance(30) ? (rng_.chance(50) ? 0xFF : 0x80) : rng_.below(256);
    unsigned rotate = 2 * rng_.below(16);
    carry_edge = rotate != 0;
    return strf("#%u, %u", imm8, rotate);
  }
  if (form < 65) {
    const char* rm = kReg[source(true)];
    unsigned kind = rng_.below(5);  // LSL, LSR, ASR, ROR, RRX
    if (kind == 4) {
      carry_edge = true;
      return strf("%s, rrx", rm);
    }
    unsigned n = kind == 0   ? rng_.below(32)
                 : kind == 3 ? 1 + rng_.below(31)
                 : rng_.chance(30) ? 32 : 1 + rng_.below(32);
    carry_edge = n == 32;
    return n ? strf("%s, %s #%u", rm, kShift[kind], n) : rm;
  }
  // Shift by Rs[7:0]: random values mostly shift by more than 32, so the
  // amount is often set to one around the edges, with junk above bit 7.
  register_shift = true;
  carry_edge = false;
  unsigned rs;
  if (rng_.chance(70)) {
    // 32 is where each shift type has its own carry rule.
    static const uint32_t kAmounts[] = {0, 1, 31, 33, 64, 96, 255};
    carry_edge = rng_.chance(70);
    uint32_t amount = !carry_edge        ? rng_.below(40)
                      : rng_.chance(30) ? 32
                                         : kAmounts[rng_.below(std::size(kAmounts))];
    rs = dest();
    load_constant(rs, (rng_.word() & 0xFFFFFF00) | amount);
  } else {
    rs = source(false);
  }
  unsigned rm = source(false);
  return strf("%s, %s %s", kReg[rm], kShift[rng_.below(4)], kReg[rs]);
}

// With a shifter corner case the instruction is mostly a flag-setting
// logical one, where the shifter's carry-out becomes C.
void Generator::arm_data_processing() {
  static const char* const kOp[16] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                      "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};
  static const unsigned kLogical[8] = {0, 1, 8, 9, 12, 13, 14, 15};
  bool register_shift, carry_edge;
  std::string op2 = arm_operand2(register_shift, carry_edge);
  unsigned opcode = carry_edge && rng_.chance(60) ? kLogical[rng_.below(8)] : rng_.below(16);
  bool compare = opcode >= 8 && opcode <= 11;
  bool move = opcode == 13 || opcode == 15;
  const char* s = !compare && rng_.chance(carry_edge ? 75 : 40) ? "s" : "";
  const char* cond = kCond[condition()];
  // With a register-specified shift no operand may be the PC.
  unsigned rn = source(!register_shift);
  if (compare) {
    op(strf("%s%s %s, %s", kOp[opcode], cond, kReg[rn], op2.c_str()));
    return;
  }
  unsigned rd = dest();
  if (move)
    op(strf("%s%s%s %s, %s", kOp[opcode], s, cond, kReg[rd], op2.c_str()));
  else
    op(strf("%s%s%s %s, %s, %s", kOp[opcode], s, cond, kReg[rd], kReg[rn], op2.c_str()));
  clobber(rd);
  if (carry_edge && *s && rng_.chance(60)) arm_observe_flags();
}

// MUL/MLA need Rd != Rm; the long forms need RdLo, RdHi and Rm distinct.
void Generator::arm_multiply() {
  unsigned kind = rng_.below(6);
  const char* s = rng_.chance(40) ? "s" : "";
  const char* cond = kCond[condition()];
  if (kind < 2) {
    unsigned rd = dest();
    unsigned rm = source(false, bit(rd));
    unsigned rs = source(false);
    if (kind == 0)
      op(strf("mul%s%s %s, %s, %s", s, cond, kReg[rd], kReg[rm], kReg[rs]));
    else
      op(strf("mla%s%s %s, %s, %s, %s", s, cond, kReg[rd], kReg[rm], kReg[rs],
              kReg[source(false)]));
    clobber(rd);
    return;
  }
  static const char* const kLong[4] = {"umull", "umlal", "smull", "smlal"};
  unsigned lo = dest();
  unsigned hi = dest(bit(lo));
  unsigned rm, rs;
  bool zero_low_word = *s && rng_.chance(25);
  if (zero_low_word) {
    // Operands whose product has a zero low word: Z must come from all 64 bits.
    rm = dest(bit(lo) | bit(hi));
    rs = dest(bit(rm));
    load_constant(rm, rng_.word() << 16);
    load_constant(rs, rng_.word() << 16);
  } else {
    rm = source(false, bit(lo) | bit(hi));
    rs = source(false);
  }
  op(strf("%s%s%s %s, %s, %s, %s", kLong[kind - 2], s, cond, kReg[lo], kReg[hi], kReg[rm],
          kReg[rs]));
  clobber(lo);
  clobber(hi);
  if (zero_low_word) arm_observe_flags();
}

// LDR/STR/LDRB/STRB with every addressing mode, and the T forms
// (post-indexed only). Writeback never has Rd == Rn or Rm == Rn.
void Generator::arm_transfer() {
  bool load = rng_.chance(50);
  uint32_t size = rng_.chance(35) ? 1 : 4;
  unsigned mode = rng_.below(7);  // offset, pre-indexed, post-indexed; immediate then register; T
  bool translated = mode == 6;
  bool use_register = (mode >= 3 && mode <= 5) || (translated && rng_.chance(50));
  bool post = mode == 2 || mode == 5 || translated;
  bool writeback = mode != 0 && mode != 3;
  unsigned cond = condition();
  unsigned rb = base_register(15);
  uint16_t avoid = writeback ? bit(rb) : 0;
  unsigned rd = load ? dest(avoid) : source(false, avoid);
  uint32_t base = pointer(rb, size, 0, size);
  uint32_t target = nearby(base, size, use_register ? kBufferSize : 4095);
  int32_t offset = int32_t(target - base);
  std::string address;
  if (use_register) {
    unsigned rm = dest(bit(rb));
    std::string shift;
    load_constant(rm, index_for(uint32_t(offset < 0 ? -offset : offset), shift));
    const char* sign = offset < 0 || (offset == 0 && rng_.chance(50)) ? "-" : "";
    if (post)
      address = strf("[%s], %s%s%s", kReg[rb], sign, kReg[rm], shift.c_str());
    else
      address = strf("[%s, %s%s%s]%s", kReg[rb], sign, kReg[rm], shift.c_str(), writeback ? "!" : "");
  } else if (post) {
    address = strf("[%s], #%d", kReg[rb], offset);
  } else {
    address = strf("[%s, #%d]%s", kReg[rb], offset, writeback ? "!" : "");
  }
  op(strf("%s%s%s%s %s, %s", load ? "ldr" : "str", size == 1 ? "b" : "", translated ? "t" : "",
          kCond[cond], kReg[rd], address.c_str()));
  if (writeback) {
    if (cond == kAlways)
      known_[rb] = target;
    else
      clobber(rb);
  }
  if (load) clobber(rd);
}

// LDRH/STRH/LDRSB/LDRSH: 8-bit immediate or register offset, no shift.
void Generator::arm_halfword() {
  static const char* const kName[4] = {"ldrh", "strh", "ldrsb", "ldrsh"};
  unsigned kind = rng_.below(4);
  bool load = kind != 1;
  uint32_t size = kind == 2 ? 1 : 2;
  unsigned mode = rng_.below(6);
  bool use_register = mode >= 3;
  bool post = mode % 3 == 2;
  bool writeback = mode % 3 != 0;
  unsigned cond = condition();
  unsigned rb = base_register(15);
  uint16_t avoid = writeback ? bit(rb) : 0;
  unsigned rd = load ? dest(avoid) : source(false, avoid);
  uint32_t base = pointer(rb, size, 0, size);
  uint32_t target = nearby(base, size, use_register ? kBufferSize : 255);
  int32_t offset = int32_t(target - base);
  std::string operand;
  if (use_register) {
    unsigned rm = dest(bit(rb));
    load_constant(rm, uint32_t(offset < 0 ? -offset : offset));
    operand = strf("%s%s", offset < 0 ? "-" : "", kReg[rm]);
  } else {
    operand = strf("#%d", offset);
  }
  std::string address = post ? strf("[%s], %s", kReg[rb], operand.c_str())
                             : strf("[%s, %s]%s", kReg[rb], operand.c_str(), writeback ? "!" : "");
  op(strf("%s%s %s, %s", kName[kind], kCond[cond], kReg[rd], address.c_str()));
  if (writeback) {
    if (cond == kAlways)
      known_[rb] = target;
    else
      clobber(rb);
  }
  if (load) clobber(rd);
}

// LDM/STM in all four modes, without the PC and without the S bit. With
// writeback an LDM never has its base in the list, and an STM only as the
// lowest register (it then stores the original value).
void Generator::arm_block() {
  static const char* const kMode[4] = {"ia", "ib", "da", "db"};
  bool load = rng_.chance(50);
  unsigned mode = rng_.below(4);
  bool writeback = rng_.chance(50);
  unsigned cond = condition();
  unsigned rb = base_register(15);
  uint16_t list = 0;
  unsigned density = 10 + rng_.below(40);
  for (unsigned reg = 0; reg < 15; ++reg)
    if (rng_.chance(density)) list |= bit(reg);
  if (load) list &= uint16_t(~reserved_);
  if (writeback && (load || (list & (bit(rb) - 1)))) list &= uint16_t(~bit(rb));
  if (!list) list = bit(load ? dest(writeback ? bit(rb) : 0) : source(false));
  uint32_t bytes = 4 * uint32_t(std::popcount(list));
  // Bytes the transfer reaches below and above the base: IA [B, B+n),
  // IB [B+4, B+n+4), DA [B-n+4, B+4), DB [B-n, B).
  const uint32_t before[4] = {0, 0, bytes - 4, bytes};
  const uint32_t after[4] = {bytes, bytes + 4, 4, 0};
  uint32_t base = pointer(rb, 4, before[mode], after[mode]);
  op(strf("%s%s%s %s%s, %s", load ? "ldm" : "stm", kMode[mode], kCond[cond], kReg[rb],
          writeback ? "!" : "", register_list(list).c_str()));
  if (writeback) {
    if (cond == kAlways)
      known_[rb] = mode < 2 ? base + bytes : base - bytes;
    else
      clobber(rb);
  }
  if (load) clobber_list(list);
}

// SWP/SWPB: Rn differs from Rd and Rm.
void Generator::arm_swap() {
  uint32_t size = rng_.chance(40) ? 1 : 4;
  unsigned cond = condition();
  unsigned rn = base_register(15);
  pointer(rn, size, 0, size);
  unsigned rd = dest(bit(rn));
  unsigned rm = source(false, bit(rn));
  op(strf("swp%s%s %s, %s, [%s]", size == 1 ? "b" : "", kCond[cond], kReg[rd], kReg[rm],
          kReg[rn]));
  clobber(rd);
}

// MRS, and MSR of the flags; in User mode writes to the other fields have
// no effect, which is worth checking too.
void Generator::arm_status() {
  const char* cond = kCond[condition()];
  switch (rng_.below(5)) {
    case 0: {
      unsigned rd = dest();
      op(strf("mrs%s %s, cpsr", cond, kReg[rd]));
      clobber(rd);
      return;
    }
    case 1:
      op(strf("msr%s cpsr_f, #0x%08x", cond, rng_.below(16) << 28));
      return;
    case 2:
      op(strf("msr%s cpsr_f, %s", cond, kReg[source(false)]));
      return;
    case 3: {
      static const char* const kFields[] = {"c", "x", "s", "fc", "fsxc"};
      op(strf("msr%s cpsr_%s, %s", cond, kFields[rng_.below(std::size(kFields))],
              kReg[source(false)]));
      return;
    }
    default:
      op(strf("msr%s cpsr_c, #0x%02x", cond, rng_.chance(50) ? 0x1F : 0xD3));
      return;
  }
}

void Generator::arm_branch() {
  std::string target = label();
  op(strf("b%s %s", kCond[rng_.below(15)], target.c_str()));
  arm_skippable(target, 1 + rng_.below(5));
}

// BL over a few instructions: only the link register changes.
void Generator::arm_branch_link() {
  std::string target = label();
  op(strf("bl%s %s", kCond[condition()], target.c_str()));
  clobber(kLr);
  arm_skippable(target, rng_.below(4));
}

// BL to a subroutine that returns with BX LR or MOV PC, LR.
void Generator::arm_call() {
  std::string target = strf("S%u", labels_++);
  unsigned cond = condition();
  op(strf("bl%s %s", kCond[cond], target.c_str()));
  clobber(kLr);
  auto before = known_;
  out_ = &subroutines_;
  raw("\t.arm");
  raw("\t.align 2");
  raw(target + ":");
  reserved_ |= bit(kLr);
  arm_region(2 + rng_.below(6));
  op(rng_.chance(50) ? "bx lr" : "mov pc, lr");
  raw("\t.ltorg");
  reserved_ &= uint16_t(~bit(kLr));
  out_ = &main_;
  if (cond != kAlways) merge(before);
}

// A forward jump by BX to ARM code, LDR PC from a literal, or MOV PC, Rm.
void Generator::arm_jump() {
  std::string target = label();
  const char* cond = kCond[condition()];
  if (rng_.chance(30)) {
    op(strf("ldr%s pc, =%s", cond, target.c_str()));
  } else {
    unsigned rx = dest();
    setup(strf("ldr %s, =%s", kReg[rx], target.c_str()));
    clobber(rx);
    if (rng_.chance(50))
      op(strf("bx%s %s", cond, kReg[rx]));
    else
      op(strf("mov%s pc, %s", cond, kReg[rx]));
  }
  arm_skippable(target, 1 + rng_.below(4));
}

// Stores every register and the CPSR into the buffer, where the checksum
// sees them: intermediate results and flags count, not only the last ones.
void Generator::arm_checkpoint() {
  unsigned rb = base_register(15);
  pointer(rb, 4, 0, 64);
  op(strf("stmia %s, {r0-r14}", kReg[rb]));
  unsigned rx = dest(bit(rb));
  op(strf("mrs %s, cpsr", kReg[rx]));
  op(strf("str %s, [%s, #60]", kReg[rx], kReg[rb]));
  clobber(rx);
}

// The flags just set, stored into the buffer before later instructions
// overwrite them.
void Generator::arm_observe_flags() {
  unsigned rb = base_register(15);
  pointer(rb, 4, 0, 4);
  unsigned rx = dest(bit(rb));
  op(strf("mrs %s, cpsr", kReg[rx]));
  op(strf("str %s, [%s]", kReg[rx], kReg[rb]));
  clobber(rx);
}

// BX into a stretch of Thumb code, and back to ARM by BX Rm or BX PC.
void Generator::thumb_excursion() {
  std::string entry = label();
  unsigned rx = dest();
  setup(strf("ldr %s, =%s+1", kReg[rx], entry.c_str()));
  clobber(rx);
  op(strf("bx %s", kReg[rx]));
  raw("\t.thumb");
  raw(entry + ":");
  // Thumb literal loads reach 1 KB forward, to the pool at the way back:
  // the stretch stays well below that.
  unsigned n = 8 + rng_.below(33), start = count_ + setups_;
  for (unsigned i = 0; i < n && count_ + setups_ - start < 200; ++i) thumb_any();
  if (rng_.chance(50)) {
    raw("\t.align 2");  // BX PC must sit at a word address; it continues at +4
    op("bx pc");
    raw("\tnop");
    raw("\t.arm");
    literal_pool();
  } else {
    std::string back = label();
    unsigned ry = low_dest();
    setup(strf("ldr %s, =%s", kReg[ry], back.c_str()));
    clobber(ry);
    op(strf("bx %s", kReg[ry]));
    raw("\t.ltorg");
    raw("\t.arm");
    raw("\t.align 2");
    raw(back + ":");
    since_pool_ = 0;
  }
}

// -------------------------------------------------------------- Thumb state

void Generator::thumb_any() {
  unsigned pick = rng_.below(100);
  if (pick < 8) return thumb_branch();
  if (pick < 14) return thumb_branch_link();
  if (pick < 16) return thumb_jump();
  if (pick < 19) return thumb_checkpoint();
  thumb_straight();
}

void Generator::thumb_straight() {
  unsigned pick = rng_.below(100);
  if (pick < 8) return thumb_shift_immediate();
  if (pick < 16) return thumb_add_subtract();
  if (pick < 24) return thumb_immediate();
  if (pick < 44) return thumb_alu();
  if (pick < 52) return thumb_high_register();
  if (pick < 56) {
    unsigned rd = low_dest();
    op(strf("ldr %s, =0x%08x", kReg[rd], value()));
    clobber(rd);
    return;
  }
  if (pick < 64) return thumb_register_offset();
  if (pick < 72) return thumb_immediate_offset();
  if (pick < 78) return thumb_sp_relative();
  if (pick < 84) return thumb_address();
  if (pick < 92) return thumb_push_pop();
  thumb_block();
}

void Generator::thumb_region(unsigned n) {
  for (unsigned i = 0; i < n; ++i) thumb_straight();
}

void Generator::thumb_skippable(const std::string& target, unsigned n) {
  auto before = known_;
  thumb_region(n);
  merge(before);
  raw(target + ":");
}

void Generator::thumb_shift_immediate() {
  unsigned rd = low_dest(), rm = low_source();
  switch (rng_.below(3)) {
    case 0: op(strf("lsls %s, %s, #%u", kReg[rd], kReg[rm], rng_.below(32))); break;
    case 1: op(strf("lsrs %s, %s, #%u", kReg[rd], kReg[rm], 1 + rng_.below(32))); break;
    default: op(strf("asrs %s, %s, #%u", kReg[rd], kReg[rm], 1 + rng_.below(32))); break;
  }
  clobber(rd);
}

void Generator::thumb_add_subtract() {
  unsigned rd = low_dest(), rn = low_source();
  const char* name = rng_.chance(50) ? "adds" : "subs";
  if (rng_.chance(50))
    op(strf("%s %s, %s, %s", name, kReg[rd], kReg[rn], kReg[low_source()]));
  else
    op(strf("%s %s, %s, #%u", name, kReg[rd], kReg[rn], rng_.below(8)));
  clobber(rd);
}

void Generator::thumb_immediate() {
  static const char* const kName[4] = {"movs", "cmp", "adds", "subs"};
  unsigned kind = rng_.below(4);
  unsigned rd = kind == 1 ? low_source() : low_dest();
  op(strf("%s %s, #%u", kName[kind], kReg[rd], rng_.below(256)));
  if (kind != 1) clobber(rd);
}

// The register-to-register ALU operations. Shifts by a register use
// Rs[7:0], so the amount is often loaded; MUL needs Rd != Rm.
void Generator::thumb_alu() {
  static const char* const kName[16] = {"ands", "eors", "lsls", "lsrs", "asrs", "adcs",
                                        "sbcs", "rors", "tst",  "negs", "cmp",  "cmn",
                                        "orrs", "muls", "bics", "mvns"};
  unsigned opcode = rng_.below(16);
  bool compare = opcode == 8 || opcode == 10 || opcode == 11;
  bool shift = (opcode >= 2 && opcode <= 4) || opcode == 7;
  unsigned rd = compare ? low_source() : low_dest();
  unsigned rm;
  if (shift && rng_.chance(50)) {
    rm = low_dest(bit(rd));
    static const uint32_t kAmounts[] = {0, 1, 31, 32, 33, 255};
    uint32_t amount = rng_.chance(50) ? kAmounts[rng_.below(std::size(kAmounts))] : rng_.below(40);
    load_constant(rm, (rng_.word() & 0xFFFFFF00) | amount);
  } else {
    rm = low_source(opcode == 13 ? bit(rd) : 0);
  }
  if (opcode == 13)
    op(strf("muls %s, %s, %s", kReg[rd], kReg[rm], kReg[rd]));
  else
    op(strf("%s %s, %s", kName[opcode], kReg[rd], kReg[rm]));
  if (!compare) clobber(rd);
}

// ADD, CMP and MOV with at least one of r8-r15 (two low registers are not
// allowed there); never into the PC. CMP takes neither SP nor PC as Rm,
// nor does an instruction that writes SP.
void Generator::thumb_high_register() {
  unsigned kind = rng_.below(3);
  unsigned rd = kind == 1 ? rng_.below(15) : dest();
  bool no_sp_pc = kind == 1 || rd == kSp;
  unsigned rm;
  do {
    rm = rd < 8 ? 8 + rng_.below(8) : rng_.below(16);
  } while (no_sp_pc && (rm == kSp || rm == kPc));
  static const char* const kName[3] = {"add", "cmp", "mov"};
  op(strf("%s %s, %s", kName[kind], kReg[rd], kReg[rm]));
  if (kind == 2 && rm != kPc)
    known_[rd] = known_[rm];
  else if (kind != 1)
    clobber(rd);
}

// [Rb, Ro]: any base inside the buffer, the offset register makes up the
// aligned address (and may be negative).
void Generator::thumb_register_offset() {
  static const char* const kName[8] = {"str", "strh", "strb", "ldrsb",
                                       "ldr", "ldrh", "ldrb", "ldrsh"};
  static const uint32_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
  unsigned kind = rng_.below(8);
  bool load = kind >= 3;
  unsigned rb = base_register(8);
  unsigned ro = low_dest(bit(rb));
  uint32_t base = pointer(rb, 1, 0, 1);
  uint32_t target = nearby(base, kSize[kind], kBufferSize);
  load_constant(ro, target - base);
  unsigned rd = load ? low_dest() : low_source();
  op(strf("%s %s, [%s, %s]", kName[kind], kReg[rd], kReg[rb], kReg[ro]));
  if (load) clobber(rd);
}

void Generator::thumb_immediate_offset() {
  static const char* const kName[6] = {"str", "ldr", "strb", "ldrb", "strh", "ldrh"};
  static const uint32_t kSize[6] = {4, 4, 1, 1, 2, 2};
  unsigned kind = rng_.below(6);
  bool load = kind % 2 == 1;
  uint32_t size = kSize[kind];
  uint32_t offset = size * rng_.below(32);
  unsigned rb = base_register(8);
  pointer(rb, size, 0, offset + size);
  unsigned rd = load ? low_dest() : low_source();
  op(strf("%s %s, [%s, #%u]", kName[kind], kReg[rd], kReg[rb], offset));
  if (load) clobber(rd);
}

void Generator::thumb_sp_relative() {
  bool load = rng_.chance(50);
  uint32_t offset = 4 * rng_.below(256);
  thumb_sp_pointer(0, offset + 4);
  unsigned rd = load ? low_dest() : low_source();
  op(strf("%s %s, [sp, #%u]", load ? "ldr" : "str", kReg[rd], offset));
  if (load) clobber(rd);
}

// ADD Rd, PC/SP, #imm and ADD/SUB SP, #imm.
void Generator::thumb_address() {
  unsigned kind = rng_.below(3);
  if (kind < 2) {
    unsigned rd = low_dest();
    op(strf("add %s, %s, #%u", kReg[rd], kind == 0 ? "pc" : "sp", 4 * rng_.below(256)));
    clobber(rd);
    return;
  }
  uint32_t amount = 4 * rng_.below(128);
  bool up = rng_.chance(50);
  op(strf("%s sp, #%u", up ? "add" : "sub", amount));
  if (known_[kSp]) known_[kSp] = up ? *known_[kSp] + amount : *known_[kSp] - amount;
}

void Generator::thumb_push_pop() {
  uint16_t list = uint16_t(rng_.below(256));
  if (rng_.chance(50)) {
    bool link = rng_.chance(40);
    if (!list && !link) list = bit(low_source());
    uint32_t bytes = 4 * uint32_t(std::popcount(list) + link);
    uint32_t base = thumb_sp_pointer(bytes, 0);
    op(strf("push %s", register_list(uint16_t(list | (link ? bit(kLr) : 0))).c_str()));
    known_[kSp] = base - bytes;
  } else {
    if (!list) list = bit(low_dest());
    uint32_t bytes = 4 * uint32_t(std::popcount(list));
    uint32_t base = thumb_sp_pointer(0, bytes);
    op(strf("pop %s", register_list(list).c_str()));
    clobber_list(list);
    known_[kSp] = base + bytes;
  }
}

// LDMIA/STMIA Rb!: an LDMIA never has Rb in the list, an STMIA only as its
// lowest register.
void Generator::thumb_block() {
  bool load = rng_.chance(50);
  unsigned rb = base_register(8);
  uint16_t list = uint16_t(rng_.below(256));
  if (load || (list & (bit(rb) - 1))) list &= uint16_t(~bit(rb));
  if (!list) list = bit(load ? low_dest(bit(rb)) : low_source());
  uint32_t bytes = 4 * uint32_t(std::popcount(list));
  uint32_t base = pointer(rb, 4, 0, bytes);
  op(strf("%s %s!, %s", load ? "ldmia" : "stmia", kReg[rb], register_list(list).c_str()));
  if (load) clobber_list(list);
  known_[rb] = base + bytes;
}

void Generator::thumb_branch() {
  std::string target = label();
  op(strf("b%s %s", kCond[rng_.below(15)], target.c_str()));
  thumb_skippable(target, 1 + rng_.below(5));
}

// BL (a pair of halfwords) over a few instructions, or to a Thumb
// subroutine that returns with BX LR.
void Generator::thumb_branch_link() {
  if (rng_.chance(40)) {
    std::string target = label();
    op("bl " + target);
    clobber(kLr);
    thumb_skippable(target, rng_.below(3));
    return;
  }
  std::string target = strf("T%u", labels_++);
  op("bl " + target);
  clobber(kLr);
  out_ = &subroutines_;
  raw("\t.thumb");
  raw(target + ":");
  reserved_ |= bit(kLr);
  thumb_region(2 + rng_.below(5));
  op("bx lr");
  raw("\t.ltorg");
  reserved_ &= uint16_t(~bit(kLr));
  out_ = &main_;
}

// The low registers and LR into the buffer, for the checksum.
void Generator::thumb_checkpoint() {
  uint32_t base = thumb_sp_pointer(36, 0);
  op("push {r0-r7, lr}");
  known_[kSp] = base - 36;
}

// MOV PC, Rm: a jump that stays in Thumb state.
void Generator::thumb_jump() {
  std::string target = label();
  unsigned rx = low_dest();
  setup(strf("ldr %s, =%s", kReg[rx], target.c_str()));
  clobber(rx);
  op(strf("mov pc, %s", kReg[rx]));
  thumb_skippable(target, 1 + rng_.below(4));
}

// ------------------------------------------------------------------ program

const char kPrologue[] = R"(	.syntax unified
	.text
	.arm
	.global _start
@ Exception vectors: the board starts at 0, where flash is mapped; qemu-arm
@ starts at _start. Both continue at the flash address of `entry`.
_start:
	ldr pc, 1f
	b trap_undefined
	b trap_swi
	b trap_prefetch
	b trap_data
	b .
	b trap_irq
	b trap_fiq
1:	.word entry
entry:
	msr cpsr_c, #0x10		@ User mode, as under qemu-arm (where this has no effect)
	ldr r0, =buffer			@ fill the buffer from a xorshift generator
	ldr r1, =buffer_end
)";

// Prints "DUMP r0=... r14=... cpsr=... sum=..." from the save area and exits
// through semihosting. Expects r0-r14 and the CPSR stored in the save area.
const char kRuntime[] = R"(report:
	ldr r0, =buffer			@ checksum: rotate and add, so order and place matter
	ldr r1, =buffer_end
	mov r2, #0
1:	ldr r3, [r0], #4
	add r2, r3, r2, ror #31
	cmp r0, r1
	bne 1b
	ldr r4, =save_area
	str r2, [r4, #64]
	ldr r5, =text
	ldr r6, =names
	mov r7, #17
2:	ldrb r0, [r6], #1		@ copy the name
	cmp r0, #0
	strbne r0, [r5], #1
	bne 2b
	ldr r1, [r4], #4		@ then the word in hexadecimal
	mov r2, #8
3:	mov r0, r1, lsr #28
	cmp r0, #10
	addlo r0, r0, #'0'
	addhs r0, r0, #'a' - 10
	strb r0, [r5], #1
	mov r1, r1, lsl #4
	subs r2, r2, #1
	bne 3b
	subs r7, r7, #1
	bne 2b
	mov r0, #'\n'
	strb r0, [r5], #1
	mov r0, #0
	strb r0, [r5]
	mov r0, #0x04			@ SYS_WRITE0
	ldr r1, =text
	swi 0x123456
	mov r0, #0x18			@ SYS_EXIT
	ldr r1, =0x20026		@ ADP_Stopped_ApplicationExit
	swi 0x123456
	b .

@ A correct program takes no exception: name it and stop with its reason
@ (0x20000 + n: 1 undefined instruction, 2 SWI, 3 prefetch abort, 4 data
@ abort, 6 IRQ, 7 FIQ).
trap_undefined:	mov r2, #1
	b trap
trap_swi:	mov r2, #2
	b trap
trap_prefetch:	mov r2, #3
	b trap
trap_data:	mov r2, #4
	b trap
trap_irq:	mov r2, #6
	b trap
trap_fiq:	mov r2, #7
trap:
	ldr r1, =fault_names
	ldr r1, [r1, r2, lsl #2]
	mov r0, #0x04			@ SYS_WRITE0
	swi 0x123456
	mov r0, #0x18			@ SYS_EXIT with the exception's reason
	add r1, r2, #0x20000
	swi 0x123456
	b .
	.ltorg
fault_names:
	.word 0, undefined_text, swi_text, prefetch_text, data_text, 0, irq_text, fiq_text

names:
	.asciz "DUMP r0=", " r1=", " r2=", " r3=", " r4=", " r5=", " r6=", " r7=", " r8="
	.asciz " r9=", " r10=", " r11=", " r12=", " r13=", " r14=", " cpsr=", " sum="
undefined_text:	.asciz "FAULT undefined instruction\n"
swi_text:	.asciz "FAULT SWI\n"
prefetch_text:	.asciz "FAULT prefetch abort\n"
data_text:	.asciz "FAULT data abort\n"
irq_text:	.asciz "FAULT IRQ\n"
fiq_text:	.asciz "FAULT FIQ\n"

	.bss
	.align 2
buffer:	.space 0x3C00
buffer_end:
save_area:	.space 0x100		@ r0-r14, cpsr, sum
text:	.space 0x300
)";

Program Generator::run(unsigned instructions) {
  static_assert(kSaveArea == kBufferBase + 0x3C00, "the run time's layout");
  std::string head = kPrologue;
  head += strf("\tldr r2, =0x%08x\n", rng_.word() | 1);
  head += "1:\teor r2, r2, r2, lsl #13\n"
          "\teor r2, r2, r2, lsr #17\n"
          "\teor r2, r2, r2, lsl #5\n"
          "\tstr r2, [r0], #4\n"
          "\tcmp r0, r1\n"
          "\tbne 1b\n";
  for (unsigned reg = 0; reg < 15; ++reg) {
    uint32_t v = value();
    head += strf("\tldr %s, =0x%08x\n", kReg[reg], v);
    known_[reg] = v;
  }
  head += strf("\tmsr cpsr_f, #0x%08x\n", rng_.below(16) << 28);
  head += "\tb block\n\t.ltorg\n@ ---- test block\nblock:\n";

  while (count_ < instructions) {
    arm_any();
    if (since_pool_ > 200) literal_pool();
  }

  // Save through one register: one that holds a set-up pointer if there is
  // one, so that a computed value is rarely lost.
  unsigned save = rng_.below(15);
  for (unsigned tries = 0; tries < 15 && !known_[save]; ++tries) save = (save + 1) % 15;
  raw("@ ---- end of test block");
  raw(strf("\tldr %s, =save_area", kReg[save]));
  raw(strf("\tstm %s, {r0-r14}", kReg[save]));
  const char* flags = save == 0 ? "r1" : "r0";
  raw(strf("\tmrs %s, cpsr", flags));
  raw(strf("\tstr %s, [%s, #60]", flags, kReg[save]));
  raw("\tb report");
  raw("\t.ltorg");

  Program program;
  program.source = head + main_ + subroutines_ + "\t.arm\n\t.align 2\n" + kRuntimeMarker + "\n" + kRuntime;
  program.instructions = count_;
  program.setups = setups_;
  return program;
}

}  // namespace

Program generate_program(uint64_t seed, unsigned instructions) {
  return Generator(seed).run(instructions);
}

}  // namespace armdiff
