// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that never returns: the step limit must call it a hang.
#include "check_entry.h"

CHECK_ENTRY
1:  jmp 1b
