// The differential test's program generator: the Thumb-state instructions.

#include "generator_impl.h"

#include <bit>

namespace armdiff::detail {

// Each call appends one random Thumb instruction, or one small group, with the setup it needs. The
// draw gives 19 percent to branches, calls, jumps and checkpoints, and the rest to the
// straight-line mix. Blocks that may be skipped and subroutine bodies draw only from that mix, so
// control flow never nests. The methods share known_, the register values the generator can rely
// on: a memory access first asks for a pointer with enough room around it, and whatever writes a
// register must then update or clear its entry.
void Generator::thumb_any() {
  unsigned pick = rng_.below(100);
  if (pick < 8) return thumb_branch();
  if (pick < 14) return thumb_branch_link();
  if (pick < 16) return thumb_jump();
  if (pick < 19) return thumb_checkpoint();
  thumb_straight();
}

// The thresholds are cumulative: a pick of 30 passes 24 but not 44, so thumb_alu has 20 percent.
// Nothing chosen here may branch or change state, because thumb_region relies on running straight
// through.
void Generator::thumb_straight() {
  unsigned pick = rng_.below(100);
  if (pick < 8) return thumb_shift_immediate();
  if (pick < 16) return thumb_add_subtract();
  if (pick < 24) return thumb_immediate();
  if (pick < 44) return thumb_alu();
  if (pick < 52) return thumb_high_register();
  if (pick < 56) {
    unsigned rd = low_dest();
    // This load belongs to the mix, so it goes through op and counts as an instruction, unlike the
    // loads made with setup.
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
  // The target can be reached with the block executed or skipped, so what is known there has to
  // hold on both paths; hence the copy taken before the block and the merge after it.
  auto before = known_;
  thumb_region(n);
  merge(before);
  raw(target + ":");
}

void Generator::thumb_shift_immediate() {
  unsigned rd = low_dest(), rm = low_source();
  switch (rng_.below(3)) {
    case 0: op(strf("lsls %s, %s, #%u", kReg[rd], kReg[rm], rng_.below(32))); break;
    // Right shifts take 1 to 32, while LSL takes 0 to 31; a shift by 32 is encoded as 0.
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
  // CMP writes no register, so it may name a reserved one and leaves known_ as it is.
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
    // The amount must not land in rd, or it would overwrite the value to be shifted.
    rm = low_dest(bit(rd));
    static const uint32_t kAmounts[] = {0, 1, 31, 32, 33, 255};
    uint32_t amount = rng_.chance(50) ? kAmounts[rng_.below(std::size(kAmounts))] : rng_.below(40);
    // Junk above bit 7 checks that only the low byte counts: random word 0x12345678 with amount 33
    // gives 0x12345621, which still shifts by 33.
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
    // A low rd forces rm into r8-r15, which keeps one high register in the pair; a high rd allows
    // any rm. Redrawing always ends, since other registers remain in both ranges.
    rm = rd < 8 ? 8 + rng_.below(8) : rng_.below(16);
  } while (no_sp_pc && (rm == kSp || rm == kPc));
  static const char* const kName[3] = {"add", "cmp", "mov"};
  op(strf("%s %s, %s", kName[kind], kReg[rd], kReg[rm]));
  // MOV copies what is known along with the value, so an unknown rm makes rd unknown too.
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
  // The subtraction wraps modulo 2^32, as the address addition does: base 0x00200101 and target
  // 0x00200080 give 0xFFFFFF7F, which is -0x81.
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
  // The room asked for ends after the last byte accessed: a halfword at offset 10 needs 12 bytes
  // from the base.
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
  // A known SP moves along with the instruction, and an unknown one stays unknown.
  if (known_[kSp]) known_[kSp] = up ? *known_[kSp] + amount : *known_[kSp] - amount;
}

void Generator::thumb_push_pop() {
  uint16_t list = uint16_t(rng_.below(256));
  if (rng_.chance(50)) {
    bool link = rng_.chance(40);
    // An empty register list is not a valid transfer, so one register is put in.
    if (!list && !link) list = bit(low_source());
    uint32_t bytes = 4 * uint32_t(std::popcount(list) + link);
    // PUSH stores below SP and moves it down: r0, r2 and LR need 12 bytes under the base, and SP
    // ends at base - 12.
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
  // The mask selects the registers below rb. With rb = r3, a store of {r1, r3} loses r3 because r1
  // is lower, while {r3, r5} keeps it.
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
  // Index 14 is the empty suffix, so some of these branches are unconditional.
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
  // The body is written at the point of the call but into separate text. The call is
  // unconditional, so known_ flows through the body and back to the caller without a merge.
  out_ = &subroutines_;
  raw("\t.thumb");
  raw(target + ":");
  // LR holds the return address until BX LR, so the body must not pick it as a destination.
  reserved_ |= bit(kLr);
  thumb_region(2 + rng_.below(5));
  op("bx lr");
  raw("\t.ltorg");
  reserved_ &= uint16_t(~bit(kLr));
  out_ = &main_;
}

// The low registers and LR into the buffer, for the checksum.
void Generator::thumb_checkpoint() {
  // Nine registers of four bytes need 36 bytes below SP.
  uint32_t base = thumb_sp_pointer(36, 0);
  op("push {r0-r7, lr}");
  known_[kSp] = base - 36;
}

// MOV PC, Rm: a jump that stays in Thumb state.
void Generator::thumb_jump() {
  std::string target = label();
  unsigned rx = low_dest();
  // The address is loaded without +1: MOV PC ignores bit 0, where BX would switch to ARM state.
  setup(strf("ldr %s, =%s", kReg[rx], target.c_str()));
  clobber(rx);
  op(strf("mov pc, %s", kReg[rx]));
  thumb_skippable(target, 1 + rng_.below(4));
}

}  // namespace armdiff::detail
