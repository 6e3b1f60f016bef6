// SPDX-License-Identifier: BSD-2-Clause-Patent
// A small PEI Foundation for the host tests: two services tables (the one
// handed to the entry point and the one published below the IDT base), a
// read-only variable PPI and a PCD PPI, each scripted per case. Every call
// lands in the simulated processor's trace.
#pragma once

#include "simulated_processor.h"

#include <cstddef>
#include <iosfwd>

// The failures this PEI Foundation reports, as UEFI codes them: the top bit
// set, the error number below it.
constexpr EFI_STATUS EFI_ERROR_BIT = EFI_STATUS{1} << 31;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;

// How the "WakeUpType" variable answers.
enum class VariableRoad {
  Address,     // 4 bytes: the address
  PpiMissing,  // no read-only variable PPI installed
  Missing,     // EFI_NOT_FOUND
  EightBytes,  // 8 bytes: EFI_BUFFER_TOO_SMALL with the size it needs
  Short,       // fewer than 4 bytes, reported as success
  DeviceError, // any other failure
};

// How the PCD PPI answers a lookup.
enum class PcdRoad {
  Installed,
  NotFound,    // LocatePpi fails
  NullPointer, // LocatePpi succeeds but yields no PPI
};

struct Scenario {
  EFI_STATUS BootModeStatus = EFI_SUCCESS;
  EFI_BOOT_MODE BootMode = BOOT_ON_S3_RESUME;
  VariableRoad Variable = VariableRoad::Address;
  UINT32 Address = 0x02000000;
  std::size_t ShortSize = 2;
  PcdRoad Pcd = PcdRoad::Installed;
  UINT32 PcdValue = 6;
};

std::ostream &operator<<(std::ostream &Out, const Scenario &S);

class FakePeiFoundation {
public:
  FakePeiFoundation(SimulatedProcessor &Cpu, const Scenario &Script);
  ~FakePeiFoundation();
  FakePeiFoundation(const FakePeiFoundation &) = delete;
  FakePeiFoundation &operator=(const FakePeiFoundation &) = delete;

  static FakePeiFoundation &Current();

  // Calls the module's entry point with the entry table, as a PEI
  // Foundation dispatching the PEIM would.
  EFI_STATUS Dispatch();

  // Publishes a fresh copy of the services table below a new IDT base, as a
  // PEI Foundation that moved its table would.
  void RepublishIdtTable();

  // Leaves the four bytes below the IDT base null, as a PEI Foundation that
  // publishes no table there would.
  void PublishNoIdtTable();

  SimulatedProcessor &Cpu;
  Scenario Script;

  const EFI_PEI_SERVICES *EntryTablePointer;
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI VariablePpi;
  const PCD_PPI PcdPpi;
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI LeftoverVariablePpi;
  const PCD_PPI LeftoverPcdPpi;

  ServicesTable TableOf(const EFI_PEI_SERVICES **PeiServices) const;

private:
  // An IDT with the PEI services pointer (EFI_PEI_SERVICES **) in the four
  // bytes below its base.
  struct PublishedIdt {
    const EFI_PEI_SERVICES **PeiServices;
    UINT8 Descriptors[64];
  };
  static_assert(offsetof(PublishedIdt, Descriptors) == 4);

  EFI_PEI_SERVICES EntryTable;
  EFI_PEI_SERVICES IdtTables[2];
  const EFI_PEI_SERVICES *IdtTablePointers[2];
  PublishedIdt Idts[2];
  int PublishedIndex = 0;
  void Publish(int Index);
};
