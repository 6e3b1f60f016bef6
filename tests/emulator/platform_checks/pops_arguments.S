// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that returns stdcall-style, popping its two arguments.
#include "check_entry.h"

CHECK_ENTRY
    xorl %eax, %eax
    ret $8
