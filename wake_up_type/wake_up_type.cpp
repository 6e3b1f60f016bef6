// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "wake_up_type/wake_up_type.h"

#include "legacy_region/legacy_region.h"
#include "pei_access/pei_access.h"
#include "processor/processor_access.h"

namespace {

constexpr CHAR16 WAKE_UP_TYPE_VARIABLE_NAME[] = u"WakeUpType";

// The PCD entry holding the wake-up type of the current resume.
constexpr UINTN PCD_WAKE_UP_TYPE_TOKEN = 2;

// SMBIOS System Information Wake-up Type: 0 through 8 are defined, 1 is Other.
constexpr INT32 SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 9;
constexpr UINT8 SMBIOS_WAKE_UP_TYPE_OTHER = 1;

// Addresses up to here go through the legacy region routed to DRAM.
constexpr WAKE_UP_TYPE_ADDRESS LEGACY_STORE_LIMIT = 0xF0000;

// Signed on purpose: a value with its top bit set is kept, not replaced.
constexpr UINT8 WakeUpTypeByte(UINT32 PcdValue) {
  if (static_cast<INT32>(PcdValue) >= SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED) {
    return SMBIOS_WAKE_UP_TYPE_OTHER;
  }
  return static_cast<UINT8>(PcdValue);
}
static_assert(WakeUpTypeByte(8) == 8 && WakeUpTypeByte(9) == 1 && WakeUpTypeByte(0x80000009) == 9);

// Reads the wake-up type through a freshly located PCD PPI and stores its byte.
// Without a PCD PPI there is no value, so nothing is stored.
void StoreWakeUpType(WAKE_UP_TYPE_ADDRESS Address) {
  const PCD_PPI *const Pcd = LocatePcdPpi();
  if (Pcd == nullptr) {
    return;
  }
  WritePhysicalByte(Address, WakeUpTypeByte(Pcd->Get32(PCD_WAKE_UP_TYPE_TOKEN)));
}

} // namespace

extern "C" EFI_STATUS EFIAPI WakeUpTypeEntryPoint(IN EFI_PEI_FILE_HANDLE /*FileHandle*/,
                                                  IN const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE BootMode = 0;
  // A boot mode that cannot be read is not taken for an S3 resume.
  if ((*PeiServices)->GetBootMode(PeiServices, &BootMode) != EFI_SUCCESS) {
    return EFI_SUCCESS;
  }
  if (BootMode == BOOT_ON_S3_RESUME) {
    UpdateWakeUpType(PeiServices);
  }
  return EFI_SUCCESS;
}

void UpdateWakeUpType(IN const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *const Services = *PeiServices;
  void *Ppi = nullptr;
  const EFI_STATUS Located =
      Services->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &Ppi);
  if (Located != EFI_SUCCESS) {
    return;
  }
  const auto *const Variable = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(Ppi);

  WAKE_UP_TYPE_ADDRESS Address = 0;
  UINTN DataSize = sizeof Address;
  const EFI_STATUS Read =
      Variable->GetVariable(Variable, WAKE_UP_TYPE_VARIABLE_NAME, &WAKE_UP_TYPE_VARIABLE_GUID,
                            nullptr, &DataSize, &Address);
  if (Read != EFI_SUCCESS) {
    return;
  }
  // A shorter variable leaves bytes of the address unwritten: never store through it.
  if (DataSize != sizeof Address) {
    return;
  }

  if (Address <= LEGACY_STORE_LIMIT) {
    // Save slots that do not keep what is written (the image run in place
    // from flash) leave the region as found: then nothing is stored.
    if (SetLegacyRegionDramAccess(TRUE) == FALSE) {
      return;
    }
    StoreWakeUpType(Address);
    SetLegacyRegionDramAccess(FALSE);
    return;
  }
  StoreWakeUpType(Address);
}
