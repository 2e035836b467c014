// The differential test's program generator: the ARM-state instructions.

#include "generator_impl.h"

#include <bit>

namespace armdiff::detail {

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

}  // namespace armdiff::detail
