// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the module may change: the four fixed-range MTRRs, SYSCFG and the
// bytes around the wake-up type address. Set up from the scenario before
// the call, reported before and after it.
#pragma once

#include <cstdint>

#include "scenario.h"

namespace platform {

constexpr unsigned kWindowReach = 8; // bytes watched on each side of the address

// Writes the earlier values of the fixed-range MTRRs, gives the emulated
// SYSCFG its value and fills the window around the address with a pattern.
void PrepareMachineState(const Scenario &Offered);

// "state: when=<When> mtrr_26c=... syscfg=... window=<17 bytes>"; the
// window runs from Address - 8 to Address + 8.
void ReportMachineState(const char *When, std::uint32_t Address);

} // namespace platform
