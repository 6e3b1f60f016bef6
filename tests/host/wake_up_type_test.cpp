// SPDX-License-Identifier: BSD-2-Clause-Patent
// The resume road through the entry point, as the PEI Foundation drives it.

#include "boot.h"
#include "dropped_writes.h"
#include "legacy_region/legacy_region.h"

#include <cstring>

namespace {

// The calls every S3 resume makes before it knows the address.
const Trace VARIABLE_READ = {
    Event::GetBootMode(ServicesTable::EntryPoint),
    Event::LocatePpi(ServicesTable::EntryPoint, PpiName::ReadOnlyVariable),
    Event::GetVariable(4),
};

// The PCD lookup, through the table found below the IDT base, and the read.
const Trace PCD_LOOKUP = {
    Event::ReadIdtr(),
    Event::LocatePpi(ServicesTable::Idt, PpiName::Pcd),
};
const Trace PCD_READ = Concatenated({PCD_LOOKUP, {Event::PcdGet32(2)}});

TEST(Resume, OtherBootModesUseOnlyGetBootMode) {
  const struct {
    EFI_BOOT_MODE BootMode;
    EFI_STATUS Status;
  } Cases[] = {
      {0x00, EFI_SUCCESS},                   // full configuration
      {0x05, EFI_SUCCESS},                   // minimal configuration
      {0x10, EFI_SUCCESS},                   // the mode just below S3 resume
      {0x12, EFI_SUCCESS},                   // the mode just above
      {0x20, EFI_SUCCESS},                   // recovery
      {0x80000011, EFI_SUCCESS},             // S3 resume in the low bits only
      {BOOT_ON_S3_RESUME, EFI_DEVICE_ERROR}, // unreadable: not taken for a resume
  };
  for (const auto &Case : Cases) {
    Scenario S;
    S.BootMode = Case.BootMode;
    S.BootModeStatus = Case.Status;
    S.Address = 0xF0000;
    Boot Platform(S);
    SCOPED_TRACE(::testing::Message() << S);
    EXPECT_EQ(Platform.Dispatch(), Trace{Event::GetBootMode(ServicesTable::EntryPoint)});
    ExpectPlatformMsrs(Platform.Cpu, TYPICAL_PLATFORM);
  }
}

TEST(Resume, FailedVariableReadEndsTheResumeUntouched) {
  const Trace UP_TO_LOOKUP(VARIABLE_READ.begin(), VARIABLE_READ.end() - 1);
  const struct {
    VariableRoad Road;
    std::size_t ShortSize;
    Trace Expected;
  } Cases[] = {
      {VariableRoad::PpiMissing, 0, UP_TO_LOOKUP},
      {VariableRoad::Missing, 0, VARIABLE_READ},
      {VariableRoad::EightBytes, 0, VARIABLE_READ},
      {VariableRoad::DeviceError, 0, VARIABLE_READ},
      // Success with fewer than 4 bytes: the address would hold undefined bytes.
      {VariableRoad::Short, 0, VARIABLE_READ},
      {VariableRoad::Short, 1, VARIABLE_READ},
      {VariableRoad::Short, 3, VARIABLE_READ},
  };
  for (const auto &Case : Cases) {
    for (const UINT32 Address : {0xF0000U, 0x00100000U}) {
      Scenario S;
      S.Variable = Case.Road;
      S.ShortSize = Case.ShortSize;
      S.Address = Address;
      Boot Platform(S);
      SCOPED_TRACE(::testing::Message() << S);
      EXPECT_EQ(Platform.Dispatch(), Case.Expected);
      ExpectPlatformMsrs(Platform.Cpu, TYPICAL_PLATFORM);
    }
  }
}

// At or below 0xF0000 the store runs with the legacy region routed to DRAM,
// and the PCD is read only once the routing is in place.
TEST(Resume, LegacyAddressIsStoredInsideTheRouting) {
  const PlatformMsrs SYSCFG_BITS_SET = {0x00000001000C0000, 0x0202020202020202, 0x1818181818181818,
                                        0x0000000000000000, 0xFFFFFFFFFFFFFFE7};
  const PlatformMsrs SYSCFG_CLEAR = {0, 0x1E1E1E1E1E1E1E1E, 0x0606060606060606, 0x0505050505050505,
                                     0x0404040404040404};
  for (const PlatformMsrs &Msrs : {TYPICAL_PLATFORM, SYSCFG_BITS_SET, SYSCFG_CLEAR}) {
    for (const UINT32 Address : {0x1U, 0x9F000U, 0xDFFFFU, 0xE0000U, 0xEFFFFU, 0xF0000U}) {
      Scenario S;
      S.Address = Address;
      S.PcdValue = 3;
      Boot Platform(S, Msrs);
      SCOPED_TRACE(::testing::Message() << S << " SYSCFG " << std::hex << Msrs.Syscfg);
      EXPECT_EQ(Platform.Dispatch(), Concatenated({VARIABLE_READ,
                                                   OpeningSequence(Msrs),
                                                   PCD_READ,
                                                   {Event::Store(Address, 3)},
                                                   ClosingSequence(Msrs)}));
      ExpectPlatformMsrs(Platform.Cpu, Msrs);
      Platform.ExpectOnlyByteAt(Address, 3);
    }
  }
}

// Above 0xF0000 (the threshold is not 1 MiB) the byte is stored directly, up
// to the top of the address space, where an address plus one wraps to 0.
TEST(Resume, AddressAboveTheThresholdIsStoredWithoutMsrAccess) {
  for (const UINT32 Address : {0xF0001U, 0xF8000U, 0xFFFFFU, 0x100000U, 0x7FFFFFFFU, 0x80000000U,
                               0xFFFF0000U, 0xFFFFFFF0U, 0xFFFFFFFEU, 0xFFFFFFFFU}) {
    Scenario S;
    S.Address = Address;
    S.PcdValue = 5;
    Boot Platform(S);
    SCOPED_TRACE(::testing::Message() << S);
    EXPECT_EQ(Platform.Dispatch(),
              Concatenated({VARIABLE_READ, PCD_READ, {Event::Store(Address, 5)}}));
    Platform.ExpectOnlyByteAt(Address, 5);
  }
}

// The PCD value is an SMBIOS wake-up type; 9 and above, compared signed, become Other.
TEST(Resume, PcdValueBecomesTheStoredByte) {
  const struct {
    UINT32 PcdValue;
    UINT8 Byte;
  } Cases[] = {
      {0, 0},
      {1, 1},
      {8, 8},
      {9, 1},
      {10, 1},
      {255, 1},
      {256, 1},
      {0x109, 1},
      {0x7FFFFFFF, 1},
      {0x80000000, 0},
      {0x80000009, 9},
      {0x800000FF, 0xFF},
      {0xFFFFFFFF, 0xFF},
      {0xFFFFFF06, 6},
  };
  for (const auto &Case : Cases) {
    for (const UINT32 Address : {0xE0000U, 0x00100000U}) {
      Scenario S;
      S.Address = Address;
      S.PcdValue = Case.PcdValue;
      Boot Platform(S);
      SCOPED_TRACE(::testing::Message() << S);
      Platform.Dispatch();
      Platform.ExpectOnlyByteAt(Address, Case.Byte);
    }
  }
}

// Without a PCD PPI there is no value: nothing is stored, and a routing that
// was opened is still closed.
TEST(Resume, MissingPcdPpiStoresNothingAndClosesTheRouting) {
  for (const PcdRoad Road : {PcdRoad::NotFound, PcdRoad::NullPointer}) {
    Scenario S;
    S.Pcd = Road;
    S.Address = 0xF0000;
    Boot Legacy(S);
    SCOPED_TRACE(::testing::Message() << S);
    EXPECT_EQ(Legacy.Dispatch(), Concatenated({VARIABLE_READ, OpeningSequence(TYPICAL_PLATFORM),
                                               PCD_LOOKUP, ClosingSequence(TYPICAL_PLATFORM)}));
    ExpectPlatformMsrs(Legacy.Cpu, TYPICAL_PLATFORM);

    S.Address = 0xF0001;
    Boot Direct(S);
    SCOPED_TRACE(::testing::Message() << S);
    EXPECT_EQ(Direct.Dispatch(), Concatenated({VARIABLE_READ, PCD_LOOKUP}));
  }
}

// Save slots that drop writes (the image run in place from flash): on the
// legacy road nothing is routed and nothing stored, every register as found;
// the direct road needs no slot and stores as ever.
TEST(Resume, SlotsThatDropWritesStoreOnlyOnTheDirectRoad) {
  for (const UINT32 Address : {0x1U, 0xE0000U, 0xF0000U, 0xF0001U, 0x100000U, 0xFFFFFFFFU}) {
    Scenario S;
    S.Address = Address;
    S.PcdValue = 4;
    Boot Platform(S);
    SCOPED_TRACE(::testing::Message() << S);
    std::memset(SavedFixedMtrrs, 0, sizeof SavedFixedMtrrs);
    Trace Recorded;
    {
      DroppedWrites Flash(SavedFixedMtrrs, sizeof SavedFixedMtrrs);
      Recorded = Platform.Dispatch();
    }
    if (Address <= 0xF0000) {
      EXPECT_EQ(Recorded,
                Concatenated({VARIABLE_READ, FailedOpeningSequence(TYPICAL_PLATFORM, 0)}));
      EXPECT_EQ(StoresOf(Recorded), Trace{});
    } else {
      EXPECT_EQ(Recorded, Concatenated({VARIABLE_READ, PCD_READ, {Event::Store(Address, 4)}}));
      Platform.ExpectOnlyByteAt(Address, 4);
    }
    ExpectPlatformMsrs(Platform.Cpu, TYPICAL_PLATFORM);
  }
}

// No services table below the IDT base: no PCD PPI, so nothing is stored,
// and a routing that was opened is closed.
TEST(Resume, NoServicesTableBelowTheIdtStoresNothing) {
  for (const UINT32 Address : {0xF0000U, 0xF0001U}) {
    Scenario S;
    S.Address = Address;
    Boot Platform(S);
    Platform.Pei.PublishNoIdtTable();
    SCOPED_TRACE(::testing::Message() << S);
    const Trace Sidt = {Event::ReadIdtr()};
    EXPECT_EQ(Platform.Dispatch(),
              Address <= 0xF0000 ? Concatenated({VARIABLE_READ, OpeningSequence(TYPICAL_PLATFORM),
                                                 Sidt, ClosingSequence(TYPICAL_PLATFORM)})
                                 : Concatenated({VARIABLE_READ, Sidt}));
    ExpectPlatformMsrs(Platform.Cpu, TYPICAL_PLATFORM);
  }
}

// The PCD PPI is looked up afresh on every resume, through whatever table the
// PEI Foundation publishes below the IDT base at that moment.
TEST(Resume, PcdPpiIsNotCachedAcrossResumes) {
  Scenario S;
  S.Address = 0x00200000;
  S.PcdValue = 6;
  Boot Platform(S);
  Platform.Dispatch();
  Platform.Pei.RepublishIdtTable();
  Platform.Pei.Script.PcdValue = 7;

  const Trace OneResume = Concatenated({VARIABLE_READ, PCD_READ, {Event::Store(0x00200000, 6)}});
  const Trace Again = Concatenated({VARIABLE_READ, PCD_READ, {Event::Store(0x00200000, 7)}});
  EXPECT_EQ(Platform.Dispatch(), Concatenated({OneResume, Again}));
  EXPECT_EQ(Platform.Cpu.MemoryByte(0x00200000), 7);
}

} // namespace
