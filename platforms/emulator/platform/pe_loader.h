// SPDX-License-Identifier: BSD-2-Clause-Patent
// Loads a relocatable PE32 or TE i386 image the way a PEI Foundation does
// for a PEIM that is not executed in place: headers and sections copied to
// a base other than the preferred one, base relocations applied. A TE image
// (signature "VZ") puts its image base StrippedSize - 40 bytes below its
// header, finds a section's raw data at PointerToRawData - StrippedSize + 40
// and is relocated from the header's ImageBase.
#pragma once

#include <cstdint>

namespace platform {

constexpr unsigned kMaximumWritableSections = 4;

struct LoadedImage {
  std::uint32_t PreferredBase;
  std::uint32_t LoadBase;
  std::uint32_t SizeOfImage;
  std::uint32_t EntryPoint; // absolute address
  std::uint32_t EntryPointRva;
  std::uint32_t RelocationsApplied;
  std::uint16_t Subsystem;
  std::uint16_t Sections;
  bool IsTe;                  // a Terse Executable rather than a PE32
  std::uint16_t StrippedSize; // TE only
  // The writable sections (image offset and size): the module's own data,
  // which the memory comparison leaves out.
  std::uint32_t WritableCount;
  struct {
    std::uint32_t Rva, Size;
  } Writable[kMaximumWritableSections];
};

// Returns null on success, otherwise why the file was refused.
// [LoadAreaStart, LoadAreaEnd) is the memory the image may occupy.
const char *LoadPeImage(const std::uint8_t *File, std::uint32_t FileSize,
                        std::uint32_t LoadAreaStart, std::uint32_t LoadAreaEnd,
                        LoadedImage &Loaded);

} // namespace platform
