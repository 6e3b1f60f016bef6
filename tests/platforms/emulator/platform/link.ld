/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The test platform runs where QEMU's multiboot loader puts it: flat,
   paging off, at 2 MiB so that the first MiB and the byte just above it
   stay free for the stores under test. */
ENTRY(PlatformStart)

SECTIONS
{
    . = 0x00200000;
    PlatformImageStart = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    PlatformCodeEnd = .;
    .data : { *(.data .data.*) }
    .bss : {
        /* What changes while the module runs; the memory comparison skips it. */
        CallStateStart = .;
        *(.bss.call_state)
        CallStateEnd = .;
        *(.bss .bss.*)
        *(COMMON)
    }
    PlatformImageEnd = .;
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
