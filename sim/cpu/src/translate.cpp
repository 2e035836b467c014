// The translating tier of the block engine: a chain the loop entered often
// is translated to x86-64 code (assembled with Xbyak) that runs its records
// as their links do (see translate.h for the contract).
//
// What a translation does itself: register-only ARM data processing with
// its flags (NZCV computed from the host's flags; a subtraction's carry is
// the host's borrow inverted; logical operations take C from the shifter),
// MRS, the condition of every record, the Thumb BL's first half, the
// records that call their handler (the other register-only instructions)
// or the fast-path access of a load or store (Translator::memory_step), and
// the stack floor check after a record that may move SP. A branch, and
// every record it does not cover, it hands on to: a jump to the record's
// chain, with the cycles so far, as the link before would call it. After
// a record that may store, it looks whether its own first record still has
// it as its chain (a store into the records' SRAM, or a tool, puts the link
// back); if not, it hands on to the next record's chain, which is then what
// the links would find too.
//
// Guest registers stay in the Cpu's register file: each record loads its
// operands and stores its results. Host registers: rbx the Cpu, r12d the
// cycles beyond the fetches so far, r13d the address of the translation's
// first record.
#include "translate.h"

#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <sys/mman.h>

#include <xbyak/xbyak.h>
#endif

#include "arm_data_processing.h"

