// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PI types come from the module's own header; the platform checks each
// layout fact a PEI Foundation relies on, so that a wrong header fails here
// instead of agreeing with itself. GUIDs and statuses are the platform's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory_functions.h"
#include "pei_access/pei_interfaces.h"

namespace platform {

static_assert(sizeof(void *) == 4, "IA-32 only");
static_assert(sizeof(EFI_STATUS) == 4);
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// EFI_PEI_SERVICES: the header, then 28 pointers in PI order.
constexpr unsigned kPeiServicesSlots = 28;
constexpr unsigned kLocatePpiSlot = 2;
constexpr unsigned kGetBootModeSlot = 4;
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 24 + 4 * kLocatePpiSlot);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 24 + 4 * kGetBootModeSlot);
static_assert(sizeof(EFI_PEI_SERVICES) == 24 + 4 * kPeiServicesSlots);

// EFI_PEI_READ_ONLY_VARIABLE2_PPI: GetVariable, NextVariableName.
constexpr unsigned kVariablePpiSlots = 2;
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0);
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 4 * kVariablePpiSlots);

// PCD_PPI: SetSku, Get8, Get16, Get32, ... (31 functions); Get32 is the fourth.
constexpr unsigned kPcdPpiSlots = 31;
constexpr unsigned kGet32Slot = 3;
static_assert(offsetof(PCD_PPI, Get32) == 4 * kGet32Slot);
static_assert(sizeof(PCD_PPI) <= 4 * kPcdPpiSlots);

constexpr EFI_STATUS kSuccess = 0;
constexpr EFI_STATUS kInvalidParameter = 0x80000002;
constexpr EFI_STATUS kBufferTooSmall = 0x80000005;
constexpr EFI_STATUS kDeviceError = 0x80000007;
constexpr EFI_STATUS kNotFound = 0x8000000E;

// GUIDs in their 16-byte memory layout.
struct GuidBytes {
  std::uint8_t Bytes[16];
};

constexpr GuidBytes kReadOnlyVariable2PpiGuid = {{0xF5, 0x6E, 0xB8, 0x2A, 0xB5, 0xEC, 0x34, 0x41,
                                                  0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1,
                                                  0xB4}}; // 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4
constexpr GuidBytes kPcdPpiGuid = {{0x58, 0x1C, 0xE8, 0x06, 0xD7, 0x4A, 0xBC, 0x44, 0x83, 0x90,
                                    0xF1, 0x02, 0x65, 0xF7, 0x24,
                                    0x80}}; // 06E81C58-4AD7-44BC-8390-F10265F72480
constexpr GuidBytes kWakeUpTypeVariableGuid = {{0xA3, 0x82, 0x30, 0x4B, 0xC6, 0x80, 0x7E, 0x4D,
                                                0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D,
                                                0xF1}}; // 4B3082A3-80C6-4D7E-9CD0-583917265DF1

inline bool GuidIs(const void *Guid, const GuidBytes &Expected) {
  return Guid != nullptr && memcmp(Guid, Expected.Bytes, sizeof(Expected.Bytes)) == 0;
}

} // namespace platform
