// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "legacy_region/legacy_region.h"

#include "legacy_region/fixed_mtrr.h"

// Writable data that outlives both calls; the slots follow the register order.
// Initialised explicitly: an object without an initialiser goes to .bss under
// GCC even with -fno-zero-initialized-in-bss, and the slots need file bytes.
UINT64 SavedFixedMtrrs[4] = {};
static_assert(sizeof SavedFixedMtrrs / sizeof SavedFixedMtrrs[0] == LEGACY_REGION_FIXED_MTRR_COUNT);

BOOLEAN SetLegacyRegionDramAccess(IN BOOLEAN Enable) {
  const MSR_VALUE Syscfg = ReadMsr(MSR::SYSCFG);
  WriteMsr(MSR::SYSCFG, Syscfg | SYSCFG_MtrrFixDramEn | SYSCFG_MtrrFixDramModEn);

  size_t Count = LEGACY_REGION_FIXED_MTRR_COUNT;
  size_t Slot = 0;
  while (Slot < Count) {
    const MSR FixedMtrr = LegacyRegionFixedMtrr(Slot);
    // Read back through volatile: the slot may be memory that drops writes,
    // such as flash when the image runs in place.
    volatile UINT64 &Saved = SavedFixedMtrrs[Slot];
    MSR_VALUE Value = Saved; // what a closing call writes back
    if (Enable != FALSE) {
      Value = ReadMsr(FixedMtrr);
      Saved = Value;
      // cppcheck-suppress knownConditionTrueFalse ; a volatile read, of memory that may drop writes
      if (Saved != Value) {
        // The closing call could not put this register back: route nothing.
        // Go over the registers routed so far as a closing call would.
        Enable = FALSE;
        Count = Slot;
        Slot = 0;
        continue;
      }
      Value = LEGACY_REGION_DRAM_ROUTED;
    }
    WriteMsr(FixedMtrr, Value);
    ++Slot;
  }

  WriteMsr(MSR::SYSCFG, Syscfg);
  return Enable;
}
