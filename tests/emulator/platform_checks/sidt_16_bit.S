// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that finds the services table through a 16-bit SIDT, which
// stores the IDT base without its top byte, and asks it for a PPI. Booted
// with the IDT above 16 MiB and the instruction classes unchecked, so that
// the decoy at the slot it reads names what happened.
#include "check_entry.h"

CHECK_ENTRY
    subl $12, %esp
    sidtw 4(%esp)
    movl 6(%esp), %eax                      // the IDT base, its top byte lost
    movl -4(%eax), %eax                     // the "services pointer"
    movl (%eax), %edx                       // the "table"
    leal 8(%esp), %ecx
    pushl %ecx                              // Ppi
    pushl $0                                // PpiDescriptor
    pushl $0                                // Instance
    pushl $0                                // Guid
    pushl %eax                              // PeiServices
    call *32(%edx)                          // LocatePpi
    addl $32, %esp
    xorl %eax, %eax
    ret
