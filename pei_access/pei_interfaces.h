// SPDX-License-Identifier: BSD-2-Clause-Patent
// PI types, PEI services table, PPIs and GUIDs this module uses, laid out
// exactly as an IA-32 PEI Foundation hands them over.
#pragma once

// The C headers: the freestanding firmware target has no C++ library.
#include <stddef.h>
#include <stdint.h>

// IA-32 firmware calls use the plain C convention.
#if defined(__i386__) || defined(_M_IX86)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

#define IN
#define OUT
#define OPTIONAL

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using INT32 = int32_t;
// The i386 System V ABI aligns 64-bit members to 4 inside structures; the
// firmware ABI aligns them to 8.
using UINT64 [[gnu::aligned(8)]] = uint64_t;
using UINTN = uintptr_t;
using BOOLEAN = unsigned char;
using CHAR16 = char16_t;

// Declares the binary interface between the module and the PEI Foundation: fixed-width types,
// status codes, GUIDs and tables of function pointers. A call goes through a slot at a fixed
// offset, so the order and width of the members are the contract, and the static assertions stop
// the build when either shifts. Services reached through the services table take the address of
// the table pointer as their first argument, and the variable PPI takes itself.
constexpr BOOLEAN FALSE = 0;
// SetLegacyRegionDramAccess compares with FALSE, so any nonzero BOOLEAN enables the routing, not
// just this value.
constexpr BOOLEAN TRUE = 1;

// Every table offset below counts four bytes for a pointer, so a 64-bit build would read the wrong
// slots.
static_assert(sizeof(UINTN) == 4 && sizeof(void *) == 4, "built for IA-32 only");
static_assert(sizeof(UINT64) == 8);
static_assert(alignof(UINT64) == 8);
static_assert(sizeof(BOOLEAN) == 1 && sizeof(CHAR16) == 2);

using EFI_STATUS = UINTN;
using EFI_BOOT_MODE = UINT32;
using EFI_PEI_FILE_HANDLE = void *;

// The module only ever asks whether a status is this one.
constexpr EFI_STATUS EFI_SUCCESS = 0;

constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;

// The first three fields are little-endian in memory and Data4 is in plain byte order. Data1 of
// 0x06E81C58 is therefore stored as 58 1C E8 06.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// Sixteen bytes means no padding, so two GUIDs can be compared as raw memory.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

inline constexpr EFI_GUID WAKE_UP_TYPE_VARIABLE_GUID = {
    0x4B3082A3, 0x80C6, 0x4D7E, {0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D, 0xF1}};
// The "WakeUpType" variable's data: the 4-byte physical address of the SMBIOS
// wake-up type byte. (PI's EFI_PHYSICAL_ADDRESS is 64 bits wide; this is not one.)
using WAKE_UP_TYPE_ADDRESS = UINT32;
// WritePhysicalByte casts this value to UINTN and then to a pointer, so it has to be as wide as an
// address.
static_assert(sizeof(WAKE_UP_TYPE_ADDRESS) == 4);
inline constexpr EFI_GUID EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
inline constexpr EFI_GUID PCD_PPI_GUID = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};

// Eight bytes of signature and four 32-bit fields make 24, the offset of the first service.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Declared ahead because the service types take a pointer to the table that contains them.
struct EFI_PEI_SERVICES;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  void *Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);

using EFI_PEI_LOCATE_PPI = EFI_STATUS(EFIAPI *)(IN const EFI_PEI_SERVICES **PeiServices,
                                                IN const EFI_GUID *Guid, IN UINTN Instance,
                                                OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL,
                                                OUT void **Ppi);

using EFI_PEI_GET_BOOT_MODE = EFI_STATUS(EFIAPI *)(IN const EFI_PEI_SERVICES **PeiServices,
                                                   OUT EFI_BOOT_MODE *BootMode);

// A service this module never calls; the slot only keeps the table's layout.
using EFI_PEI_UNUSED_SERVICE = void(EFIAPI *)();

// Slots are four bytes each after the 24-byte header: LocatePpi is the third, at 24 + 2 * 4 = 32.
// Removing or reordering an unused member would move the ones that are called.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_UNUSED_SERVICE InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_UNUSED_SERVICE NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_UNUSED_SERVICE GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_UNUSED_SERVICE AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  // This member and the next are data pointers amid the functions, and they take up slots all the
  // same.
  const void *CpuIo;
  const void *PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 40);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 96);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 132);
// 28 slots end at 24 + 28 * 4 = 136, a multiple of the 8-byte alignment, so there is no tail
// padding.
static_assert(sizeof(EFI_PEI_SERVICES) == 136);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

using EFI_PEI_GET_VARIABLE2 = EFI_STATUS(EFIAPI *)(IN const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                   IN const CHAR16 *VariableName,
                                                   IN const EFI_GUID *VariableGuid,
                                                   OUT UINT32 *Attributes OPTIONAL,
                                                   IN OUT UINTN *DataSize, OUT void *Data OPTIONAL);

using EFI_PEI_GET_NEXT_VARIABLE_NAME2 = EFI_STATUS(EFIAPI *)(
    IN const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, IN OUT UINTN *VariableNameSize,
    IN OUT CHAR16 *VariableName, IN OUT EFI_GUID *VariableGuid);

// GetVariable receives the PPI itself as This, so callers pass the pointer they got from the
// lookup.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0);
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);

using PCD_PPI_SET_SKU = void(EFIAPI *)(IN UINTN SkuId);
using PCD_PPI_GET8 = UINT8(EFIAPI *)(IN UINTN TokenNumber);
using PCD_PPI_GET16 = UINT16(EFIAPI *)(IN UINTN TokenNumber);
using PCD_PPI_GET32 = UINT32(EFIAPI *)(IN UINTN TokenNumber);

// The PCD PPI's table goes on past Get32; this module reads no further.
struct PCD_PPI {
  // The three members before Get32 put it at offset 12.
  PCD_PPI_SET_SKU SetSku;
  PCD_PPI_GET8 Get8;
  PCD_PPI_GET16 Get16;
  PCD_PPI_GET32 Get32;
};
static_assert(offsetof(PCD_PPI, Get32) == 12);

using EFI_PEIM_ENTRY_POINT2 = EFI_STATUS(EFIAPI *)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                   IN const EFI_PEI_SERVICES **PeiServices);
