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
// operands and stores its results; the CPSR is also kept in r14d (read
// back after every call out). Host registers: rbx the Cpu, r12d the cycles
// beyond the fetches so far, r13d the address of the translation's first
// record, r14d the CPSR.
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
  // reported, as the profile's links do it.
  bool profiled;
  uint32_t profile_costs, own_start, jump_hook, jump_filter;
};

// Where a translation's first record starts, after the prologue that
// sets up the host registers: a translation going on into another one
// jumps there with them set.
constexpr size_t kBody = 55;

// The records' part a translation covers, and how.
enum class Covered {
  kNo, kDataProcessing, kReadStatus, kHandler, kMemory, kLinkHigh, kBranch, kBranchHere, kExchange, kStatus,
};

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

// N, Z and C in their CPSR places by the host's flags as LAHF puts them in
// AH (SF bit 7, ZF bit 6, CF bit 0); [1]: C is the borrow inverted.
constexpr std::array<std::array<uint32_t, 256>, 2> kHostFlags = [] {
  std::array<std::array<uint32_t, 256>, 2> t{};
  for (unsigned inverted = 0; inverted < 2; ++inverted) {
    for (unsigned f = 0; f < 256; ++f) {
      t[inverted][f] = ((f & 0x80) ? kPsrN : 0) | ((f & 0x40) ? kPsrZ : 0) | (((f & 1) != inverted) ? kPsrC : 0);
    }
  }
  return t;
}();

class Emitter : public Xbyak::CodeGenerator {
 public:
  Emitter(uint8_t* at, size_t room, const Layout& layout, Op* first, const Op* end, bool thumb)
      : Xbyak::CodeGenerator(room, at), l_(layout), thumb_(thumb) {
    push(rbx);
    push(r12);
    push(r13);
    push(r14);
    push(r15);  // (the stack stays 16-byte aligned for calls)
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

 private:
  Xbyak::Address reg(unsigned n) { return dword[rbx + l_.r + 4 * n]; }
  Xbyak::Address cpsr() { return dword[rbx + l_.cpsr]; }

  void epilogue() {
    pop(r15);
    pop(r14);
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
    Xbyak::Label skip, failed;
    // Counting outcomes, a failed condition is noted on its way to skip.
    const bool noted = l_.fail_marks != nullptr && op.cond_mask != 0xFFFF;
    // A profile: records that may add cycles beyond their fetch have them
    // measured from here (the others cost their fetch).
    const bool adds = how != Covered::kDataProcessing && how != Covered::kReadStatus && how != Covered::kLinkHigh &&
                      how != Covered::kBranch;
    adds_ = adds;
    if (l_.profiled && adds) mov(dword[rbx + l_.own_start], r12d);
    if (op.cond_mask != 0xFFFF) {
      mov(eax, r14d);
      shr(eax, 28);
      mov(ecx, op.cond_mask);
      bt(ecx, eax);
      jnc(noted ? failed : skip, T_NEAR);
    }
    switch (how) {
      case Covered::kDataProcessing:
        data_processing(op);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kReadStatus:
        mov(reg((op.instr >> 12) & 15), r14d);
        if (op.flags & kWritesSp) check_sp(&op);
        break;
      case Covered::kHandler:
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<uintptr_t>(&op));
        mov(rax, reinterpret_cast<uintptr_t>(op.fn));
        call(rax);
        mov(r14d, cpsr());  // the callee may have written the CPSR
        mov(r14d, cpsr());  // the handler may have written the CPSR
    mov(r14d, cpsr());  // the callee may have written the CPSR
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
        mov(reg(14), eax);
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

  // A kMemory record through Translator::memory_step, as its link runs it.
  void memory_call(const Op& op, uint32_t offset) {
    Xbyak::Label served;
    mov(rdi, rbx);
    mov(rsi, reinterpret_cast<uintptr_t>(&op));
    lea(edx, dword[r13 + offset]);
    mov(rax, thumb_ ? reinterpret_cast<uintptr_t>(&Translator::memory_step<true>)
                    : reinterpret_cast<uintptr_t>(&Translator::memory_step<false>));
    call(rax);
    mov(r14d, cpsr());  // the callee may have written the CPSR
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
  // holding code, reported); elsewhere through memory_call.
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
      mov(eax, reg(op.n));
    }
    // The base plus the offset in edx, the address in esi.
    lea(edx, dword[rax + static_cast<int64_t>(static_cast<int32_t>(op.imm))]);
    if (op.m != kNoRegister) {
      mov(ecx, reg(op.m));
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
      Xbyak::Label aligned;
      lea(r9d, dword[rsi + (size - 1)]);
      shr(r9d, 20);
      cmp(r9d, ecx);
      jne(slow, T_NEAR);
      test(esi, size - 1);
      jz(aligned);
      cmp(byte[r8 + offsetof(Bus::FastView, detector)], 0);
      jne(slow, T_NEAR);
      L(aligned);
    }
    mov(r9d, dword[r8 + (write ? offsetof(Bus::FastView, stores) : offsetof(Bus::FastView, loads))]);
    bt(r9d, ecx);
    jnc(slow, T_NEAR);
    // The cell in r9d, the memory's host address in r10.
    mov(r9d, esi);
    and_(r9d, dword[r8 + rcx * 4 + offsetof(Bus::FastView, mask)]);
    if (size > 1) and_(r9d, ~(size - 1));
    mov(r10, qword[r8 + rcx * 8 + offsetof(Bus::FastView, base)]);
    if (write) {
      mov(eax, reg(op.d));
      if (size == 4) mov(dword[r10 + r9], eax);
      else if (size == 2) mov(Xbyak::util::word[r10 + r9], Xbyak::util::ax);
      else mov(byte[r10 + r9], al);
      if (op.flags & kWriteback) mov(reg(op.n), edx);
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
        mov(ecx, esi);
        and_(ecx, 3);
        shl(ecx, 3);
        ror(eax, cl);  // an unaligned word rotated
      } else {
        movzx(eax, byte[r10 + r9]);
      }
      if (op.flags & kWriteback) mov(reg(op.n), edx);
      mov(reg(op.d), eax);  // a loaded base wins over the writeback
    }
    if (op.flags & kWritesSp) check_sp(&op);
    jmp(after, T_NEAR);
    if (write) {
      L(code_page);
      mov(rdi, rbx);
      mov(esi, r9d);
      mov(edx, size);
      mov(rax, reinterpret_cast<uintptr_t>(&Translator::code_stored));
      call(rax);
      mov(r14d, cpsr());  // the callee may have written the CPSR
    mov(r14d, cpsr());  // the callee may have written the CPSR
      add(r12d, 1);
      if (op.flags & kWritesSp) check_sp(&op);
      check_still_translated(&op);
      jmp(after, T_NEAR);
    }
    L(slow);
    memory_call(op, offset);
    L(after);
  }

