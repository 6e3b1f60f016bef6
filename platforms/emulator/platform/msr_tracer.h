// SPDX-License-Identifier: BSD-2-Clause-Patent
// Sees every RDMSR and WRMSR the module executes, in order, by looking at
// each instruction before it runs under single-stepping. QEMU's TCG reads
// SYSCFG (0xC0010010) as 0 and drops writes to it, so the platform plays
// that register itself; all other MSR instructions run on the processor
// (QEMU keeps the fixed-range MTRRs' values) and are only recorded.
#pragma once

#include <cstdint>

#include "interrupt_frames.h"

namespace platform {

void StartMsrTrace(std::uint64_t Syscfg);
std::uint64_t EmulatedSyscfg();

// At a single-step trap: reports an RDMSR that ran on the processor in the
// instruction just executed, with the value it read.
void CompleteMsrRead(const DebugFrame &Frame);

// At a single-step trap: reports the MSR instruction about to execute;
// SYSCFG accesses are carried out here and stepped over.
void TraceNextInstruction(DebugFrame &Frame);

} // namespace platform
