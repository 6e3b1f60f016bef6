// SPDX-License-Identifier: BSD-2-Clause-Patent
// An entry point that executes an undefined opcode: a fault, never a pass.
#include "check_entry.h"

CHECK_ENTRY
    ud2
