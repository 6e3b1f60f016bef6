// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform's EFI_PEI_READ_ONLY_VARIABLE2_PPI. It holds one variable,
// "WakeUpType" under its vendor GUID, shaped by the scenario. A decoy of the
// same shape is what a failed lookup leaves behind: its calls name it.
#pragma once

#include "pi_layout.h"
#include "scenario.h"

namespace platform {

void OfferVariablePpi(const Scenario &Offered);
const void *PlatformVariablePpi();
const void *DecoyVariablePpi();

} // namespace platform
