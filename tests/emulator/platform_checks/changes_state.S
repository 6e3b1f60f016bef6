// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that changes processor state it does not own and returns:
// CR0.CD, DR3, FS, the GDTR's limit, MTRRdefType, and EFLAGS.AC, DF, IF and
// TF (the last so that its return is not stepped). Booted with the
// instruction classes unchecked, so that the state compared after the call
// names each change.
#include "check_entry.h"

CHECK_ENTRY
    movl %cr0, %eax
    orl $0x40000000, %eax                   // CD
    movl %eax, %cr0
    movl $0x1000, %eax
    movl %eax, %db3
    xorl %eax, %eax
    movw %ax, %fs
    subl $8, %esp
    sgdtl (%esp)
    incw (%esp)                             // the limit one byte longer
    lgdtl (%esp)
    addl $8, %esp
    movl $0x2FF, %ecx                       // MTRRdefType
    rdmsr
    xorl $0x400, %eax                       // FE, the fixed-range enable
    wrmsr
    pushfl
    orl $0x40400, (%esp)                    // AC and DF set
    andl $~0x300, (%esp)                    // IF and TF clear
    popfl
    xorl %eax, %eax
    ret
