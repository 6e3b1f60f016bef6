// SPDX-License-Identifier: BSD-2-Clause-Patent
// AMD's SYSCFG bits and fixed-range MTRR type bytes for the legacy region.
#pragma once

#include "processor/processor_access.h"

// SYSCFG: make the RdMem/WrMem bits of the fixed-range MTRRs take effect...
constexpr MSR_VALUE SYSCFG_MtrrFixDramEn = MSR_VALUE{1} << 18;
// ...and make them visible to RDMSR and WRMSR.
constexpr MSR_VALUE SYSCFG_MtrrFixDramModEn = MSR_VALUE{1} << 19;

// One type byte per 4 KiB page, the lowest page in the lowest byte.
constexpr UINT8 MTRR_TYPE_UNCACHEABLE = 0x00;
constexpr UINT8 MTRR_FIX_WrMem = 1U << 3; // writes of the page go to DRAM
constexpr UINT8 MTRR_FIX_RdMem = 1U << 4; // reads of the page come from DRAM

constexpr MSR_VALUE EveryPage(UINT8 TypeByte) {
  return TypeByte * MSR_VALUE{0x0101010101010101};
}

// Uncacheable is type 0; it is spelled out for the reader.
constexpr MSR_VALUE LEGACY_REGION_DRAM_ROUTED =
    // cppcheck-suppress badBitmaskCheck
    EveryPage(MTRR_TYPE_UNCACHEABLE | MTRR_FIX_WrMem | MTRR_FIX_RdMem);
static_assert(LEGACY_REGION_DRAM_ROUTED == 0x1818181818181818);

// The four registers covering 0xE0000-0xFFFFF (32 KiB each), in the order in
// which they are saved, routed and restored: the register of slot N is
// MTRRfix4K_F0000 with N XORed into its number, so the image needs no table.
constexpr size_t LEGACY_REGION_FIXED_MTRR_COUNT = 4;
constexpr MSR LegacyRegionFixedMtrr(size_t Slot) {
  return static_cast<MSR>(static_cast<UINT32>(MSR::MTRRfix4K_F0000) ^ Slot);
}
static_assert(LegacyRegionFixedMtrr(0) == MSR::MTRRfix4K_F0000 && // 0xF0000-0xF7FFF
              LegacyRegionFixedMtrr(1) == MSR::MTRRfix4K_F8000 && // 0xF8000-0xFFFFF
              LegacyRegionFixedMtrr(2) == MSR::MTRRfix4K_E0000 && // 0xE0000-0xE7FFF
              LegacyRegionFixedMtrr(3) == MSR::MTRRfix4K_E8000);  // 0xE8000-0xEFFFF
