// SPDX-License-Identifier: BSD-2-Clause-Patent
// Multiboot (version 1) entry of the test platform. QEMU's -kernel loader
// enters here in 32-bit protected mode, paging off, with EAX holding the
// loader magic and EBX the physical address of the multiboot information.

#define MULTIBOOT_HEADER_MAGIC  0x1BADB002
#define MULTIBOOT_PAGE_ALIGN    0x00000001   // modules on 4 KiB boundaries
#define MULTIBOOT_MEMORY_INFO   0x00000002   // mem_lower/mem_upper wanted
#define MULTIBOOT_HEADER_FLAGS  (MULTIBOOT_PAGE_ALIGN | MULTIBOOT_MEMORY_INFO)

#define CR0_MP                  0x00000002   // WAIT honours TS
#define CR0_EM                  0x00000004   // x87 emulation: must be clear
#define CR4_OSFXSR              0x00000200   // SSE instructions allowed
#define CR4_OSXMMEXCPT          0x00000400   // SIMD exceptions as #XM

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_HEADER_MAGIC
    .long MULTIBOOT_HEADER_FLAGS
    .long -(MULTIBOOT_HEADER_MAGIC + MULTIBOOT_HEADER_FLAGS)

    .section .data
    .balign 8
// Flat 4 GiB code and data segments, as the PEI phase runs with them.
PlatformGdt:
    .quad 0x0000000000000000
    .quad 0x00CF9A000000FFFF                 // 0x08: code, ring 0
    .quad 0x00CF92000000FFFF                 // 0x10: data, ring 0
PlatformGdtEnd:
PlatformGdtr:
    .word PlatformGdtEnd - PlatformGdt - 1
    .long PlatformGdt

    .section .bss
    .balign 16
    .globl PlatformStackBottom
PlatformStackBottom:
PlatformStack:
    .skip 65536
    .globl PlatformStackTop
PlatformStackTop:

    .text
    .globl PlatformStart
PlatformStart:
    cli
    cld
    movl $PlatformStackTop, %esp
    lgdt PlatformGdtr
    ljmp $0x08, $1f
1:  movw $0x10, %cx
    movw %cx, %ds
    movw %cx, %es
    movw %cx, %fs
    movw %cx, %gs
    movw %cx, %ss
    // A PEI Foundation hands over with the FPU and SSE usable; a compiler
    // may use SSE for copies, so the module must find them enabled.
    movl %cr0, %ecx
    andl $~CR0_EM, %ecx
    orl  $CR0_MP, %ecx
    movl %ecx, %cr0
    movl %cr4, %ecx
    orl  $(CR4_OSFXSR | CR4_OSXMMEXCPT), %ecx
    movl %ecx, %cr4
    fninit
    pushl %ebx                               // multiboot information
    pushl %eax                               // loader magic
    call PlatformMain
2:  hlt
    jmp 2b
