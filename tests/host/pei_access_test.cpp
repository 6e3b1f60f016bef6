// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PEI services table found below the IDT base, and the PCD PPI through it.

#include "fake_pei_foundation.h"
#include "pei_access/pei_access.h"

#include <gtest/gtest.h>

namespace {

// Checks the lookup functions on their own, comparing both the pointer they return and the exact
// trace they leave in the simulated processor. One case builds the memory around the IDT base by
// hand; the other lets the fake foundation script how the PCD PPI is answered.
TEST(PeiAccess, ServicesTableIsTheOneBelowTheIdtBase) {
  const EFI_PEI_SERVICES Table{};
  const EFI_PEI_SERVICES *TablePointer = &Table;
  // UINT8 needs no alignment, so Idt starts right behind the pointer and the slot just below the
  // base is PeiServices itself.
  struct {
    const EFI_PEI_SERVICES **PeiServices;
    UINT8 Idt[16];
  } Memory = {&TablePointer, {}};

  SimulatedProcessor Cpu;
  Cpu.SetIdtBase(static_cast<UINT32>(reinterpret_cast<UINTN>(Memory.Idt)));

  EXPECT_EQ(GetPeiServicesFromIdt(), &TablePointer);
  EXPECT_EQ(Cpu.Recorded(), Trace{Event::ReadIdtr()});
}

// Null below the IDT base: no table to ask, so no PCD PPI, and nothing called.
TEST(PeiAccess, NoPcdPpiWithoutAServicesTableBelowTheIdtBase) {
  SimulatedProcessor Cpu;
  FakePeiFoundation Pei(Cpu, Scenario{});
  Pei.PublishNoIdtTable();

  EXPECT_EQ(LocatePcdPpi(), nullptr);
  EXPECT_EQ(Cpu.Recorded(), Trace{Event::ReadIdtr()});
}

TEST(PeiAccess, PcdPpiOnlyWhenTheLookupYieldsOne) {
  const struct {
    PcdRoad Road;
    bool Found;
  } Cases[] = {
      {PcdRoad::Installed, true},
      {PcdRoad::NotFound, false},
      {PcdRoad::NullPointer, false},
  };
  for (const auto &Case : Cases) {
    SimulatedProcessor Cpu;
    Scenario S;
    S.Pcd = Case.Road;
    FakePeiFoundation Pei(Cpu, S);
    SCOPED_TRACE(::testing::Message() << S);

    EXPECT_EQ(LocatePcdPpi(), Case.Found ? &Pei.PcdPpi : nullptr);
    // With a single call, a result cached by the first lookup would go unnoticed.
    EXPECT_EQ(LocatePcdPpi(), Case.Found ? &Pei.PcdPpi : nullptr);

    const Trace OneLookup = {Event::ReadIdtr(), Event::LocatePpi(ServicesTable::Idt, PpiName::Pcd)};
    EXPECT_EQ(Cpu.Recorded(), Concatenated({OneLookup, OneLookup}))
        << "every lookup reads the IDT and asks the table again";
  }
}

} // namespace
