// The differential test's program generator: its helpers, the program's
// frame (prologue, set-up, run time) and the entry point.

#include "generator_impl.h"

#include <bit>
#include <cstdarg>
#include <cstdio>

namespace armdiff {
namespace detail {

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

}  // namespace detail

Program generate_program(uint64_t seed, unsigned instructions) {
  return detail::Generator(seed).run(instructions);
}

}  // namespace armdiff
