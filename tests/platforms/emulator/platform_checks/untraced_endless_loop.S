// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that clears EFLAGS.TF and never returns: only the
// host-side timeout can end it.
#include "check_entry.h"

CHECK_ENTRY
    pushfl
    andl $~0x100, (%esp)
    popfl
1:  jmp 1b
