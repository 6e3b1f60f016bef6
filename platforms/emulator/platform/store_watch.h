// SPDX-License-Identifier: BSD-2-Clause-Patent
// Catches the store of the wake-up type byte with a DR0 write watchpoint and
// records, at that moment, the fixed-range MTRRs and SYSCFG.
#pragma once

#include <cstdint>

#include "interrupt_frames.h"

namespace platform {

void ArmStoreWatch(std::uint32_t Address);
void DisarmStoreWatch();

// At a #DB with DR6.B0: the write has completed, Frame.Eip is the next
// instruction.
void ReportStore(const DebugFrame &Frame);

} // namespace platform
