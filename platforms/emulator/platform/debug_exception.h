// SPDX-License-Identifier: BSD-2-Clause-Patent
// The #DB handler: single-step traps (EFLAGS.TF) drive the MSR trace, the
// DR0 watchpoint reports the store, and a step limit turns a module that
// never returns into a reported hang.
#pragma once

#include <cstdint>

namespace platform {

struct StepCounts {
  std::uint32_t All;    // every single-step trap while the module's call ran
  std::uint32_t Module; // those at an instruction of the image
};

StepCounts SingleSteps();

// Before each call: the counts, the call trace and the return seen reset.
void StartStepping();
// Whether the single-step trap reached the instruction after the call: a
// module that cleared EFLAGS.TF is not seen returning.
bool ReturnWasStepped();

} // namespace platform
