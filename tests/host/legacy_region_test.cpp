// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fixed-range MTRR routing of 0xE0000-0xFFFFF on its own.

#include "dropped_writes.h"
#include "legacy_region/legacy_region.h"
#include "platform_state.h"
#include "simulated_processor.h"

#include <gtest/gtest.h>

#include <cstring>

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

    EXPECT_EQ(SetLegacyRegionDramAccess(TRUE), TRUE);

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
    EXPECT_EQ(SetLegacyRegionDramAccess(FALSE), FALSE);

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

// Save slots in memory that drops writes (flash, when the image runs in place)
// keep what they held. A register is routed only once its slot reads back the
// value saved in it; at the first slot that does not, the registers routed so
// far are put back, SYSCFG leaves as found and the call reports no routing.
TEST(LegacyRegion, SlotsThatDropWritesLeaveEveryRegisterAsFound) {
  const PlatformMsrs &P = TYPICAL_PLATFORM;
  const struct {
    const char *What;
    std::size_t First;    // the first slot that drops writes, in the routing order
    std::size_t Dropping; // how many slots from there drop them
    MSR_VALUE Held;       // what each dropping slot holds
  } Cases[] = {
      {"the whole data section in flash, its file's zeros", 0, 4, 0},
      {"the slot of MTRRfix4K_E0000 alone, zero", 2, 1, 0},
      {"the slot of MTRRfix4K_E8000, its value but the top byte", 3, 1,
       P.Fix4kE8000 ^ (0xFFULL << 56)},
      {"the slot of MTRRfix4K_F8000, its value's low half only", 1, 1, P.Fix4kF8000 & 0xFFFFFFFF},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    SimulatedProcessor Cpu;
    LoadPlatformMsrs(Cpu, P);
    for (std::size_t Slot = Case.First; Slot < Case.First + Case.Dropping; ++Slot) {
      SavedFixedMtrrs[Slot] = Case.Held;
    }
    BOOLEAN Routed = TRUE;
    {
      DroppedWrites Flash(&SavedFixedMtrrs[Case.First], Case.Dropping * sizeof SavedFixedMtrrs[0]);
      Routed = SetLegacyRegionDramAccess(TRUE);
      EXPECT_GE(Flash.Dropped(), 1U) << "no store into the slots was dropped";
    }

    EXPECT_EQ(Routed, FALSE) << "the opening reported the region routed";
    EXPECT_EQ(Cpu.Recorded(), FailedOpeningSequence(P, Case.First));
    ExpectPlatformMsrs(Cpu, P);
  }
}

// What counts is what the slots hold, not whether the store landed: slots that
// drop writes but already hold the registers' values give a sound routing.
TEST(LegacyRegion, SlotsThatDropWritesButHoldTheValuesRoute) {
  const PlatformMsrs &P = TYPICAL_PLATFORM;
  const MSR_VALUE InOrder[] = {P.Fix4kF0000, P.Fix4kF8000, P.Fix4kE0000, P.Fix4kE8000};
  std::memcpy(SavedFixedMtrrs, InOrder, sizeof InOrder);
  SimulatedProcessor Cpu;
  LoadPlatformMsrs(Cpu, P);
  {
    DroppedWrites Flash(SavedFixedMtrrs, sizeof SavedFixedMtrrs);
    EXPECT_EQ(SetLegacyRegionDramAccess(TRUE), TRUE);
    SetLegacyRegionDramAccess(FALSE);
  }
  EXPECT_EQ(Cpu.Recorded(), Concatenated({OpeningSequence(P), ClosingSequence(P)}));
  ExpectPlatformMsrs(Cpu, P);
}

} // namespace
