// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "legacy_region/legacy_region.h"

#include "legacy_region/fixed_mtrr.h"

// Writable data that outlives both calls; the slots follow the register table.
// Initialised explicitly: an object without an initialiser goes to .bss under
// GCC even with -fno-zero-initialized-in-bss, and the slots need file bytes.
UINT64 SavedFixedMtrrs[4] = {};
static_assert(sizeof SavedFixedMtrrs / sizeof SavedFixedMtrrs[0] == LEGACY_REGION_FIXED_MTRR_COUNT);

void SetLegacyRegionDramAccess(IN BOOLEAN Enable) {
  const MSR_VALUE Syscfg = ReadMsr(MSR::SYSCFG);
  WriteMsr(MSR::SYSCFG, Syscfg | SYSCFG_MtrrFixDramEn | SYSCFG_MtrrFixDramModEn);

  for (size_t Slot = 0; Slot < LEGACY_REGION_FIXED_MTRR_COUNT; ++Slot) {
    const MSR FixedMtrr = LEGACY_REGION_FIXED_MTRRS[Slot];
    if (Enable != FALSE) {
      SavedFixedMtrrs[Slot] = ReadMsr(FixedMtrr);
      WriteMsr(FixedMtrr, LEGACY_REGION_DRAM_ROUTED);
    } else {
      WriteMsr(FixedMtrr, SavedFixedMtrrs[Slot]);
    }
  }

  WriteMsr(MSR::SYSCFG, Syscfg);
}
