// SPDX-License-Identifier: BSD-2-Clause-Patent
// Test-only platform PEIM, never shipped. It plays the platform's earlier
// PEIM that publishes the wake-up type of the current resume: it reads the
// 8-byte test variable "WakeUpTypeTestPcd" and, when it is there, gives PCD
// token number 2 its value, so that a test chooses the value the module under
// test reads with Get32. The PCD PEIM sets an item only at the item's own size:
// token 2 is a 64-bit item in Debian's OVMF builds and a 32-bit one in the
// test board built from EDK II's sources. On a resume whose hand-off the host
// left, it also makes the read-only copy of a volume holding the module
// (read_only_volume.h), and its own image there probes the module's effects.
#include "pei_access/pei_interfaces.h"
#include "platforms/real_firmware/platform_peim/pcd_setter.h"
#include "platforms/real_firmware/platform_peim/read_only_volume.h"

namespace {

constexpr CHAR16 TEST_VARIABLE_NAME[] = u"WakeUpTypeTestPcd";
// {7131A34B-9BAE-4360-8BAF-8AFAE7617062}
constexpr EFI_GUID TEST_VARIABLE_GUID = {
    0x7131A34B, 0x9BAE, 0x4360, {0x8B, 0xAF, 0x8A, 0xFA, 0xE7, 0x61, 0x70, 0x62}};
constexpr UINTN PCD_WAKE_UP_TYPE_TOKEN = 2;

// PCD token 2 from the test variable, when it is there.
void SetWakeUpTypePcd(IN const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *const Services = *PeiServices;
  void *Ppi = nullptr;
  if (Services->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &Ppi) !=
      EFI_SUCCESS) {
    return;
  }
  const auto *const Variable = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(Ppi);
  UINT64 Value = 0;
  UINTN DataSize = sizeof Value;
  if (Variable->GetVariable(Variable, TEST_VARIABLE_NAME, &TEST_VARIABLE_GUID, nullptr, &DataSize,
                            &Value) != EFI_SUCCESS ||
      DataSize != sizeof Value) {
    return;
  }
  void *PcdPpi = nullptr;
  if (Services->LocatePpi(PeiServices, &PCD_PPI_GUID, 0, nullptr, &PcdPpi) != EFI_SUCCESS) {
    return;
  }
  const auto *const Pcd = static_cast<const TEST_PCD_PPI *>(PcdPpi);
  const UINTN Size = Pcd->GetSize(PCD_WAKE_UP_TYPE_TOKEN);
  if (Size == sizeof(UINT32)) {
    Pcd->Set32(PCD_WAKE_UP_TYPE_TOKEN, static_cast<UINT32>(Value));
  } else if (Size == sizeof(UINT64)) {
    Pcd->Set64(PCD_WAKE_UP_TYPE_TOKEN, Value);
  }
}

} // namespace

extern "C" EFI_STATUS EFIAPI PlatformPeimEntryPoint(IN EFI_PEI_FILE_HANDLE /*FileHandle*/,
                                                    IN const EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE BootMode = 0;
  read_only_volume::HANDOFF *const Handoff =
      (*PeiServices)->GetBootMode(PeiServices, &BootMode) == EFI_SUCCESS &&
              BootMode == BOOT_ON_S3_RESUME
          ? read_only_volume::FindHandoff()
          : nullptr;
  if (Handoff != nullptr && read_only_volume::RunsFromLegacyRegion(
                                reinterpret_cast<const void *>(&PlatformPeimEntryPoint))) {
    read_only_volume::ProbeAfterModule(Handoff);
    return EFI_SUCCESS;
  }
  SetWakeUpTypePcd(PeiServices);
  if (Handoff != nullptr) {
    read_only_volume::AnnounceReadOnlyCopy(PeiServices, Handoff);
  }
  return EFI_SUCCESS;
}
