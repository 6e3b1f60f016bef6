// SPDX-License-Identifier: BSD-2-Clause-Patent
// The test platform's read-only copy of a firmware volume, for the module run
// in place from memory that drops writes, as flash does. While the machine is
// suspended the host leaves a hand-off in RAM: the volume (the module and,
// after it, this PEIM's image under another file name, both linked for where
// the copy lies) and the four fixed-range MTRR values to set. On the resume
// this PEIM copies the volume into a 16 KiB segment of the legacy region,
// turns that segment read-only through the q35 host bridge's PAM register
// (reads from DRAM, writes dropped), sets the MTRRs and announces the volume
// to the PEI Foundation, which dispatches its files in place there. Its own
// copy there, run after the module, records what the MTRRs hold then and
// whether a write to its own image landed. Test-only, never shipped.
#pragma once

#include "pei_access/pei_interfaces.h"

namespace read_only_volume {

// Where the host leaves the hand-off: RAM that the resume leaves alone.
constexpr UINTN HANDOFF_ADDRESS = 0x200000;
constexpr UINT64 HANDOFF_SIGNATURE = 0x3156464F52545557; // "WUTROFV1"
// Where the volume may be copied: the legacy region, 16 KiB segments.
constexpr UINTN LEGACY_REGION_BASE = 0xC0000;
constexpr UINTN LEGACY_REGION_END = 0x100000;
constexpr UINTN PAM_SEGMENT_SIZE = 0x4000;
constexpr UINTN FIXED_MTRR_COUNT = 4;

enum class HANDOFF_STATE : UINT32 {
  WRITTEN = 0,   // by the host
  ANNOUNCED = 1, // the copy made read-only, the MTRRs set, the volume announced
  PROBED = 2,    // the copy of this PEIM in the volume has run
  FAILED = 3,    // the copy did not read back as written: nothing announced
};

// Laid out as platforms/real_firmware/read_only_volume.py writes and reads it.
struct HANDOFF {
  UINT64 Signature;
  UINT32 VolumeAddress;                   // where the copy goes, at the start of a PAM segment
  UINT32 VolumeSize;                      // at most one segment
  UINT64 FixedMtrrs[FIXED_MTRR_COUNT];    // set before the module runs, MTRRfix4K_E0000 ... F8000
  UINT64 FirmwareMtrrs[FIXED_MTRR_COUNT]; // what they held before that
  UINT64 ProbedMtrrs[FIXED_MTRR_COUNT];   // what they held after the module
  HANDOFF_STATE State;
  UINT32 WriteDropped; // 1: a write to the probe's own image in the copy did not land
  UINT8 Volume[];      // VolumeSize bytes
};
static_assert(offsetof(HANDOFF, VolumeAddress) == 8 && offsetof(HANDOFF, FixedMtrrs) == 16);
static_assert(offsetof(HANDOFF, FirmwareMtrrs) == 48 && offsetof(HANDOFF, ProbedMtrrs) == 80);
static_assert(offsetof(HANDOFF, State) == 112 && offsetof(HANDOFF, WriteDropped) == 116);
static_assert(offsetof(HANDOFF, Volume) == 120);

constexpr UINT32 MTRRfix4K_E0000 = 0x26C; // the four in MSR order: E0000, E8000, F0000, F8000

// The q35 host bridge (bus 0, device 0, function 0) through configuration
// mechanism 1; PAM0 at 0x90 holds 0xF0000-0xFFFFF in bits 5:4, PAM1-PAM6 two
// 16 KiB segments each from 0xC0000 on, low segment in bits 1:0.
constexpr UINT16 PCI_CONFIG_ADDRESS = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA = 0xCFC;
constexpr UINT32 PCI_CONFIG_ENABLE = 0x80000000;
constexpr UINT8 MCH_PAM0 = 0x90;
constexpr UINT8 PAM_READ_ONLY = 1; // reads from DRAM, writes to the PCI side
constexpr UINT8 PAM_READ_WRITE = 3;

inline UINT64 ReadFixedMtrr(UINTN Index) {
  UINT32 Low = 0;
  UINT32 High = 0;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(MTRRfix4K_E0000 + Index));
  return (UINT64{High} << 32) | Low;
}

