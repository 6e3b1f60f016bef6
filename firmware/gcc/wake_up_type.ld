/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The PE32 image GNU ld makes of the module: three sections, laid out in the
   file as in memory (section and file alignment are equal, 32 bytes), and
   nothing of the MinGW default script's runtime: no constructor lists, no
   import directory, no TLS. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  /* Code and constants share one read-execute section: one header less. */
  .text __image_base__ + . :
  {
    *(.text) *(SORT(.text$*)) *(.text.*)
    *(.rdata) *(SORT(.rdata$*)) *(.rodata) *(.rodata.*)
  }
  /* The save slots, with file bytes. */
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(SORT(.data$*)) *(.data.*)
    *(.bss) *(SORT(.bss$*)) *(.bss.*) *(COMMON)
  }
  /* Filled by the linker (--enable-reloc-section). */
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
}
