// SPDX-License-Identifier: BSD-2-Clause-Patent
// Two PCD PPIs of the platform: the one that the table at IDT base - 4 hands
// out, serving token number 2 from the scenario, and a look-alike that the
// entry point's table hands out, so that taking the PCD PPI from the wrong
// table shows in the report.
#pragma once

#include "pi_layout.h"
#include "scenario.h"

namespace platform {

void OfferPcdPpis(const Scenario &Offered);
const void *PlatformPcdPpi();
// Moves the PPI the table at IDT base - 4 hands out, as a PEI Foundation may
// between two entries; the one handed out before reports any use as stale.
void MovePcdPpi();
const void *EntryTablePcdPpi();

} // namespace platform
