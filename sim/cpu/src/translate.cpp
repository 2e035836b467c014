// The translating tier of the block engine: a chain the loop entered often
// is translated to x86-64 code (assembled with Xbyak) that runs its records
// as their links do (see translate.h for the contract).
//
// What a translation does itself: register-only ARM data processing with
// its flags (NZCV gathered from the host's flags by LAHF, SETO and one
// multiply; a subtraction's carry is the host's borrow inverted; logical
// operations take C from the shifter; one that sets no flags and is
// conditional is made whatever the condition and its result kept by a
// conditional move), the Thumb register operations that are ARM data
// processing in another encoding (made as that: thumb_as_arm), MRS, the
// condition of every record, the Thumb BL's first half, the records that
// call their handler (the other register-only instructions), single loads
// and stores on the bus's fast path outside watched pages (the others
// through Translator::memory_step), and the stack floor check after a
// record that may move SP. A branch, and every record it does not cover,
// it hands on to: a jump to the record's chain, with the cycles so far, as
// the link before would call it. Made while executions are counted, it
// notes runs and failed conditions as the links do; made under a cycle
// profile, it charges each record's cycles to its slot and reports jumps
// as the profile's links do. After
// a record that may store, it looks whether its own first record still has
// it as its chain (a store into the records' SRAM, or a tool, puts the link
// back); if not, it hands on to the next record's chain, which is then what
// the links would find too.
//
// The guest registers the translation uses most (up to four) are held in
// host registers (ebp, r15d, r11d, edi): loaded where the translation
// starts (past its prologue, where another translation going on into it
// jumps too), kept across a loop back to its first record, stored back
// before every call out and on every way out, and loaded again after a
// call. The emitter knows which of them may have changed since they were
// last stored (dirty_), so it stores only those. The CPSR lives in r14d
// the same way: its flags are made there and it is stored back with the
// held registers (read back after every call out). The other guest
// registers stay in the Cpu's register file, loaded and stored by each
// record. Host registers: rbx the Cpu, r12d the cycles beyond the fetches
// so far, r13d the address of the translation's first record, r14d the
// CPSR.
#include "translate.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <stdexcept>

#if defined(__x86_64__)
#include <sys/mman.h>

#include <xbyak/xbyak.h>
#endif

#include "arm_data_processing.h"
#include "arm_status_register.h"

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
  uint32_t r, cpsr, stack_floor, chain_first, chain_pc, chain_exit, chain_branched, chain_target, chain_fast,
      chain_fetch_cost, chain_odd_cost, chain_sram, chain_links, chain_budget, chain_count, chain_last, chain_window,
      chain_mask, chain_ops, chain_views, chain_thumb, lines, stop_at, mask_hook, mask_pending;
  // The bus's record of SRAM words written and of SRAM pages holding code.
  uint64_t* sram_written;
  const uint32_t* sram_code_pages;
  // The code cache (what lies in it is a translation's entry).
  const uint8_t* code;
  uint32_t code_size;
  // Counting executions: the runs' marks (Cpu::mark_run), else nullptr;
  // the records they are kept for.
  int64_t* run_marks;
  const Op* records;
  // Counting outcomes: the failures' marks (Cpu::fail_marks_), else nullptr.
  uint64_t* fail_marks;
  // A profile kept: each record's cycles charged to its slot, and jumps
  // reported (if it has a jump hook), as the profile's links do it.
  bool profiled, hooked, quick;
  uint32_t profile_costs, own_start, jump_hook, quick_jump_hook, jump_filter, jump_context, cycles, instructions,
      current_pc, chain_start_cycles, chain_start_budget, chain_start_count;
};

// Where a translation's first record starts, after the prologue that
// sets up the host registers: a translation going on into another one
// jumps there with them set.
constexpr size_t kBody = 60;

// The records' part a translation covers, and how.
enum class Covered {
  kNo, kDataProcessing, kReadStatus, kHandler, kMemory, kLinkHigh, kBranch, kBranchHere, kExchange, kStatus,
};

// A Thumb register operation as the ARM data processing record that does
// the same to the registers and flags at the same cost (formats 1-3, the
// ALU operations but the shifts by a register and MUL, the high-register
// ADD/CMP/MOV, ADD Rd, SP and ADD/SUB SP): its instruction (condition AL),
// Rd in size, Rn in n, Rm in m, the shift amount in shift, an immediate in
// imm (no rotation: span 0). False for the others.
bool thumb_as_arm(const Op& op, Op& as) {
  using namespace arm;
  const uint32_t h = op.instr;
  unsigned opcode, s = 1, d, n = 0, m = 0, type = kLsl, amount = 0;
  bool immediate = false;
  uint32_t value = 0;
  if ((h >> 13) == 0 && ((h >> 11) & 3) != 3) {  // LSL/LSR/ASR Rd, Rs, #offset5: MOVS Rd, Rs, <shift> #offset
    opcode = kMov;
    d = h & 7;
    m = (h >> 3) & 7;
    type = (h >> 11) & 3;
    amount = (h >> 6) & 31;
  } else if ((h >> 13) == 0) {  // ADD/SUB Rd, Rs, Rn or #imm3
    opcode = (h & 0x200) ? kSub : kAdd;
    d = h & 7;
    n = (h >> 3) & 7;
    immediate = h & 0x400;
    if (immediate) {
      value = (h >> 6) & 7;
    } else {
      m = (h >> 6) & 7;
    }
  } else if ((h >> 13) == 1) {  // MOV/CMP/ADD/SUB Rd, #imm8
    static constexpr unsigned kOpcodes[4] = {kMov, kCmp, kAdd, kSub};
    opcode = kOpcodes[(h >> 11) & 3];
    d = n = (h >> 8) & 7;
    immediate = true;
    value = h & 0xFF;
  } else if ((h >> 10) == 0b010000) {  // the ALU operations: Rd = Rd op Rs
    d = n = h & 7;
    m = (h >> 3) & 7;
    switch ((h >> 6) & 15) {
      case 0: opcode = kAnd; break;
      case 1: opcode = kEor; break;
      case 5: opcode = kAdc; break;
      case 6: opcode = kSbc; break;
      case 8: opcode = kTst; break;
      case 9: opcode = kRsb; n = m; immediate = true; break;  // NEG Rd, Rs: RSBS Rd, Rs, #0
      case 10: opcode = kCmp; break;
      case 11: opcode = kCmn; break;
      case 12: opcode = kOrr; break;
      case 14: opcode = kBic; break;
      case 15: opcode = kMvn; break;
      default: return false;  // the shifts by a register, MUL
    }
  } else if ((h >> 10) == 0b010001) {  // ADD/CMP/MOV with a high register (not R15: see the record's kind)
    d = n = (h & 7) | ((h >> 4) & 8);
    m = ((h >> 3) & 7) | ((h >> 3) & 8);
    switch ((h >> 8) & 3) {
      case 0: opcode = kAdd; s = 0; break;
      case 1: opcode = kCmp; break;
      case 2: opcode = kMov; s = 0; break;
      default: return false;
    }
  } else if ((h >> 11) == 0b10101) {  // ADD Rd, SP, #imm8 * 4
    opcode = kAdd;
    s = 0;
    d = (h >> 8) & 7;
    n = 13;
    immediate = true;
    value = (h & 0xFF) * 4;
  } else if ((h >> 8) == 0b1011'0000) {  // ADD/SUB SP, #imm7 * 4
    opcode = (h & 0x80) ? kSub : kAdd;
    s = 0;
    d = n = 13;
    immediate = true;
    value = (h & 0x7F) * 4;
  } else {
    return false;
  }
  as = op;
  as.instr = 0xE000'0000 | uint32_t{immediate} << 25 | opcode << 21 | s << 20 | n << 16 | d << 12 |
             (immediate ? 0 : amount << 7 | type << 5 | m);
  as.size = static_cast<uint8_t>(d);
  as.n = static_cast<uint8_t>(n);
  as.m = static_cast<uint8_t>(m);
  as.shift = static_cast<uint8_t>(amount);
  as.imm = value;
  as.span = 0;
  as.cond_mask = 0xFFFF;
  return true;
}

