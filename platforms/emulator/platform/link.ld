/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The test platform runs where QEMU's multiboot loader puts it: flat,
   paging off, at 2 MiB so that the first MiB and the byte just above it
   stay free for the stores under test (memory_map.ld). */
ENTRY(PlatformStart)
INCLUDE memory_map.ld

SECTIONS
{
    . = PlatformRegionStart;
    PlatformImageStart = .;
    .text : {
        KEEP(*(.multiboot))
        . = PlatformRegionStart + (DecoyAtBaseStart & 0xFFFF);
        KEEP(*(.text.divide_error_stub))
        *(.text .text.*)
    }
    ASSERT(((FaultStub0 & 0xFFFF) | (CodeSelector << 16)) == DecoyAtBaseStart,
           "the first gate's low four bytes must be DecoyAtBaseStart (memory_map.ld)")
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
    ASSERT(PlatformImageEnd <= PlatformRegionEnd,
           "the test platform outgrew its region: raise PlatformRegionEnd in memory_map.ld")
    ASSERT(PlatformRegionEnd % 0x1000 == 0, "PlatformRegionEnd in memory_map.ld must end a 4 KiB page")
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
