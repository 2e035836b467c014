/* The benchmark program running from flash: code and constants at the
   start of flash, data and stack in SRAM. */
ENTRY(_start)
SECTIONS
{
  .text 0x00100000 : { *(.vectors) *(.text*) *(.rodata*) }
  .data 0x00200000 : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