Covered covered(const Op& op, bool thumb) {
  // B and BL to the same memory: the translation takes them itself, and
  // ends at one that is not conditional.
  if (op.fn != nullptr && (op.kind == kBranch || op.kind == kBranchLink) && op.link != 0 &&
      (op.chain_class == kChainGoes || op.chain_class == kChainEnds) && (thumb ? op.kind == kBranch : true))
    return Covered::kBranchHere;
  if (op.fn != nullptr && op.kind == kBranchExchange &&
      (op.chain_class == kChainGoes || op.chain_class == kChainEnds))
    return Covered::kExchange;
  if (op.fn == nullptr || op.chain_class != kChainGoes) return Covered::kNo;
  switch (op.kind) {
    case kRegisterOnly:
      if (!thumb && (op.instr & 0x0FFF'0FFF) == 0x010F'0000) return Covered::kReadStatus;
      if (!thumb && ((op.instr >> 26) & 3) == 0 && ((op.instr >> 20) & 0x19) != 0x10 &&
          ((op.instr & (1u << 25)) || (op.instr & 0x10) == 0) && (op.instr & 0x0E00'0090) != 0x0000'0090)
        return Covered::kDataProcessing;
      if (Op as; thumb && thumb_as_arm(op, as)) return Covered::kDataProcessing;
      return Covered::kHandler;
    case kMemory:
      return Covered::kMemory;
    case kThumbLinkHigh:
      return thumb ? Covered::kLinkHigh : Covered::kNo;
    case kStatusWrite:
      return thumb ? Covered::kNo : Covered::kStatus;
    case kBranch:
    case kBranchLink:
      return Covered::kBranch;  // conditional (it lets the chain go on): run if taken by its link
    default:
      return Covered::kNo;
  }
}

// The guest registers a translation keeps in host registers: the most used
// by what it makes itself (at least twice), up to one per host register.
// host_of[n]: the host register of guest register n, or -1.
constexpr unsigned kHeld = 4;
std::array<int8_t, 16> held_registers(const Op* first, const Op* end, bool thumb) {
  std::array<unsigned, 16> uses{};
  const Op* op = first;
  for (unsigned i = 0; op < end && i < Translator::kMaxRecords; ++i, ++op) {
    const Covered how = covered(*op, thumb);
    if (how == Covered::kNo) break;
    if (op->flags & kWritesSp && how != Covered::kHandler) ++uses[13];
    switch (how) {
      case Covered::kDataProcessing: {
        Op as = *op;
        if (thumb) thumb_as_arm(*op, as);
        const unsigned opcode = (as.instr >> 21) & 15;
        if (!(as.instr & (1u << 25))) ++uses[as.m];
        if (opcode != arm::kMov && opcode != arm::kMvn) ++uses[as.n];
        if (!arm::is_test(opcode)) ++uses[as.size];
        break;
      }
      case Covered::kReadStatus: ++uses[(op->instr >> 12) & 15]; break;
      case Covered::kMemory:
        if (op->access != kAccessBlock) {
          for (const unsigned n : {unsigned{op->n}, unsigned{op->m}, unsigned{op->d}})
            if (n < 15) ++uses[n];
        }
        break;
      case Covered::kLinkHigh: ++uses[14]; break;
      case Covered::kBranchHere: if (!thumb && op->kind == kBranchLink) ++uses[14]; break;
      case Covered::kExchange: ++uses[op->m]; break;
      case Covered::kStatus: if (op->m != kNoRegister) ++uses[op->m]; break;
      default: break;
    }
    if (op->chain_class == kChainEnds) break;
  }
  std::array<int8_t, 16> host_of;
  host_of.fill(-1);
  for (unsigned h = 0; h < kHeld; ++h) {
    unsigned best = 15;
    for (unsigned n = 0; n < 15; ++n)
      if (host_of[n] < 0 && uses[n] >= 2 && (best == 15 || uses[n] > uses[best])) best = n;
    if (best == 15) break;
    host_of[best] = static_cast<int8_t>(h);
  }
  return host_of;
}

class Emitter : public Xbyak::CodeGenerator {
 public:
  // at_loop: the guest registers held in host registers that the
  // translation may have changed when it loops back to its first record
  // (all held ones unless a first emission found fewer); written() tells
  // which it changed.
  Emitter(uint8_t* at, size_t room, const Layout& layout, Op* first, const Op* end, bool thumb, uint16_t at_loop)
      : Xbyak::CodeGenerator(room, at), l_(layout), thumb_(thumb), host_of_(held_registers(first, end, thumb)) {
    for (unsigned n = 0; n < 16; ++n)
      if (host_of_[n] >= 0) held_ |= static_cast<uint16_t>(1u << n);
    push(rbx);
    push(rbp);
    push(r12);
    push(r13);
    push(r14);
    push(r15);
    sub(rsp, 8);  // (the stack 16-byte aligned for calls)
    mov(rbx, rdi);
    mov(r12d, edx);
    // The first record's address: the chain's, plus the records run
    // before this one in it.
    mov(rax, reinterpret_cast<uintptr_t>(first));
    sub(rax, qword[rbx + l_.chain_first]);
    shr(rax, 6);  // sizeof(Op)
    imul(eax, eax, thumb ? 2 : 4);  // (the same length in both states: see kBody)
    add(eax, dword[rbx + l_.chain_pc]);
    mov(r13d, eax);
    static_assert(sizeof(Op) == 64);
    first_ = first;
    mov(r14d, cpsr());
    L(body_);
    if (getSize() != kBody) throw std::logic_error("translations: the prologue's length changed");
    // The held registers from the register file (a translation going on
    // into this one has stored its own).
    for (unsigned n = 0; n < 16; ++n)
      if (held_ & (1u << n)) mov(host(n), reg(n));
    L(loop_);
    dirty_ = seen_ = at_loop & (held_ | kCpsrDirty);
    written_ = 0;

    Op* op = first;
    for (unsigned i = 0; op < end && i < Translator::kMaxRecords; ++i, ++op) {
      const Covered how = covered(*op, thumb);
      if (how == Covered::kNo) break;
      record(*op, how, static_cast<uint32_t>(op - first) * (thumb ? 2 : 4));
      if (op->chain_class == kChainEnds) return;  // an unconditional branch: nothing runs after it
    }
    hand_on(op);
    handed_on_ = op;
  }
  // The record the translation hands on to at its end (nullptr: it ends
  // with a branch).
  Op* handed_on() const { return handed_on_; }
  uint16_t written() const { return written_; }

 private:
  Xbyak::Address reg(unsigned n) { return dword[rbx + l_.r + 4 * n]; }
  Xbyak::Address cpsr() { return dword[rbx + l_.cpsr]; }
  Xbyak::Reg32 host(unsigned n) const {
    static const Xbyak::Reg32 kHosts[kHeld] = {Xbyak::util::ebp, Xbyak::util::r15d, Xbyak::util::r11d,
                                               Xbyak::util::edi};
    return kHosts[host_of_[n]];
  }
  bool held(unsigned n) const { return n < 16 && host_of_[n] >= 0; }
  // A host register a called function may change.
  static bool clobbered(const Xbyak::Reg32& r) { return r == Xbyak::util::r11d || r == Xbyak::util::edi; }
  // Guest register n into the host register to, and from it.
  void get(const Xbyak::Reg32& to, unsigned n) {
    if (held(n)) {
      mov(to, host(n));
    } else {
      mov(to, reg(n));
    }
  }
  // New flags made in r14d: the CPSR is stored back with the held
  // registers (dirty bit 15, as R15 is never held).
  static constexpr uint16_t kCpsrDirty = 0x8000;
  void cpsr_changed() {
    dirty_ |= kCpsrDirty;
    seen_ |= dirty_;
    written_ |= kCpsrDirty;
  }
  // Held register n written in its host register.
  void changed(unsigned n) {
    dirty_ |= static_cast<uint16_t>(1u << n);
    seen_ |= dirty_;
    written_ |= static_cast<uint16_t>(1u << n);
  }
  void put(unsigned n, const Xbyak::Reg32& from) {
    if (held(n)) {
      mov(host(n), from);
      changed(n);
    } else {
      mov(reg(n), from);
    }
  }
  // The held registers changed since they were stored back, stored (and
  // the CPSR from r14d): before a call out (clean: they are stored after
  // it) and on every way out (the code after it stays as it was).
  void spill(bool clean) {
    for (unsigned n = 0; n < 15; ++n)
      if (dirty_ & (1u << n)) mov(reg(n), host(n));
    if (dirty_ & kCpsrDirty) mov(cpsr(), r14d);
    if (clean) dirty_ = 0;
  }
  // After a call out: the CPSR and the held registers as the callee left
  // them (the host registers are the caller's to keep).
  void after_call() {
    mov(r14d, cpsr());
    for (unsigned n = 0; n < 16; ++n)
      if (held_ & (1u << n)) mov(host(n), reg(n));
  }
  // Before a call out to a jump hook, which changes no register: only the
  // changed held registers in host registers the call may change, stored.
  void spill_clobbered() {
    for (unsigned n = 0; n < 15; ++n)
      if ((dirty_ & (1u << n)) && clobbered(host(n))) mov(reg(n), host(n));
  }
  // After it: the held registers in those host registers, loaded again.
  void reload_clobbered() {
    for (unsigned n = 0; n < 16; ++n)
      if (held(n) && clobbered(host(n))) mov(host(n), reg(n));
  }
  // Where code that jumped ahead from earlier in the record joins: the
  // held registers changed on any of the ways there.
  void join() { dirty_ |= seen_; }

  void epilogue() {
    add(rsp, 8);
    pop(r15);
    pop(r14);
    pop(r13);
    pop(r12);
    pop(rbp);
    pop(rbx);
  }
  // On into op's chain, with the cycles so far: as the link before it
  // calls it.
  void hand_on(const Op* op) {
    spill(false);
    mov(rdi, rbx);
    mov(rsi, reinterpret_cast<uintptr_t>(op));
    mov(edx, r12d);
    epilogue();
    if (op == first_) {
      // The first record's chain is this translation: its own link.
      mov(rax, reinterpret_cast<uintptr_t>(op->chain));
      jmp(rax);
    } else {
      jmp(qword[rsi + offsetof(Op, chain)]);
    }
  }
  // The chain stops before op (the loop runs it, or looks first).
  void stop_at(const Op* op) {
    spill(false);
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
    get(eax, 13);
    cmp(eax, dword[rbx + l_.stack_floor]);
    jae(fine, T_NEAR);
    leave_after(op);
    L(fine);
  }
  // After a record that may have stored: still this translation's records?
  void check_still_translated(const Op* op) {
    Xbyak::Label fine;
    mov(rax, reinterpret_cast<uintptr_t>(first_record_));
    mov(rcx, reinterpret_cast<uintptr_t>(getCode()));
    cmp(qword[rax + offsetof(Op, chain)], rcx);
    je(fine, T_NEAR);
    charge(*op, adds_);
    hand_on(op + 1);
    L(fine);
  }

  void record(Op& op, Covered how, uint32_t offset) {
    if (first_record_ == nullptr) first_record_ = &op;
    seen_ = dirty_;
    Xbyak::Label skip, failed;
    // Counting outcomes, a failed condition is noted on its way to skip.
    const bool noted = l_.fail_marks != nullptr && op.cond_mask != 0xFFFF;
    // A profile: records that may add cycles beyond their fetch have them
    // measured from here (the others cost their fetch).
    const bool adds = how != Covered::kDataProcessing && how != Covered::kReadStatus && how != Covered::kLinkHigh &&
                      how != Covered::kBranch;
    adds_ = adds;
    if (l_.profiled && adds) mov(dword[rbx + l_.own_start], r12d);
    // Conditional data processing that sets no flags and leaves SP alone is
    // made whatever the condition, its result kept only if it passes (a
    // conditional move: no host branch to mispredict on data); not while
    // failed conditions are noted.
    const bool select = op.cond_mask != 0xFFFF && how == Covered::kDataProcessing && !(op.instr & (1u << 20)) &&
                        !(op.flags & kWritesSp) && !noted;
    if (op.cond_mask != 0xFFFF && !select) condition(op.cond_mask, noted ? failed : skip);
    switch (how) {
      case Covered::kDataProcessing:
        if (Op as; thumb_ && thumb_as_arm(op, as)) {
          data_processing(as, false);
        } else {
          data_processing(op, select);
        }
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kReadStatus:
        put((op.instr >> 12) & 15, r14d);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kHandler:
        spill(true);
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<uintptr_t>(&op));
        mov(rax, reinterpret_cast<uintptr_t>(op.fn));
        call(rax);
        after_call();
        add(r12d, eax);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kMemory:
        memory(op, offset);
        break;
      case Covered::kBranchHere:
        branch(op, offset);
        break;
      case Covered::kExchange:
        branch_exchange(op, offset);
        break;
      case Covered::kStatus:
        status_write(op);
        break;
      case Covered::kLinkHigh:
        lea(eax, dword[r13 + static_cast<int64_t>(static_cast<int32_t>(offset + 4 + op.imm))]);
        put(14, eax);
        break;
      case Covered::kBranch:
        // Taken: the branch's link takes it (its condition passes again).
        hand_on(&op);
        break;
      case Covered::kNo:
        break;
    }
    if (noted) {
      jmp(skip, T_NEAR);
      L(failed);
      mov(rax, reinterpret_cast<uintptr_t>(l_.fail_marks + (&op - l_.records)));
      add(qword[rax], 1);
    }
    // Run, or its condition failed: a record that has not left is charged
    // here (one that leaves after it is charged where it leaves).
    L(skip);
    join();
    charge(op, adds);
  }

  // A profile: the record op has run; its fetch and what it added to the
  // cycles (if it may add any) to its slot, as the profile's links charge it.
  void charge(const Op& op, bool adds) {
    if (!l_.profiled) return;
    if (adds) {
      mov(eax, r12d);
      sub(eax, dword[rbx + l_.own_start]);
      add(eax, dword[rbx + (op.odd ? l_.chain_odd_cost : l_.chain_fetch_cost)]);
    } else {
      mov(eax, dword[rbx + (op.odd ? l_.chain_odd_cost : l_.chain_fetch_cost)]);
    }
    mov(rcx, qword[rbx + l_.profile_costs]);
    add(qword[rcx + static_cast<uint64_t>(op.slot) * 8], rax);
  }
  // The chain leaves after op, which has run.
  void leave_after(const Op* op) {
    charge(*op, adds_);
    stop_at(op + 1);
  }

  // To skip unless the condition of cond_mask passes: one flag tested
  // (EQ/NE, CS/CC, MI/PL, VS/VC), else NZCV looked up in the mask.
  void condition(uint16_t cond_mask, Xbyak::Label& skip) {
    for (unsigned cond = 0; cond < 8; ++cond) {
      if (cond_mask != kConditionPasses[cond]) continue;
      static constexpr unsigned kBit[4] = {30, 29, 31, 28};  // Z, C, N, V
      bt(r14d, kBit[cond / 2]);
      if (cond % 2 == 0) {
        jnc(skip, T_NEAR);
      } else {
        jc(skip, T_NEAR);
      }
      return;
    }
    mov(eax, r14d);
    shr(eax, 28);
    mov(ecx, cond_mask);
    bt(ecx, eax);
    jnc(skip, T_NEAR);
  }

  // Guest register n = eax if the condition of cond_mask passes (CF set
  // then), else as it was.
  void keep_if(uint16_t cond_mask, unsigned n) {
    bool passes_if_set = true;
    bool simple = false;
    for (unsigned cond = 0; cond < 8; ++cond) {
      if (cond_mask != kConditionPasses[cond]) continue;
      static constexpr unsigned kBit[4] = {30, 29, 31, 28};  // Z, C, N, V
      bt(r14d, kBit[cond / 2]);
      passes_if_set = cond % 2 == 0;
      simple = true;
      break;
    }
    if (!simple) {
      mov(edx, r14d);
      shr(edx, 28);
      mov(ecx, cond_mask);
      bt(ecx, edx);
    }
    const Xbyak::Reg32 to = held(n) ? host(n) : ecx;
    if (!held(n)) mov(ecx, reg(n));
    if (passes_if_set) {
      cmovc(to, eax);
    } else {
      cmovnc(to, eax);
    }
    if (held(n)) {
      changed(n);
    } else {
      mov(reg(n), ecx);
    }
  }

  // A kMemory record through Translator::memory_step, as its link runs it.
  void memory_call(const Op& op, uint32_t offset) {
    Xbyak::Label served;
    spill(true);
    mov(rdi, rbx);
    mov(rsi, reinterpret_cast<uintptr_t>(&op));
    lea(edx, dword[r13 + offset]);
    mov(rax, thumb_ ? reinterpret_cast<uintptr_t>(&Translator::memory_step<true>)
                    : reinterpret_cast<uintptr_t>(&Translator::memory_step<false>));
    call(rax);
    after_call();
    cmp(eax, Translator::kStops);
    jne(served, T_NEAR);
    stop_at(&op);
    L(served);
    add(r12d, eax);
    if (op.flags & kWritesSp) check_sp(&op);
    if (op.flags & kWrite) check_still_translated(&op);
  }

  // A single load or store: where the bus's fast path serves it, made here
  // as Chain::transfer makes it (the access, the writeback, a loaded base
  // losing to the loaded value, an SRAM store marked written and, in a page
  // holding code, reported) if it is aligned; elsewhere through
  // memory_call.
  void memory(const Op& op, uint32_t offset) {
    const bool write = op.flags & kWrite;
    const unsigned size = op.size;
    const bool here = op.m != 15 && !(write && op.d == 15) &&
                      (op.access == kAccessWord || op.access == kAccessByte || (write && op.access == kAccessHalfword));
    if (!here) {
      memory_call(op, offset);
      return;
    }
    const uint32_t step = thumb_ ? 2 : 4;
    Xbyak::Label slow, code_page, after;
    // The base in eax (the PC operand stored, as the link stores it).
    if (op.n == 15) {
      lea(eax, dword[r13 + offset + 2 * step]);
      mov(reg(15), eax);
      if (thumb_ && (op.flags & kAlignBase)) and_(eax, ~3u);
    } else {
      get(eax, op.n);
    }
    // The base plus the offset in edx, the address in esi.
    lea(edx, dword[rax + static_cast<int64_t>(static_cast<int32_t>(op.imm))]);
    if (op.m != kNoRegister) {
      get(ecx, op.m);
      if (op.shift != 0) shl(ecx, op.shift);
      if (op.flags & kSubtract) {
        sub(edx, ecx);
      } else {
        add(edx, ecx);
      }
    }
    mov(esi, (op.flags & kPreIndexed) ? edx : eax);
    // Bus::FastView::serves, with the window in ecx.
    mov(r8, qword[rbx + l_.chain_fast]);
    mov(ecx, esi);
    shr(ecx, 20);
    cmp(ecx, 3);
    jae(slow, T_NEAR);
    if (size > 1) {
      // Unaligned (rare): through the link's own access, which rotates a
      // word, asks the misalignment detector and sees a window crossed. An
      // aligned access stays in its window.
      test(esi, size - 1);
      jnz(slow, T_NEAR);
    }
    mov(r9d, dword[r8 + (write ? offsetof(Bus::FastView, stores) : offsetof(Bus::FastView, loads))]);
    bt(r9d, ecx);
    jnc(slow, T_NEAR);
    // The cell in r9d, the memory's host address in r10.
    mov(r9d, esi);
    and_(r9d, dword[r8 + rcx * 4 + offsetof(Bus::FastView, mask)]);
    {
      // A watched page (Bus::page_watched): its bit in the window's 256.
      static_assert(Bus::kWatchPage == 256 && sizeof(Bus::FastView::watched[0]) == 32);
      Xbyak::Label unwatched;
      cmp(byte[r8 + rcx + offsetof(Bus::FastView, watched_any)], 0);
      je(unwatched, T_NEAR);
      mov(eax, r9d);
      shr(eax, 8);
      lea(r10, qword[rcx * 8]);
      bt(dword[r8 + r10 * 4 + offsetof(Bus::FastView, watched)], eax);
      jc(slow, T_NEAR);
      L(unwatched);
    }
    mov(r10, qword[r8 + rcx * 8 + offsetof(Bus::FastView, base)]);
    if (write) {
      get(eax, op.d);
      if (size == 4) mov(dword[r10 + r9], eax);
      else if (size == 2) mov(Xbyak::util::word[r10 + r9], Xbyak::util::ax);
      else mov(byte[r10 + r9], al);
      if (op.flags & kWriteback) put(op.n, edx);
      // Bus::sram_stored: the word marked written; a page with code reported.
      mov(ecx, r9d);
      shr(ecx, 2);
      mov(eax, 1);
      shl(rax, cl);  // by the word's bit in its 64
      mov(ecx, r9d);
      shr(ecx, 8);
      mov(r10, reinterpret_cast<uintptr_t>(l_.sram_written));
      or_(qword[r10 + rcx * 8], rax);
      mov(ecx, r9d);
      shr(ecx, std::countr_zero(Bus::kCodePageSize));
      mov(r10, reinterpret_cast<uintptr_t>(l_.sram_code_pages));
      mov(eax, dword[r10]);
      bt(eax, ecx);
      jc(code_page, T_NEAR);
      add(r12d, 1);
    } else {
      add(r12d, dword[r8 + rcx * 4 + offsetof(Bus::FastView, read_cost)]);
      add(r12d, 1);  // the load's internal cycle
      if (size == 4) {
        mov(eax, dword[r10 + r9]);
      } else {
        movzx(eax, byte[r10 + r9]);
      }
      if (op.flags & kWriteback) put(op.n, edx);
      put(op.d, eax);  // a loaded base wins over the writeback
    }
    if (op.flags & kWritesSp) check_sp(&op);
    jmp(after, T_NEAR);
    if (write) {
      L(code_page);
      spill(true);
      mov(rdi, rbx);
      mov(esi, r9d);
      mov(edx, size);
      mov(rax, reinterpret_cast<uintptr_t>(&Translator::code_stored));
      call(rax);
      after_call();
      add(r12d, 1);
      if (op.flags & kWritesSp) check_sp(&op);
      check_still_translated(&op);
      jmp(after, T_NEAR);
    }
    L(slow);
    join();
    memory_call(op, offset);
    L(after);
    join();
  }

  // B, BL (ARM) or B, B<cond> (Thumb) to the record op.link on, as
  // Chain::branch does it.
  void branch(const Op& op, uint32_t offset) {
    const uint32_t step = thumb_ ? 2 : 4;
    if (!thumb_ && op.kind == kBranchLink) {
      lea(eax, dword[r13 + (offset + 4)]);
      put(14, eax);
    }
    lea(r10d, dword[r13 + static_cast<int64_t>(static_cast<int32_t>(offset + 2 * step + op.imm))]);
    const Op* to = &op + op.link;
    mov(r9, reinterpret_cast<uintptr_t>(to));
    calls_ = !thumb_ && op.kind == kBranchLink;
    taken_here(op, offset, to, false);
    calls_ = false;
  }

  // BX Rm, as Chain::branch_exchange does it: to the same state in the
  // chain's window, or to the other state in the window that state's loop
  // ran in last (Chain::switch_state), here; elsewhere through its link.
  void branch_exchange(const Op& op, uint32_t offset) {
    get(r10d, op.m);
    // Every way on leaves the translation (r11 is used below): the held
    // registers stored once, here.
    spill(false);
    const uint16_t dirty = dirty_;
    dirty_ = 0;
    Xbyak::Label by_link, other, here;
    test(r10d, 1);
    if (thumb_) {
      jz(other, T_NEAR);
      and_(r10d, ~1u);
    } else {
      jnz(other, T_NEAR);
      and_(r10d, ~3u);
    }
    mov(eax, r10d);
    shr(eax, 20);
    cmp(eax, dword[rbx + l_.chain_window]);
    je(here, T_NEAR);
    L(by_link);
    hand_on(&op);
    L(here);
    // The target's record: the chain's records plus its offset in the window.
    mov(eax, r10d);
    and_(eax, dword[rbx + l_.chain_mask]);
    shl(rax, thumb_ ? 5 : 4);  // / step * sizeof(Op)
    add(rax, qword[rbx + l_.chain_ops]);
    mov(r9, rax);
    taken_here(op, offset, nullptr, false);
    // To the other state: its view in r11.
    L(other);
    and_(r10d, thumb_ ? ~3u : ~1u);
    mov(r11, qword[rbx + l_.chain_views]);
    if (!thumb_) add(r11, sizeof(CodeView));
    mov(eax, r10d);
    shr(eax, 20);
    cmp(eax, dword[r11 + offsetof(CodeView, window)]);
    jne(by_link, T_NEAR);
    // The state changes first, as the link changes it.
    if (thumb_) {
      and_(r14d, ~kPsrT);
    } else {
      or_(r14d, kPsrT);
    }
    mov(cpsr(), r14d);
    mov(eax, r10d);
    and_(eax, dword[r11 + offsetof(CodeView, mask)]);
    shl(rax, thumb_ ? 4 : 5);  // / the other state's step * sizeof(Op)
    add(rax, qword[r11 + offsetof(CodeView, ops)]);
    mov(r9, rax);
    taken_here(op, offset, nullptr, true);
    dirty_ = dirty;
  }

  // Chain::taken_here with the target in r10d and its record in r9 (`to`
  // if known here): the refill charged, and on into the chain there if
  // go_on allows it (links left, the chain there counted and no
  // instruction boundary up to its end reaching the limit), else the chain
  // ends with the branch taken.
  // other: to the other state, whose view is in r11 (its fetch cost and
  // memory count for the refill and the target's chain; on going on, the
  // chain's view becomes it).
  void taken_here(const Op& op, uint32_t offset, const Op* to, bool other) {
    Xbyak::Label leave;
    const bool to_thumb = thumb_ != other;
    // The refill in eax (at the target's fetch cost, in ecx for now).
    if (other) {
      mov(ecx, dword[r11 + offsetof(CodeView, fetch_cost)]);
    } else {
      mov(ecx, dword[rbx + l_.chain_fetch_cost]);
    }
    lea(eax, dword[rcx + rcx]);
    if (to_thumb) {
      // From flash, a target in the lower half of a word comes with the upper.
      Xbyak::Label keep;
      test(r10d, 2);
      jnz(keep);
      if (other) {
        cmp(byte[r11 + offsetof(CodeView, sram)], 0);
      } else {
        cmp(byte[rbx + l_.chain_sram], 0);
      }
      jne(keep);
      lea(eax, dword[rcx + 1]);
      L(keep);
    }
    add(r12d, eax);
    if (l_.profiled) {
      charge(op, adds_);  // the branch has run, whether it goes on or leaves
      mov(ecx, dword[rbx + l_.chain_fetch_cost]);
    } else if (other) {
      mov(ecx, dword[rbx + l_.chain_fetch_cost]);  // the fetches so far: this state's
    }
    cmp(dword[rbx + l_.chain_links], 0);
    je(leave, T_NEAR);
    // The records run in this chain in rax; their fetches plus the cycles
    // beyond them (spent) in rdx.
    mov(rax, reinterpret_cast<uintptr_t>(&op + 1));
    sub(rax, qword[rbx + l_.chain_first]);
    shr(rax, 6);  // sizeof(Op)
    if (thumb_) {
      // Halfwords at addresses with bit 1 set cost the odd fetch.
      mov(edx, dword[rbx + l_.chain_pc]);
      shr(edx, 1);
      and_(edx, 1);
      add(edx, eax);
      shr(edx, 1);
      mov(esi, eax);
      sub(esi, edx);
      imul(esi, ecx);
      imul(edx, dword[rbx + l_.chain_odd_cost]);
      add(edx, esi);
    } else {
      mov(edx, eax);
      imul(edx, ecx);
    }
    add(edx, r12d);
    // The chain there: counted, and within the budget.
    movzx(esi, Xbyak::util::word[r9 + offsetof(Op, chain_length)]);
    lea(r8d, dword[rsi - 1]);
    cmp(r8d, kNoChain - 1u);
    jae(leave, T_NEAR);
    if (other) {
      imul(esi, dword[r11 + offsetof(CodeView, fetch_cost)]);
    } else {
      imul(esi, ecx);
    }
    add(esi, dword[r9 + offsetof(Op, chain_extra)]);
    add(rsi, rdx);
    cmp(qword[rbx + l_.chain_budget], rsi);
    jbe(leave, T_NEAR);
    sub(qword[rbx + l_.chain_budget], rdx);
    add(qword[rbx + l_.chain_count], rax);
    if (l_.run_marks != nullptr) {
      // The run that ends here, noted as Cpu::mark_run notes it: -1 past
      // this record, +1 at the chain's first (rax records before).
      mov(rcx, reinterpret_cast<uintptr_t>(l_.run_marks + (&op + 1 - l_.records)));
      sub(qword[rcx], 1);
      shl(rax, 3);
      sub(rcx, rax);
      add(qword[rcx], 1);
    }
    sub(dword[rbx + l_.chain_links], 1);
    lea(esi, dword[r13 + offset]);
    mov(dword[rbx + l_.chain_last], esi);
    mov(qword[rbx + l_.chain_first], r9);
    mov(dword[rbx + l_.chain_pc], r10d);
    if (other) {
      // The chain is in the other state's window now.
      mov(byte[rbx + l_.chain_thumb], to_thumb ? 1 : 0);
      mov(al, byte[r11 + offsetof(CodeView, sram)]);
      mov(byte[rbx + l_.chain_sram], al);
      for (const auto& [from, at] : {std::pair{offsetof(CodeView, window), l_.chain_window},
                                    std::pair{offsetof(CodeView, fetch_cost), l_.chain_fetch_cost},
                                    std::pair{offsetof(CodeView, odd_cost), l_.chain_odd_cost},
                                    std::pair{offsetof(CodeView, mask), l_.chain_mask}}) {
        mov(eax, dword[r11 + from]);
        mov(dword[rbx + at], eax);
      }
      mov(rax, qword[r11 + offsetof(CodeView, ops)]);
      mov(qword[rbx + l_.chain_ops], rax);
    }
    if (l_.profiled && l_.hooked) report_jump(op, offset, other);
    if (to != nullptr && to == first_) {
      // Back to this translation's first record (its chain is this
      // translation: a store that dropped it has left already).
      mov(r13d, r10d);
      xor_(r12d, r12d);
      jmp(loop_, T_NEAR);
    } else {
      spill(false);
      // Into the chain there: a translation past its prologue (this one's
      // registers are what it sets up), else the link.
      Xbyak::Label link;
      mov(rax, qword[r9 + offsetof(Op, chain)]);
      mov(rdx, rax);
      mov(rcx, reinterpret_cast<uintptr_t>(l_.code));
      sub(rdx, rcx);
      cmp(rdx, l_.code_size);
      jae(link, T_NEAR);
      mov(r13d, r10d);
      xor_(r12d, r12d);
      add(rax, kBody);
      jmp(rax);
      L(link);
      mov(rdi, rbx);
      mov(rsi, r9);
      xor_(edx, edx);
      epilogue();
      jmp(rax);
    }
    // The chain ends with the branch taken.
    L(leave);
    spill(false);
    mov(rax, reinterpret_cast<uintptr_t>(&op + 1));
    mov(qword[rbx + l_.chain_exit], rax);
    mov(byte[rbx + l_.chain_branched], 1);
    mov(dword[rbx + l_.chain_target], r10d);
    mov(eax, r12d);
    epilogue();
    ret();
  }

  // A profile kept: the jump of the branch op at offset, which has gone on
  // into the chain at r10d (its record in r9), reported as the profile's
  // links report it: unless it goes to the next instruction; within the
  // state only if the jump filter does not spare it (a call, a jump to an
  // open call's return bucket or to a function's start). If the hook
  // stopped the run, the chain stops at the target, nothing of it run.
  void report_jump(const Op& op, uint32_t offset, bool other) {
    const uint32_t step = thumb_ ? 2 : 4;
    Xbyak::Label report, reported;
    lea(esi, dword[r13 + offset + step]);
    cmp(r10d, esi);
    je(reported, T_NEAR);
    if (!other && !calls_) {
      // Chain::reported (a BL, which sets LR to the instruction after it,
      // is always reported).
      mov(rax, qword[rbx + l_.jump_filter]);
      test(rax, rax);
      jz(report, T_NEAR);
      cmp(byte[rax + offsetof(Cpu::JumpFilter, all)], 0);
      jne(report, T_NEAR);
      get(ecx, 14);
      and_(ecx, ~1u);
      cmp(ecx, esi);
      je(report, T_NEAR);
      mov(edx, r10d);
      shr(edx, 1);
      and_(edx, 63);
      mov(rcx, qword[rax + offsetof(Cpu::JumpFilter, returns)]);
      cmp(dword[rcx + rdx * 4], 0);
      jne(report, T_NEAR);
      mov(edx, dword[r9 + offsetof(Op, slot)]);
      mov(rcx, qword[rax + offsetof(Cpu::JumpFilter, starts)]);
      cmp(byte[rcx + rdx], 0);
      je(reported, T_NEAR);
    }
    L(report);
    if (l_.quick) {
      // The quick hook first, with the held registers a call may change on
      // the host stored and loaded again; if it took the jump, that is all.
      spill_clobbered();
      push(r9);
      push(r10);
      get(ecx, 14);
      mov(r8, qword[rbx + l_.chain_start_cycles]);
      add(r8, qword[rbx + l_.chain_start_budget]);
      sub(r8, qword[rbx + l_.chain_budget]);
      lea(esi, dword[r13 + offset]);
      mov(edx, r10d);
      // Cpu::QuickJump in r9: the slots, then the state at bit 32.
      static_assert(sizeof(Cpu::QuickJump) == 8 && offsetof(Cpu::QuickJump, to_slot) == 2 &&
                    offsetof(Cpu::QuickJump, thumb) == 4);
      mov(r9d, dword[r9 + offsetof(Op, slot)]);
      shl(r9d, 16);
      or_(r9d, op.slot);
      if (other ? !thumb_ : thumb_) bts(r9, 32);
      mov(rdi, qword[rbx + l_.jump_context]);
      call(qword[rbx + l_.quick_jump_hook]);
      reload_clobbered();
      pop(r10);
      pop(r9);
      test(al, al);
      jnz(reported, T_NEAR);
    }
    // The hook sees the registers as the links leave them; after it the
    // held ones a call may change on the host are loaded again (the
    // branch may loop inside the translation).
    spill(false);
    push(r9);
    push(r10);  // (two: the stack stays aligned)
    // The counters and R15 as after the branch (as the links report it),
    // then the hook itself.
    mov(rax, qword[rbx + l_.chain_start_cycles]);
    add(rax, qword[rbx + l_.chain_start_budget]);
    sub(rax, qword[rbx + l_.chain_budget]);
    mov(qword[rbx + l_.cycles], rax);
    mov(rax, qword[rbx + l_.chain_start_count]);
    add(rax, qword[rbx + l_.chain_count]);
    mov(qword[rbx + l_.instructions], rax);
    lea(edx, dword[r13 + offset]);
    mov(dword[rbx + l_.current_pc], edx);
    mov(reg(15), r10d);
    mov(rdi, qword[rbx + l_.jump_context]);
    mov(rsi, rbx);
    mov(ecx, r10d);
    call(qword[rbx + l_.jump_hook]);
    reload_clobbered();
    pop(r10);
    pop(r9);
    cmp(qword[rbx + l_.stop_at], 0);  // the hook stopped the run
    jne(reported, T_NEAR);
    mov(qword[rbx + l_.chain_exit], r9);
    mov(byte[rbx + l_.chain_branched], 0);
    xor_(eax, eax);
    epilogue();
    ret();
    L(reported);
  }

  // MSR CPSR, as Chain::status_write does it: a change of the mode or T
  // stops the chain before it; a change of the I bit while the interrupt
  // mask hook is set, or an interrupt unmasked while its line is asserted,
  // calls attention() and the chain leaves after it.
  void status_write(const Op& op) {
    uint32_t fields = 0;
    if (op.instr & (1u << 19)) fields |= 0xFF00'0000;
    if (op.instr & (1u << 18)) fields |= 0x00FF'0000;
    if (op.instr & (1u << 17)) fields |= 0x0000'FF00;
    if (op.instr & (1u << 16)) fields |= 0x0000'00FF;
    fields &= arm::kPsrImplemented;
    Xbyak::Label not_user, stays, written;
    if (op.m == kNoRegister) {
      mov(eax, op.imm);
    } else {
      get(eax, op.m);
    }
    // The fields written in r8d: User mode writes the flags only.
    mov(r8d, fields);
    mov(ecx, r14d);
    and_(ecx, kPsrModeMask);
    cmp(ecx, 0x10);
    jne(not_user);
    mov(r8d, fields & 0xFF00'0000);
    L(not_user);
    mov(ecx, eax);
    xor_(ecx, r14d);
    and_(ecx, r8d);
    test(ecx, kPsrT | kPsrModeMask);
    jz(stays, T_NEAR);
    stop_at(&op);
    L(stays);
    and_(eax, r8d);
    not_(r8d);
    mov(ecx, r14d);
    and_(ecx, r8d);
    or_(ecx, eax);
    mov(cpsr(), ecx);
    // The I bit changed under the interrupt mask hook: it is due (the loop
    // calls it; r8d set). An interrupt unmasked while its line is asserted:
    // attention(). Either way the chain leaves after the MSR.
    Xbyak::Label check, not_unmasked, leave;
    xor_(r8d, r8d);
    cmp(qword[rbx + l_.mask_hook], 0);
    je(check, T_NEAR);
    mov(eax, ecx);
    xor_(eax, r14d);
    test(eax, kPsrI);
    jz(check, T_NEAR);
    mov(byte[rbx + l_.mask_pending], 1);
    mov(r8d, 1);
    L(check);
    mov(r14d, ecx);
    not_(ecx);
    and_(ecx, dword[rbx + l_.lines]);
    test(ecx, kPsrI | kPsrF);
    jz(not_unmasked, T_NEAR);
    mov(qword[rbx + l_.stop_at], 0);  // attention()
    jmp(leave, T_NEAR);
    L(not_unmasked);
    test(r8d, r8d);
    jz(written, T_NEAR);
    L(leave);
    leave_after(&op);
    L(written);
  }

  // Register-only data processing without a register-specified shift, as
  // arm::register_data_processing does it: Rd in op.size, Rn in op.n, Rm
  // in op.m, the shift amount in op.shift, an immediate in op.imm (op.span:
  // its rotation makes the shifter carry bit 31).
  void data_processing(const Op& op, bool select) {
    using namespace arm;
    const uint32_t i = op.instr;
    const unsigned opcode = (i >> 21) & 15;
    const bool s = i & (1u << 20), immediate = i & (1u << 25);
    const bool shifter_carry = s && is_logical(opcode);
    // The shifter's carry out: kept (the C flag), a constant, or in r8b.
    enum { kKept, kZero, kOne, kInR8 } carry = kKept;
    // The second operand: the immediate, Rm as it is (LSL #0), or in ecx.
    enum { kImmediate, kRm, kInEcx } form = kInEcx;
    if (immediate) {
      form = kImmediate;
      if (shifter_carry && op.span != 0) carry = (op.imm >> 31) ? kOne : kZero;
    } else if (((i >> 5) & 3) == kLsl && op.shift == 0) {
      form = kRm;
    } else {
      get(ecx, op.m);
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
            bt(r14d, 29);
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
    // f(the second operand as an x86 operand or immediate).
    auto operand = [&](auto f) {
      if (form == kImmediate) {
        f(op.imm);
      } else if (form == kRm && held(op.m)) {
        f(host(op.m));
      } else if (form == kRm) {
        f(reg(op.m));
      } else {
        f(ecx);
      }
    };
    auto into_ecx = [&] {
      if (form != kInEcx) operand([&](const auto& x) { mov(ecx, x); });
    };
    if (opcode != kMov && opcode != kMvn) get(eax, op.n);
    bool inverted = false;  // the host's carry is the ARM borrow
    switch (opcode) {
      case kAnd: case kTst: operand([&](const auto& x) { and_(eax, x); }); break;
      case kEor: case kTeq: operand([&](const auto& x) { xor_(eax, x); }); break;
      case kOrr: operand([&](const auto& x) { or_(eax, x); }); break;
      case kMov: operand([&](const auto& x) { mov(eax, x); }); break;
      case kBic:
        if (form == kImmediate) {
          and_(eax, ~op.imm);
        } else {
          into_ecx();
          not_(ecx);
          and_(eax, ecx);
        }
        break;
      case kMvn:
        if (form == kImmediate) {
          mov(eax, ~op.imm);
        } else {
          operand([&](const auto& x) { mov(eax, x); });
          not_(eax);
        }
        break;
      case kAdd: case kCmn: operand([&](const auto& x) { add(eax, x); }); break;
      case kSub: case kCmp: operand([&](const auto& x) { sub(eax, x); }); inverted = true; break;
      case kRsb: into_ecx(); sub(ecx, eax); mov(eax, ecx); inverted = true; break;
      case kAdc: bt(r14d, 29); operand([&](const auto& x) { adc(eax, x); }); break;
      case kSbc: bt(r14d, 29); cmc(); operand([&](const auto& x) { sbb(eax, x); }); inverted = true; break;
      default: into_ecx(); bt(r14d, 29); cmc(); sbb(ecx, eax); mov(eax, ecx); inverted = true; break;  // RSC
    }
    if (select) {
      keep_if(op.cond_mask, op.size);
      return;
    }
    if (!is_test(opcode)) put(op.size, eax);
    if (!s) return;
    if (is_logical(opcode)) {
      // N and Z from SF and ZF (bits 15 and 14 of AX after LAHF), C from
      // the shifter.
      test(eax, eax);
      lahf();
      and_(eax, 0xC000);
      shl(eax, 16);
      and_(r14d, carry == kKept ? ~(kPsrN | kPsrZ) : ~(kPsrN | kPsrZ | kPsrC));
      or_(r14d, eax);
      if (carry == kOne) or_(r14d, kPsrC);
      if (carry == kInR8) {
        movzx(ecx, r8b);
        shl(ecx, 29);
        or_(r14d, ecx);
      }
      cpsr_changed();
      return;
    }
    // N, Z, C, V from SF, ZF, CF (bits 15, 14 and 8 of AX after LAHF;
    // a borrow inverted first) and OF (SETO into bit 0), gathered into
    // bits 31..28 by one multiply: bit 15 and 14 move by 16, bit 8 by 21,
    // bit 0 by 28, and no two of the products' bits meet.
    if (inverted) cmc();
    seto(al);
    lahf();
    and_(eax, 0xC101);
    imul(eax, eax, 0x1021'0000);
    and_(eax, 0xF000'0000);
    and_(r14d, 0x0FFF'FFFF);
    or_(r14d, eax);
    cpsr_changed();
  }

  const Layout& l_;
  bool thumb_;
  const Op* first_record_ = nullptr;
  bool adds_ = false;  // the record under way may add cycles beyond its fetch
  bool calls_ = false;  // the branch under way is a call (BL)
  Op* handed_on_ = nullptr;
  const Op* first_ = nullptr;
  Xbyak::Label body_;  // after the prologue: the held registers loaded, then the first record
  Xbyak::Label loop_;  // the first record, the held registers in their host registers
  std::array<int8_t, 16> host_of_;
  uint16_t held_ = 0;
  // The held registers whose host register may differ from the register
  // file here; seen_: on some way from the record's start to here.
  uint16_t dirty_ = 0, seen_ = 0;
  uint16_t written_ = 0;  // the held registers the translation writes
};

uint32_t field(const Cpu& c, const void* at) {
  return static_cast<uint32_t>(static_cast<const uint8_t*>(at) - reinterpret_cast<const uint8_t*>(&c));
}

}  // namespace

// Without a code cache (the host refuses the mapping or its protection)
// nothing is translated: the links run everything, with the same results.
Translator::Translator(size_t cache_size) : size_(cache_size) {
  void* at = size_ == 0 ? MAP_FAILED : mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED || mprotect(at, size_, PROT_READ | PROT_EXEC) != 0) {
    if (at != MAP_FAILED) munmap(at, size_);
    size_ = 0;
    return;
  }
  code_ = static_cast<uint8_t*>(at);
}

Translator::~Translator() {
  if (code_ != nullptr) munmap(code_, size_);
}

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
  // Where a translation hands on to a record it does not cover and the
  // chain goes on after it (a status write, a branch it leaves to its
  // link), the chain from the next record is translated too: the loop does
  // not enter it there, the link before it does.
  for (unsigned more = 0; op != nullptr && op < end && more < kMaxFollowing; ++more) {
    if (op->fn == nullptr || op->linked != nullptr) return;
    op = translate_one(c, op, end, thumb);
    if (op == nullptr || op->fn == nullptr) return;
    if (covered(*op, thumb) == Covered::kNo) {
      if (op->chain_class != kChainGoes) return;
      ++op;
    }
  }
}

Op* Translator::translate_one(Cpu& c, Op* op, const Op* end, bool thumb) {
  if (covered(*op, thumb) == Covered::kNo || covered(*op, thumb) == Covered::kBranch) return nullptr;  // nothing to win
  // Room for the longest translation, else the cache starts again.
  constexpr size_t kRoom = 640 * kMaxRecords + 512;
  if (size_ < kRoom) return nullptr;
  if (size_ - used_ < kRoom) flush();
  const Layout layout{field(c, &c.state_.r[0]),      field(c, &c.state_.cpsr),       field(c, &c.stack_floor_),
                      field(c, &c.chain_first_),      field(c, &c.chain_pc_),         field(c, &c.chain_exit_),
                      field(c, &c.chain_branched_),   field(c, &c.chain_target_),     field(c, &c.chain_fast_),
                      field(c, &c.chain_fetch_cost_), field(c, &c.chain_odd_cost_),   field(c, &c.chain_sram_),
                      field(c, &c.chain_links_),      field(c, &c.chain_budget_),     field(c, &c.chain_count_),
                      field(c, &c.chain_last_),       field(c, &c.chain_window_),     field(c, &c.chain_mask_),
                      field(c, &c.chain_ops_),        field(c, &c.chain_views_),      field(c, &c.chain_thumb_),
                      field(c, &c.lines_),            field(c, &c.stop_at_),          field(c, &c.mask_hook_),
                      field(c, &c.mask_pending_),
                      c.bus_.sram_written_.data(),    &c.bus_.sram_code_pages_,
                      code_,                          static_cast<uint32_t>(size_),
                      c.run_marks_,                   c.records_.get(),               c.fail_marks_,
                      c.profile_costs_ != nullptr,    c.jump_hook_ != nullptr,        c.quick_jump_hook_ != nullptr,
                      field(c, &c.profile_costs_),    field(c, &c.chain_own_start_),  field(c, &c.jump_hook_),
                      field(c, &c.quick_jump_hook_),  field(c, &c.jump_filter_),      field(c, &c.jump_context_),
                      field(c, &c.cycles_),           field(c, &c.instructions_),     field(c, &c.current_pc_),
                      field(c, &c.chain_start_cycles_), field(c, &c.chain_start_budget_), field(c, &c.chain_start_count_)};
  uint8_t* const at = code_ + used_;
  if (mprotect(code_, size_, PROT_READ | PROT_WRITE) != 0) return nullptr;
  size_t bytes = 0;
  Op* handed_on = nullptr;
  try {
    // Once to find the held registers it writes, then as it stays.
    const uint16_t written = Emitter(at, size_ - used_, layout, op, end, thumb, 0xFFFF).written();
    Emitter emitter(at, size_ - used_, layout, op, end, thumb, written);
    bytes = emitter.getSize();
    handed_on = emitter.handed_on();
  } catch (const std::exception&) {
    bytes = 0;  // does not fit (or the prologue is not kBody long): the links go on running it
  }
  if (mprotect(code_, size_, PROT_READ | PROT_EXEC) != 0) {
    // Not executable: no translation can run from the cache any more.
    flush();
    munmap(code_, size_);
    code_ = nullptr;
    size_ = used_ = 0;
    return nullptr;
  }
  if (bytes == 0) return nullptr;
  used_ += (bytes + 15) & ~size_t{15};
  op->linked = op->chain;
  op->chain = reinterpret_cast<ChainFn>(at);
  translated_.push_back(op);
  ++made_;
  return handed_on;
}

#else

Translator::Translator(size_t cache_size) : size_(cache_size) {}
Translator::~Translator() = default;
void Translator::flush() {
  translated_.clear();
  code_ = nullptr;
  used_ = 0;
}
void Translator::translate(Cpu&, Op*, const Op*, bool) {}
Op* Translator::translate_one(Cpu&, Op*, const Op*, bool) { return nullptr; }

#endif

void Translator::code_stored(Cpu& c, uint32_t cell, uint32_t size) { c.bus_.sram_stored(cell, size); }

void Cpu::set_translation(unsigned heat, size_t cache_bytes) {
  drop_decoded();
  translator_.reset();
  translate_heat_ = static_cast<uint16_t>(heat < 1 ? 1 : heat > 0xFFFF ? 0xFFFF : heat);
  translate_cache_ = cache_bytes;
}

uint64_t Cpu::translations_made() const { return translator_ ? translator_->made() : 0; }
uint64_t Cpu::translation_flushes() const { return translator_ ? translator_->flushes() : 0; }

}  // namespace sam7sim
