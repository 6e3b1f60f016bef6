// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point built for callee-cleans calls: it calls GetBootMode and
// takes the service to have removed its two arguments, as under stdcall.
#include "check_entry.h"

CHECK_ENTRY
    pushl %esi
    subl $4, %esp                           // BootMode
    movl 16(%esp), %esi                     // PeiServices
    movl %esp, %eax
    pushl %eax                              // &BootMode
    pushl %esi
    movl (%esi), %ecx
    call *40(%ecx)                          // GetBootMode; no ADD ESP, 8 after it
    addl $4, %esp
    popl %esi
    xorl %eax, %eax
    ret
