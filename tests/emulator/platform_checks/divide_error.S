// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that divides by zero: a #DE, which the platform's not-present
// first gate turns into a #NP that the fault handler names as the #DE it is.
#include "check_entry.h"

CHECK_ENTRY
    xorl %edx, %edx
    xorl %eax, %eax
    xorl %ecx, %ecx
    divl %ecx
    ret
