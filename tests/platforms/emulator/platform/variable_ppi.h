// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's EFI_PEI_READ_ONLY_VARIABLE2_PPI. It holds one variable,
// "WakeUpType" under its vendor GUID, shaped by the scenario.
#pragma once

#include "pi_layout.h"
#include "scenario.h"

namespace platform {

void OfferVariablePpi(const Scenario &Offered);
const void *PlatformVariablePpi();

} // namespace platform