namespace sam7sim {

#if defined(__x86_64__)

namespace {

using Xbyak::util::eax;
using Xbyak::util::ah;
using Xbyak::util::al;
using Xbyak::util::cl;
using Xbyak::util::dl;
using Xbyak::util::ecx;
using Xbyak::util::edx;
using Xbyak::util::edi;
using Xbyak::util::esi;
using Xbyak::util::r12;
using Xbyak::util::r12d;
using Xbyak::util::r13;
using Xbyak::util::r13d;
using Xbyak::util::r8b;
using Xbyak::util::r8d;
using Xbyak::util::rax;
using Xbyak::util::rbx;
using Xbyak::util::rcx;
using Xbyak::util::rdi;
using Xbyak::util::rdx;
using Xbyak::util::rip;
using Xbyak::util::rsi;
using Xbyak::util::dword;
using Xbyak::util::qword;
using Xbyak::util::byte;

// Where the fields a translation reaches lie in the Cpu.
struct Layout {
  uint32_t r, cpsr, stack_floor, chain_first, chain_pc, chain_exit, chain_branched;
};

// The records' part a translation covers, and how.
enum class Covered { kNo, kDataProcessing, kReadStatus, kHandler, kMemory, kLinkHigh, kBranch };

Covered covered(const Op& op, bool thumb) {
  if (op.fn == nullptr || op.chain_class != kChainGoes) return Covered::kNo;
  switch (op.kind) {
    case kRegisterOnly:
      if (!thumb && (op.instr & 0x0FFF'0FFF) == 0x010F'0000) return Covered::kReadStatus;
      if (!thumb && ((op.instr >> 26) & 3) == 0 && ((op.instr >> 20) & 0x19) != 0x10 &&
          ((op.instr & (1u << 25)) || (op.instr & 0x10) == 0) && (op.instr & 0x0E00'0090) != 0x0000'0090)
        return Covered::kDataProcessing;
      return Covered::kHandler;
    case kMemory:
      return Covered::kMemory;
    case kThumbLinkHigh:
      return thumb ? Covered::kLinkHigh : Covered::kNo;
    case kBranch:
    case kBranchLink:
    case kBranchExchange:
      return Covered::kBranch;  // conditional (it lets the chain go on): run if taken by its link
    default:
      return Covered::kNo;
  }
}

class Emitter : public Xbyak::CodeGenerator {
 public:
  Emitter(uint8_t* at, size_t room, const Layout& layout, Op* first, const Op* end, bool thumb)
      : Xbyak::CodeGenerator(room, at), l_(layout), thumb_(thumb) {
    push(rbx);
    push(r12);
    push(r13);
    mov(rbx, rdi);
    mov(r12d, edx);
    // The first record's address: the chain's, plus the records run
    // before this one in it.
    mov(rax, reinterpret_cast<uintptr_t>(first));
    sub(rax, qword[rbx + l_.chain_first]);
    shr(rax, 6);  // sizeof(Op)
    if (!thumb) shl(eax, 2);
    else add(eax, eax);
    add(eax, dword[rbx + l_.chain_pc]);
    mov(r13d, eax);
    static_assert(sizeof(Op) == 64);

    Op* op = first;
    for (unsigned i = 0; op < end && i < Translator::kMaxRecords; ++i, ++op) {
      const Covered how = covered(*op, thumb);
      if (how == Covered::kNo) break;
      record(*op, how, static_cast<uint32_t>(op - first) * (thumb ? 2 : 4));
    }
    hand_on(op);
  }

 private:
  Xbyak::Address reg(unsigned n) { return dword[rbx + l_.r + 4 * n]; }
  Xbyak::Address cpsr() { return dword[rbx + l_.cpsr]; }

  void epilogue() {
    pop(r13);
    pop(r12);
    pop(rbx);
  }
  // On into op's chain, with the cycles so far: as the link before it
  // calls it.
  void hand_on(const Op* op) {
    mov(rdi, rbx);
    mov(rsi, reinterpret_cast<uintptr_t>(op));
    mov(edx, r12d);
    epilogue();
    jmp(qword[rsi + offsetof(Op, chain)]);
  }
  // The chain stops before op (the loop runs it, or looks first).
  void stop_at(const Op* op) {
    mov(rax, reinterpret_cast<uintptr_t>(op));
    mov(qword[rbx + l_.chain_exit], rax);
    mov(byte[rbx + l_.chain_branched], 0);
    mov(eax, r12d);
    epilogue();
    ret();
  }
  // After a record that may have moved SP: the loop compares it with the floor.
  void check_sp(const Op* op) {
    Xbyak::Label fine;
    mov(eax, reg(13));
    cmp(eax, dword[rbx + l_.stack_floor]);
    jae(fine);
    stop_at(op + 1);
    L(fine);
  }
  // After a record that may have stored: still this translation's records?
  void check_still_translated(const Op* op) {
    Xbyak::Label fine;
    mov(rax, reinterpret_cast<uintptr_t>(first_record_));
    mov(rcx, reinterpret_cast<uintptr_t>(getCode()));
    cmp(qword[rax + offsetof(Op, chain)], rcx);
    je(fine);
    hand_on(op + 1);
    L(fine);
  }

  void record(Op& op, Covered how, uint32_t offset) {
    if (first_record_ == nullptr) first_record_ = &op;
    Xbyak::Label skip;
    if (op.cond_mask != 0xFFFF) {
      mov(eax, cpsr());
      shr(eax, 28);
      mov(ecx, op.cond_mask);
      bt(ecx, eax);
      jnc(skip, T_NEAR);
    }
    switch (how) {
      case Covered::kDataProcessing:
        data_processing(op);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kReadStatus:
        mov(eax, cpsr());
        mov(reg((op.instr >> 12) & 15), eax);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kHandler:
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<uintptr_t>(&op));
        mov(rax, reinterpret_cast<uintptr_t>(op.fn));
        call(rax);
        add(r12d, eax);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kMemory: {
        Xbyak::Label served;
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<uintptr_t>(&op));
        lea(edx, dword[r13 + offset]);
        mov(rax, thumb_ ? reinterpret_cast<uintptr_t>(&Translator::memory_step<true>)
                        : reinterpret_cast<uintptr_t>(&Translator::memory_step<false>));
        call(rax);
        cmp(eax, Translator::kStops);
        jne(served, T_NEAR);
        stop_at(&op);
        L(served);
        add(r12d, eax);
        if (op.flags & kWritesSp) check_sp(&op);
        if (op.flags & kWrite) check_still_translated(&op);
        break;
      }
      case Covered::kLinkHigh:
        lea(eax, dword[r13 + static_cast<int64_t>(static_cast<int32_t>(offset + 4 + op.imm))]);
        mov(reg(14), eax);
        break;
      case Covered::kBranch:
        // Taken: the branch's link takes it (its condition passes again).
        hand_on(&op);
        break;
      case Covered::kNo:
        break;
    }
    L(skip);
  }

  // Register-only data processing without a register-specified shift, as
  // arm::register_data_processing does it: Rd in op.size, Rn in op.n, Rm
  // in op.m, the shift amount in op.shift, an immediate in op.imm (op.span:
  // its rotation makes the shifter carry bit 31).
  void data_processing(const Op& op) {
    using namespace arm;
    const uint32_t i = op.instr;
    const unsigned opcode = (i >> 21) & 15;
    const bool s = i & (1u << 20), immediate = i & (1u << 25);
    const bool shifter_carry = s && is_logical(opcode);
    // The shifter's carry out: kept (the C flag), a constant, or in r8b.
    enum { kKept, kZero, kOne, kInR8 } carry = kKept;
    if (immediate) {
      mov(ecx, op.imm);
      if (shifter_carry && op.span != 0) carry = (op.imm >> 31) ? kOne : kZero;
    } else {
      mov(ecx, reg(op.m));
      const unsigned amount = op.shift;
      bool in_cf = false;
      switch ((i >> 5) & 3) {
        case kLsl:
          if (amount != 0) {
            shl(ecx, amount);
            in_cf = true;
          }
          break;
        case kLsr:
          if (amount != 0) {
            shr(ecx, amount);
            in_cf = true;
          } else {  // LSR #32
            if (shifter_carry) {
              bt(ecx, 31);
              setc(r8b);
              carry = kInR8;
            }
            mov(ecx, 0);
          }
          break;
        case kAsr:
          if (amount != 0) {
            sar(ecx, amount);
          } else {  // ASR #32: every bit and the carry are bit 31
            sar(ecx, 31);
            if (shifter_carry) bt(ecx, 0);
          }
          in_cf = true;
          break;
        default:
          if (amount != 0) {
            ror(ecx, amount);
          } else {  // RRX
            bt(cpsr(), 29);
            rcr(ecx, 1);
          }
          in_cf = true;
          break;
      }
      if (in_cf && shifter_carry) {
        setc(r8b);
        carry = kInR8;
      }
    }
    if (opcode != kMov && opcode != kMvn) mov(eax, reg(op.n));
    bool inverted = false;  // the host's carry is the ARM borrow
    switch (opcode) {
      case kAnd: case kTst: and_(eax, ecx); break;
      case kEor: case kTeq: xor_(eax, ecx); break;
      case kOrr: or_(eax, ecx); break;
      case kMov: mov(eax, ecx); break;
      case kBic: not_(ecx); and_(eax, ecx); break;
      case kMvn: mov(eax, ecx); not_(eax); break;
      case kAdd: case kCmn: add(eax, ecx); break;
      case kSub: case kCmp: sub(eax, ecx); inverted = true; break;
      case kRsb: sub(ecx, eax); mov(eax, ecx); inverted = true; break;
      case kAdc: bt(cpsr(), 29); adc(eax, ecx); break;
      case kSbc: bt(cpsr(), 29); cmc(); sbb(eax, ecx); inverted = true; break;
      default: bt(cpsr(), 29); cmc(); sbb(ecx, eax); mov(eax, ecx); inverted = true; break;  // RSC
    }
    if (!is_test(opcode)) mov(reg(op.size), eax);
    if (!s) return;
    if (is_logical(opcode)) {
      mov(edx, cpsr());
      and_(edx, carry == kKept ? ~(kPsrN | kPsrZ) : ~(kPsrN | kPsrZ | kPsrC));
      mov(ecx, eax);
      and_(ecx, kPsrN);
      or_(edx, ecx);
      test(eax, eax);
      setz(cl);
      movzx(ecx, cl);
      shl(ecx, 30);
      or_(edx, ecx);
      if (carry == kOne) or_(edx, kPsrC);
      if (carry == kInR8) {
        movzx(ecx, r8b);
        shl(ecx, 29);
        or_(edx, ecx);
      }
      mov(cpsr(), edx);
      return;
    }
    // N, Z, C from SF, ZF, CF (bits 7, 6, 0 of AH after LAHF), V from OF.
    seto(dl);
    lahf();
    movzx(ecx, ah);
    mov(eax, ecx);
    and_(ecx, 0xC0);
    shl(ecx, 24);
    and_(eax, 1);
    if (inverted) xor_(eax, 1);
    shl(eax, 29);
    or_(ecx, eax);
    movzx(edx, dl);
    shl(edx, 28);
    or_(ecx, edx);
    mov(eax, cpsr());
    and_(eax, 0x0FFF'FFFF);
    or_(eax, ecx);
    mov(cpsr(), eax);
  }

  const Layout& l_;
  bool thumb_;
  const Op* first_record_ = nullptr;
};

uint32_t field(const Cpu& c, const void* at) {
  return static_cast<uint32_t>(static_cast<const uint8_t*>(at) - reinterpret_cast<const uint8_t*>(&c));
}

}  // namespace

Translator::Translator(size_t cache_size) : size_(cache_size) {
  void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::runtime_error("translations: no memory for the code cache");
  code_ = static_cast<uint8_t*>(at);
  mprotect(code_, size_, PROT_READ | PROT_EXEC);
}

Translator::~Translator() { munmap(code_, size_); }

void Translator::flush() {
  for (Op* op : translated_) {
    if (op->linked != nullptr) {
      op->chain = op->linked;
      op->linked = nullptr;
    }
  }
  translated_.clear();
  used_ = 0;
  ++flushes_;
}

void Translator::translate(Cpu& c, Op* op, const Op* end, bool thumb) {
  if (covered(*op, thumb) == Covered::kNo || covered(*op, thumb) == Covered::kBranch) return;  // nothing to win
  // Room for the longest translation, else the cache starts again.
  constexpr size_t kRoom = 320 * kMaxRecords + 256;
  if (size_ - used_ < kRoom) flush();
  if (size_ < kRoom) return;
  const Layout layout{field(c, &c.state_.r[0]),          field(c, &c.state_.cpsr),
                      field(c, &c.stack_floor_),          field(c, &c.chain_first_),
                      field(c, &c.chain_pc_),             field(c, &c.chain_exit_),
                      field(c, &c.chain_branched_)};
  uint8_t* const at = code_ + used_;
  mprotect(code_, size_, PROT_READ | PROT_WRITE);
  size_t bytes = 0;
  try {
    Emitter emitter(at, size_ - used_, layout, op, end, thumb);
    bytes = emitter.getSize();
  } catch (const Xbyak::Error&) {
    bytes = 0;  // does not fit: the links go on running it
  }
  mprotect(code_, size_, PROT_READ | PROT_EXEC);
  if (bytes == 0) return;
  used_ += (bytes + 15) & ~size_t{15};
  op->linked = op->chain;
  op->chain = reinterpret_cast<ChainFn>(at);
  translated_.push_back(op);
  ++made_;
}

#else

Translator::Translator(size_t cache_size) : size_(cache_size) {}
Translator::~Translator() = default;
void Translator::flush() {}
void Translator::translate(Cpu&, Op*, const Op*, bool) {}

#endif

void Cpu::set_translation(unsigned heat, size_t cache_bytes) {
  drop_decoded();
  translator_.reset();
  translate_heat_ = static_cast<uint16_t>(heat < 1 ? 1 : heat > 0xFFFF ? 0xFFFF : heat);
  translate_cache_ = cache_bytes;
}

uint64_t Cpu::translations_made() const { return translator_ ? translator_->made() : 0; }
uint64_t Cpu::translation_flushes() const { return translator_ ? translator_->flushes() : 0; }

}  // namespace sam7sim
