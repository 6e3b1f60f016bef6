// SPDX-License-Identifier: BSD-2-Clause-Patent
// MSR values of a platform before the module runs, and the MSR conversation
// the legacy-region routing must hold with it.
#pragma once

#include "trace.h"

#include <cstddef>

struct PlatformMsrs {
  MSR_VALUE Syscfg;
  MSR_VALUE Fix4kE0000;
  MSR_VALUE Fix4kE8000;
  MSR_VALUE Fix4kF0000;
  MSR_VALUE Fix4kF8000;
};

// Distinct values, several with RdMem/WrMem already set, so that a register
// restored from the wrong slot, or read before MtrrFixDramModEn is on, shows.
constexpr PlatformMsrs TYPICAL_PLATFORM = {
    .Syscfg = 0x0000000000740601, // MtrrFixDramEn set, MtrrFixDramModEn clear
    .Fix4kE0000 = 0x1E1E1E1E1E1E1E1E,
    .Fix4kE8000 = 0x0505050505050505,
    .Fix4kF0000 = 0x06060606061E1E1E,
    .Fix4kF8000 = 0x1010101000000000,
};

class SimulatedProcessor;
void LoadPlatformMsrs(SimulatedProcessor &Cpu, const PlatformMsrs &Platform);
void ExpectPlatformMsrs(const SimulatedProcessor &Cpu, const PlatformMsrs &Platform);

// SYSCFG opened, each fixed-range MTRR read and routed, SYSCFG written back.
Trace OpeningSequence(const PlatformMsrs &Platform);
// SYSCFG opened, each fixed-range MTRR given its saved value, SYSCFG written back.
Trace ClosingSequence(const PlatformMsrs &Platform);
// An opening whose save slot of register Failing (in the routing order) did not
// keep its value: the registers before it routed, it read, the ones routed put
// back, SYSCFG written back.
Trace FailedOpeningSequence(const PlatformMsrs &Platform, std::size_t Failing);
