// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that calls InstallPpi, a slot the module never uses.
#include "check_entry.h"

CHECK_ENTRY
    movl 8(%esp), %eax                      // PeiServices
    pushl $0
    pushl %eax
    movl (%eax), %eax
    call *24(%eax)                          // InstallPpi: the first slot after the header
    addl $8, %esp
    xorl %eax, %eax
    ret
