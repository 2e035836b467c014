/* The benchmark program running from SRAM: only the vectors in flash; code,
   constants, data and stack in SRAM. The data start on the next 4 KB page:
   qemu-arm retranslates a page's code on every store into it. */
ENTRY(_start)
SECTIONS
{
  .vectors 0x00100000 : { *(.vectors) }
  .text 0x00200000 : { *(.text*) *(.rodata*) }
  .data ALIGN(0x1000) : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
