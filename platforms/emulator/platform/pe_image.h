// SPDX-License-Identifier: BSD-2-Clause-Patent
// PE/COFF layouts of a 32-bit (PE32) image, as far as the loader reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;    // "MZ"
constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550; // "PE\0\0"
constexpr std::uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr std::uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;
constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr std::uint16_t IMAGE_REL_BASED_ABSOLUTE = 0; // padding entry
constexpr std::uint16_t IMAGE_REL_BASED_HIGHLOW = 3;  // 32-bit address
constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

struct IMAGE_DOS_HEADER_START {
  std::uint16_t e_magic;
  std::uint8_t Unused[0x3A];
  std::uint32_t e_lfanew; // file offset of the PE signature
};
static_assert(sizeof(IMAGE_DOS_HEADER_START) == 0x40);

struct IMAGE_FILE_HEADER {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20);

struct IMAGE_DATA_DIRECTORY {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

struct IMAGE_OPTIONAL_HEADER32 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint32_t BaseOfData;
  std::uint32_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t OperatingSystemVersion[2];
  std::uint16_t ImageVersion[2];
  std::uint16_t SubsystemVersion[2];
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint32_t SizeOfStackReserve;
  std::uint32_t SizeOfStackCommit;
  std::uint32_t SizeOfHeapReserve;
  std::uint32_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[16];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct IMAGE_SECTION_HEADER {
  char Name[8];
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);

// Terse Executable (PI, Volume 1): a 40-byte header in place of the DOS,
// PE and optional headers, then the section table and the sections. The
// image base lies StrippedSize - 40 bytes below the header.
constexpr std::uint16_t EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56; // "VZ"
constexpr unsigned EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
constexpr unsigned EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

struct EFI_TE_IMAGE_HEADER {
  std::uint16_t Signature;
  std::uint16_t Machine;
  std::uint8_t NumberOfSections;
  std::uint8_t Subsystem;
  std::uint16_t StrippedSize; // bytes of the PE headers the header replaces
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase; // the base the image was linked for
  IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

struct IMAGE_BASE_RELOCATION {
  std::uint32_t VirtualAddress; // page RVA of the block
  std::uint32_t SizeOfBlock;    // header plus its 16-bit entries
};
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);

} // namespace platform
