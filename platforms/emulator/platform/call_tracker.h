// SPDX-License-Identifier: BSD-2-Clause-Patent
// Follows the module's calls and returns under single-stepping, so that a
// module built for another calling convention is named as such. Every call
// the module makes pushes a frame (its return slot); every call into a
// served function adds that function's argument bytes to the calling frame.
// At each RET of the module the stack pointer must be at the frame's return
// slot. If it is short by exactly the argument bytes of the served functions
// that frame called, the module expected those functions to remove their
// own arguments (callee-cleans, stdcall): the run ends there, with that
// reason, before the module can return through a wrong slot. Frames whose
// slot lies below the stack pointer at a RET were left without one (a tail
// call into a served function) and are dropped first.
#pragma once

#include <cstdint>

#include "interrupt_frames.h"

namespace platform {

// At every single-step trap while the module's call runs, before the
// instruction at Frame.Eip executes.
void TraceCallsAndReturns(const DebugFrame &Frame);

// Forgets the frames of an earlier call.
void StartCallTrace();

// The instruction that ran before the one at the current trap (0 before the
// first), for the store report.
std::uint32_t PreviousInstruction();

} // namespace platform