  // B, BL (ARM) or B, B<cond> (Thumb) to the record op.link on, as
  // Chain::branch does it.
  void branch(const Op& op, uint32_t offset) {
    const uint32_t step = thumb_ ? 2 : 4;
    if (!thumb_ && op.kind == kBranchLink) {
      lea(eax, dword[r13 + (offset + 4)]);
      mov(reg(14), eax);
    }
    lea(r10d, dword[r13 + static_cast<int64_t>(static_cast<int32_t>(offset + 2 * step + op.imm))]);
    const Op* to = &op + op.link;
    mov(r9, reinterpret_cast<uintptr_t>(to));
    taken_here(op, offset, to, false);
  }

  // BX Rm, as Chain::branch_exchange does it: to the same state in the
  // chain's window, or to the other state in the window that state's loop
  // ran in last (Chain::switch_state), here; elsewhere through its link.
  void branch_exchange(const Op& op, uint32_t offset) {
    mov(r10d, reg(op.m));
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
    if (l_.profiled) report_jump(offset, other);
    if (to != nullptr && to == first_) {
      // Back to this translation's first record (its chain is this
      // translation: a store that dropped it has left already).
      mov(r13d, r10d);
      xor_(r12d, r12d);
      jmp(body_, T_NEAR);
    } else {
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
    mov(rax, reinterpret_cast<uintptr_t>(&op + 1));
    mov(qword[rbx + l_.chain_exit], rax);
    mov(byte[rbx + l_.chain_branched], 1);
    mov(dword[rbx + l_.chain_target], r10d);
    mov(eax, r12d);
    epilogue();
    ret();
  }

  // A profile kept: the jump of the branch at offset, which has gone on
  // into the chain at r10d (its record in r9), reported as the profile's
  // links report it: unless it goes to the next instruction; within the
  // state only if the jump filter does not spare it (a call, a jump to an
  // open call's return bucket or to a function's start). If the hook
  // stopped the run, the chain stops at the target, nothing of it run.
  void report_jump(uint32_t offset, bool other) {
    const uint32_t step = thumb_ ? 2 : 4;
    Xbyak::Label report, reported;
    lea(esi, dword[r13 + offset + step]);
    cmp(r10d, esi);
    je(reported, T_NEAR);
    cmp(qword[rbx + l_.jump_hook], 0);
    je(reported, T_NEAR);
    if (!other) {
      // Chain::reported.
      mov(rax, qword[rbx + l_.jump_filter]);
      test(rax, rax);
      jz(report, T_NEAR);
      cmp(byte[rax + offsetof(Cpu::JumpFilter, all)], 0);
      jne(report, T_NEAR);
      mov(ecx, reg(14));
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
    push(r9);
    push(r10);  // (two: the stack stays aligned)
    mov(rdi, rbx);
    lea(esi, dword[r13 + offset]);
    mov(edx, r10d);
    mov(rax, reinterpret_cast<uintptr_t>(&Translator::jump_reported));
    call(rax);
    pop(r10);
    pop(r9);
    test(al, al);
    jz(reported, T_NEAR);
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
      mov(eax, reg(op.m));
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
    // The I bit changed under the interrupt mask hook: it is due
    // (Cpu::mask_written), and the chain leaves after the MSR.
    Xbyak::Label no_hook;
    cmp(qword[rbx + l_.mask_hook], 0);
    je(no_hook, T_NEAR);
    mov(eax, ecx);
    xor_(eax, r14d);
    test(eax, kPsrI);
    jz(no_hook, T_NEAR);
    mov(r14d, ecx);
    mov(byte[rbx + l_.mask_pending], 1);
    mov(qword[rbx + l_.stop_at], 0);  // attention()
    leave_after(&op);
    L(no_hook);
    mov(r14d, ecx);
    not_(ecx);
    and_(ecx, dword[rbx + l_.lines]);
    test(ecx, kPsrI | kPsrF);
    jz(written, T_NEAR);
    mov(qword[rbx + l_.stop_at], 0);  // attention()
    leave_after(&op);
    L(written);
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
      case kAdc: bt(r14d, 29); adc(eax, ecx); break;
      case kSbc: bt(r14d, 29); cmc(); sbb(eax, ecx); inverted = true; break;
      default: bt(r14d, 29); cmc(); sbb(ecx, eax); mov(eax, ecx); inverted = true; break;  // RSC
    }
    if (!is_test(opcode)) mov(reg(op.size), eax);
    if (!s) return;
    if (is_logical(opcode)) {
      mov(edx, r14d);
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
      mov(r14d, edx);
      return;
    }
    // N, Z, C from SF, ZF, CF (bits 7, 6, 0 of AH after LAHF), V from OF.
    seto(dl);
    lahf();
    movzx(ecx, ah);
    mov(rax, reinterpret_cast<uintptr_t>(inverted ? kHostFlags[1].data() : kHostFlags[0].data()));
    mov(ecx, dword[rax + rcx * 4]);
    movzx(edx, dl);
    shl(edx, 28);
    or_(ecx, edx);
    mov(eax, r14d);
    and_(eax, 0x0FFF'FFFF);
    or_(eax, ecx);
    mov(cpsr(), eax);
    mov(r14d, eax);
  }

  const Layout& l_;
  bool thumb_;
  const Op* first_record_ = nullptr;
  bool adds_ = false;  // the record under way may add cycles beyond its fetch
  Op* handed_on_ = nullptr;
  const Op* first_ = nullptr;
  Xbyak::Label body_;  // after the prologue: the first record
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
                      c.profile_costs_ != nullptr,    field(c, &c.profile_costs_),    field(c, &c.chain_own_start_),
                      field(c, &c.jump_hook_),        field(c, &c.jump_filter_)};
  uint8_t* const at = code_ + used_;
  if (mprotect(code_, size_, PROT_READ | PROT_WRITE) != 0) return nullptr;
  size_t bytes = 0;
  Op* handed_on = nullptr;
  try {
    Emitter emitter(at, size_ - used_, layout, op, end, thumb);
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
