// SPDX-License-Identifier: BSD-2-Clause-Patent
// Routing of the legacy region 0xE0000-0xFFFFF to DRAM through AMD's
// fixed-range MTRR extensions, for the span of one store.
#pragma once

#include "pei_access/pei_interfaces.h"

// Enable TRUE saves the four 4 KiB fixed-range MTRRs of the region and marks
// every page for reads and writes in DRAM; Enable FALSE puts the saved values
// back. SYSCFG leaves each call as it entered it. A register is routed only
// once its slot reads back the value saved in it: where the slots drop writes
// (the image run in place from flash), nothing is routed and every register
// is left as found. Returns TRUE when the call leaves the region routed.
BOOLEAN SetLegacyRegionDramAccess(IN BOOLEAN Enable);

// The platform's values of MTRRfix4K_F0000, _F8000, _E0000 and _E8000, saved by
// the opening call for the closing one. One level only: a second opening call
// before a closing one would save the routed values.
extern UINT64 SavedFixedMtrrs[4];
