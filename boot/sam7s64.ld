/*
 * Memory image of the AT91SAM7S64: 64 KB of flash at 0x00100000 and 16 KB of
 * SRAM at 0x00200000.
 *
 * Flash (IROM1): the reset vector table (section RESET) first, then code,
 * constant tables, the constructor tables, and last the initial image of the
 * initialised data.
 *
 * SRAM (IRAM1): the hot code and its tables (sections .ramfunc and .ramdata,
 * empty when the build keeps everything in flash) and the initialised data,
 * which the run-time start-up copies from flash in one go; zeroed data, then
 * the empty heap and the stack block of all processor modes (sections HEAP
 * and STACK, from boot/SAM7.S) last. Stack_Top is the end of the RAM in use; the zeroed
 * region runs up to it, so the run-time start-up clears the stacks too.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(Reset_Handler)

MEMORY
{
    IROM1 (rx)  : ORIGIN = 0x00100000, LENGTH = 64K
    IRAM1 (rwx) : ORIGIN = 0x00200000, LENGTH = 16K
}

SECTIONS
{
    .text :
    {
        KEEP(*(RESET))
        *(.text .text.*)
        *(.glue_7 .glue_7t .v4_bx .vfp11_veneer)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        . = ALIGN(4);
    } > IROM1

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > IROM1

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > IROM1

    .data : ALIGN(4)
    {
        __data_start = .;
        __ramfunc_start = .;
        *(.ramfunc .ramfunc.*)
        *(.ramdata .ramdata.*)
        . = ALIGN(4);
        __ramfunc_end = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > IRAM1 AT > IROM1
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
    } > IRAM1

    .heap (NOLOAD) :
    {
        *(HEAP)
    } > IRAM1

    .stack (NOLOAD) :
    {
        *(STACK)
    } > IRAM1
    __bss_end = Stack_Top;
}
