/* Test programs for the run layer: code and constants in flash, data in
   SRAM, a stack at the top of SRAM. */
ENTRY(vectors)
MEMORY {
  flash (rx) : ORIGIN = 0x00100000, LENGTH = 64K
  sram (rwx) : ORIGIN = 0x00200000, LENGTH = 16K
}
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > flash
  .data : { *(.data*) } > sram AT > flash
  .bss (NOLOAD) : { *(.bss*) } > sram
  stack_top = ORIGIN(sram) + LENGTH(sram);
}
