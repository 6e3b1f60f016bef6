// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that changes one byte of the platform's IDT (the low byte
// of the #DE gate's offset) and returns as if nothing happened.
#include "check_entry.h"

CHECK_ENTRY
    subl $8, %esp
    sidtl (%esp)
    movl 2(%esp), %eax                      // IDT base
    incb (%eax)
    addl $8, %esp
    xorl %eax, %eax
    ret
