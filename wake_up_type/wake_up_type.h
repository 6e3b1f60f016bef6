// SPDX-License-Identifier: BSD-2-Clause-Patent
// The module's entry point: on a resume from S3 it refreshes the SMBIOS
// wake-up type byte at the address that the "WakeUpType" variable publishes.
#pragma once

#include "pei_access/pei_interfaces.h"

// Called once per boot by the PEI Foundation. Always returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI WakeUpTypeEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                  IN const EFI_PEI_SERVICES **PeiServices);
static_assert(__is_same(decltype(&WakeUpTypeEntryPoint), EFI_PEIM_ENTRY_POINT2));

// Reads the address and the wake-up type and stores the byte; on S3 resume only.
void UpdateWakeUpType(IN const EFI_PEI_SERVICES **PeiServices);
