// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that reads the services pointer at IDT base - 8, one slot
// too low, and asks that table for a PPI: the decoy there must name it.
#include "check_entry.h"

CHECK_ENTRY
    subl $12, %esp
    sidtl 4(%esp)
    movl 6(%esp), %eax                      // the IDT base
    movl -8(%eax), %eax                     // the wrong slot
    movl (%eax), %edx
    leal 8(%esp), %ecx
    pushl %ecx
    pushl $0
    pushl $0
    pushl $0
    pushl %eax
    call *32(%edx)                          // LocatePpi
    addl $32, %esp
    xorl %eax, %eax
    ret
