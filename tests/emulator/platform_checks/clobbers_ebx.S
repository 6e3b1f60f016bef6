// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that returns with EBX, callee-saved in cdecl, changed.
#include "check_entry.h"

CHECK_ENTRY
    xorl %ebx, %ebx
    notl %ebx
    xorl %eax, %eax
    ret
