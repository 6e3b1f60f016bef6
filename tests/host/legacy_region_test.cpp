// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fixed-range MTRR routing of 0xE0000-0xFFFFF on its own.

#include "legacy_region/legacy_region.h"
#include "platform_state.h"
#include "simulated_processor.h"

#include <gtest/gtest.h>

namespace {

constexpr MSR_VALUE ROUTED = 0x1818181818181818;

const PlatformMsrs PLATFORMS[] = {
    TYPICAL_PLATFORM,
    // SYSCFG with both bits already set, and upper bits that must survive.
    {0xFFFF00FF000C0001, 0x1E1E1E1E1E1E1E1E, 0x0, 0x1818181818181818, 0x0101010101010101},
    // SYSCFG with MtrrFixDramModEn alone.
    {0x0000000000080000, 0x1010101010101010, 0x0808080808080808, 0x0606060606060606, 0x0},
    {0, 0x1, 0x2, 0x3, 0x4},
};

TEST(LegacyRegion, OpeningRoutesEveryPageAndLeavesSyscfgAsFound) {
  for (const PlatformMsrs &Platform : PLATFORMS) {
    SimulatedProcessor Cpu;
    LoadPlatformMsrs(Cpu, Platform);
    SCOPED_TRACE(::testing::Message() << "SYSCFG " << std::hex << Platform.Syscfg);

    SetLegacyRegionDramAccess(TRUE);

    EXPECT_EQ(Cpu.Recorded(), OpeningSequence(Platform));
    EXPECT_EQ(Cpu.Msr(MSR::SYSCFG), Platform.Syscfg);
    for (const MSR FixedMtrr :
         {MSR::MTRRfix4K_E0000, MSR::MTRRfix4K_E8000, MSR::MTRRfix4K_F0000, MSR::MTRRfix4K_F8000}) {
      EXPECT_EQ(Cpu.Msr(FixedMtrr), ROUTED);
    }
  }
}

TEST(LegacyRegion, ClosingRestoresWhatTheOpeningFound) {
  for (const PlatformMsrs &Platform : PLATFORMS) {
    SimulatedProcessor Cpu;
    LoadPlatformMsrs(Cpu, Platform);
    SCOPED_TRACE(::testing::Message() << "SYSCFG " << std::hex << Platform.Syscfg);

    SetLegacyRegionDramAccess(TRUE);
    SetLegacyRegionDramAccess(FALSE);

    EXPECT_EQ(Cpu.Recorded(), Concatenated({OpeningSequence(Platform), ClosingSequence(Platform)}));
    ExpectPlatformMsrs(Cpu, Platform);
  }
}

// Any non-zero BOOLEAN opens; the processor is not told the difference.
TEST(LegacyRegion, AnyNonZeroEnableOpens) {
  SimulatedProcessor Cpu;
  LoadPlatformMsrs(Cpu, TYPICAL_PLATFORM);
  SetLegacyRegionDramAccess(0x80);
  EXPECT_EQ(Cpu.Recorded(), OpeningSequence(TYPICAL_PLATFORM));
}

} // namespace