inline void WriteFixedMtrr(UINTN Index, UINT64 Value) {
  __asm__ volatile("wrmsr"
                   :
                   : "c"(MTRRfix4K_E0000 + Index), "a"(static_cast<UINT32>(Value)),
                     "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
}

// Sets the PAM field of the 16 KiB segment at Address to Attribute.
inline void SetPamSegment(UINTN Address, UINT8 Attribute) {
  const UINTN Segment = (Address - LEGACY_REGION_BASE) / PAM_SEGMENT_SIZE; // 0 ... 15
  // 0xF0000-0xFFFFF (segments 12-15) is PAM0's upper field; below, two segments a register.
  const UINT8 Register = Segment >= 12 ? MCH_PAM0 : static_cast<UINT8>(MCH_PAM0 + 1 + Segment / 2);
  const unsigned Shift = (Segment >= 12 || Segment % 2 == 1) ? 4 : 0;
  const UINT32 ConfigAddress = PCI_CONFIG_ENABLE | (Register & ~3U);
  const UINT16 DataPort = PCI_CONFIG_DATA + (Register & 3U);
  __asm__ volatile("outl %0, %w1" : : "a"(ConfigAddress), "Nd"(PCI_CONFIG_ADDRESS) : "memory");
  UINT8 Pam = 0;
  __asm__ volatile("inb %w1, %0" : "=a"(Pam) : "Nd"(DataPort) : "memory");
  Pam = static_cast<UINT8>((Pam & ~(3U << Shift)) | (static_cast<unsigned>(Attribute) << Shift));
  __asm__ volatile("outb %0, %w1" : : "a"(Pam), "Nd"(DataPort) : "memory");
}

// The PI rules' firmware volume info PPI, and the FFS2 format it names.
inline constexpr EFI_GUID EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID = {
    0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
  EFI_GUID FvFormat;
  void *FvInfo;
  UINT32 FvInfoSize;
  const EFI_GUID *ParentFvName;
  const EFI_GUID *ParentFileName;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 32);

constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x10;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

using TEST_PEI_INSTALL_PPI = EFI_STATUS(EFIAPI *)(IN const EFI_PEI_SERVICES **PeiServices,
                                                  IN const EFI_PEI_PPI_DESCRIPTOR *PpiList);

// The PEI Foundation keeps both for as long as the volume is known: module-level storage, in
// the RAM copy of the PEI volume this PEIM runs from.
inline EFI_PEI_FIRMWARE_VOLUME_INFO_PPI VolumeInfo = {};
inline EFI_PEI_PPI_DESCRIPTOR VolumeInfoDescriptor = {};

inline HANDOFF *FindHandoff() {
  auto *const Handoff = reinterpret_cast<HANDOFF *>(HANDOFF_ADDRESS);
  if (Handoff->Signature != HANDOFF_SIGNATURE) {
    return nullptr;
  }
  return Handoff;
}

// On the resume, from the PEI volume: the copy made, turned read-only, the MTRRs set, the volume
// announced.
inline void AnnounceReadOnlyCopy(IN const EFI_PEI_SERVICES **PeiServices, HANDOFF *Handoff) {
  const UINTN Address = Handoff->VolumeAddress;
  if (Handoff->State != HANDOFF_STATE::WRITTEN || Address < LEGACY_REGION_BASE ||
      Address % PAM_SEGMENT_SIZE != 0 || Address + PAM_SEGMENT_SIZE > LEGACY_REGION_END ||
      Handoff->VolumeSize == 0 || Handoff->VolumeSize > PAM_SEGMENT_SIZE) {
    Handoff->State = HANDOFF_STATE::FAILED;
    return;
  }
  volatile UINT8 *const Copy = reinterpret_cast<volatile UINT8 *>(Address);
  SetPamSegment(Address, PAM_READ_WRITE);
  for (UINTN Offset = 0; Offset < Handoff->VolumeSize; ++Offset) {
    Copy[Offset] = Handoff->Volume[Offset];
  }
  SetPamSegment(Address, PAM_READ_ONLY);
  for (UINTN Offset = 0; Offset < Handoff->VolumeSize; ++Offset) {
    if (Copy[Offset] != Handoff->Volume[Offset]) {
      Handoff->State = HANDOFF_STATE::FAILED;
      return;
    }
  }
  for (UINTN Index = 0; Index < FIXED_MTRR_COUNT; ++Index) {
    Handoff->FirmwareMtrrs[Index] = ReadFixedMtrr(Index);
    WriteFixedMtrr(Index, Handoff->FixedMtrrs[Index]);
  }
  VolumeInfo.FvFormat = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  VolumeInfo.FvInfo = reinterpret_cast<void *>(Address);
  VolumeInfo.FvInfoSize = Handoff->VolumeSize;
  VolumeInfoDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  VolumeInfoDescriptor.Guid = &EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID;
  VolumeInfoDescriptor.Ppi = &VolumeInfo;
  Handoff->State = HANDOFF_STATE::ANNOUNCED;
  const auto InstallPpi = reinterpret_cast<TEST_PEI_INSTALL_PPI>((*PeiServices)->InstallPpi);
  if (InstallPpi(PeiServices, &VolumeInfoDescriptor) != EFI_SUCCESS) {
    Handoff->State = HANDOFF_STATE::FAILED;
  }
}

// A word of this PEIM's own image: in the read-only copy a write to it must not land.
inline volatile UINT32 WriteProbe = 0x5A5A5A5A;

// In the read-only copy, after the module: what the MTRRs hold, whether a write landed, the
// firmware's MTRR values back.
inline void ProbeAfterModule(HANDOFF *Handoff) {
  for (UINTN Index = 0; Index < FIXED_MTRR_COUNT; ++Index) {
    Handoff->ProbedMtrrs[Index] = ReadFixedMtrr(Index);
  }
  WriteProbe = 0xA5A5A5A5;
  Handoff->WriteDropped = WriteProbe == 0x5A5A5A5A ? 1 : 0;
  for (UINTN Index = 0; Index < FIXED_MTRR_COUNT; ++Index) {
    WriteFixedMtrr(Index, Handoff->FirmwareMtrrs[Index]);
  }
  Handoff->State = HANDOFF_STATE::PROBED;
}

// This image runs from the read-only copy when it lies in the legacy region.
inline bool RunsFromLegacyRegion(const void *Code) {
  const UINTN Address = reinterpret_cast<UINTN>(Code);
  return Address >= LEGACY_REGION_BASE && Address < LEGACY_REGION_END;
}

} // namespace read_only_volume
