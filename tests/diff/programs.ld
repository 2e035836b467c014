/* Layout of the differential test's programs: code and constants in the
   board's flash, the data buffer and the dump area in its SRAM. */
ENTRY(_start)
SECTIONS
{
  .text 0x00100000 : { *(.text*) *(.rodata*) }
  .bss 0x00200000 : { *(.bss*) }
  /DISCARD/ : { *(.ARM.attributes) }
}
