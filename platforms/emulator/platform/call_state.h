// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's own variables that change while the module's call runs
// (the #DB handler's trace, the memory comparison's counters, the registers
// after the return). They live in one section, .bss.call_state, which the
// memory comparison leaves out: every other byte of the platform must read
// the same after the call as before it.
#pragma once

#define PLATFORM_CALL_STATE __attribute__((section(".bss.call_state")))
