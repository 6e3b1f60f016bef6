// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "pei_access/pei_access.h"

#include "processor/processor_access.h"

// Reads the services-table pointer through the IDT on every call, so a table published since the
// last call is found, and asks it for the PCD PPI.
const EFI_PEI_SERVICES **GetPeiServicesFromIdt() {
  using PEI_SERVICES_POINTER = const EFI_PEI_SERVICES **;
  const IA32_DESCRIPTOR Idtr = ReadIdtr();
  const UINTN Slot = static_cast<UINTN>(Idtr.Base) - sizeof(PEI_SERVICES_POINTER);
  return *reinterpret_cast<const PEI_SERVICES_POINTER *>(Slot);
}

const PCD_PPI *LocatePcdPpi() {
  const EFI_PEI_SERVICES **const PeiServices = GetPeiServicesFromIdt();
  // No services table below the IDT: no PCD PPI either.
  if (PeiServices == nullptr) {
    return nullptr;
  }
  void *Ppi = nullptr;
  if ((*PeiServices)->LocatePpi(PeiServices, &PCD_PPI_GUID, 0, nullptr, &Ppi) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<const PCD_PPI *>(Ppi);
}
