// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "pe_loader.h"

#include "memory_functions.h"

#include "pe_image.h"

namespace platform {

namespace {

// Loads a PE32 i386 image from a file buffer into a given address range and relocates it there.
// LoadPeImage checks the headers, clears the target memory, copies headers and sections, and
// leaves the address corrections to ApplyBaseRelocations. Both return nullptr on success or a
// fixed message for the first check that fails. Offsets and sizes from the file are compared with
// the remaining room by subtraction, so large values cannot wrap past a limit.
template <typename T>
bool ReadAt(const std::uint8_t *File, std::uint32_t FileSize, std::uint32_t Offset, T &Out) {
  if (Offset > FileSize || FileSize - Offset < sizeof(T)) {
    return false;
  }
  memcpy(&Out, File + Offset, sizeof(T));
  return true;
}

bool RangeInside(std::uint32_t Start, std::uint32_t Size, std::uint32_t Limit) {
  // Adding first could wrap: Start 0x1000 with Size 0xFFFFF000 sums to 0. Here that Size is
  // compared with Limit - Start and refused. An empty range that starts at Limit passes.
  return Start <= Limit && Size <= Limit - Start;
}

const char *ApplyBaseRelocations(const IMAGE_OPTIONAL_HEADER32 &Optional, std::uint32_t Delta,
                                 LoadedImage &Loaded) {
  const IMAGE_DATA_DIRECTORY &Directory = Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (!RangeInside(Directory.VirtualAddress, Directory.Size, Optional.SizeOfImage)) {
    return "the base relocation directory lies outside the image";
  }
  auto *Image = reinterpret_cast<std::uint8_t *>(Loaded.LoadBase);
  std::uint32_t Offset = 0;
  // Fewer than eight bytes left cannot hold a block header and end the walk.
  while (Offset + sizeof(IMAGE_BASE_RELOCATION) <= Directory.Size) {
    IMAGE_BASE_RELOCATION Block;
    memcpy(&Block, Image + Directory.VirtualAddress + Offset, sizeof(Block));
    // The lower bound also guarantees progress, because a block of size 0 would keep Offset where
    // it is forever.
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock > Directory.Size - Offset) {
      return "a base relocation block has a bad size";
    }
    // The entries are 16 bits each, so a block of 12 bytes holds (12 - 8) / 2 = 2 of them.
    const std::uint32_t Entries = (Block.SizeOfBlock - sizeof(Block)) / 2;
    for (std::uint32_t Index = 0; Index < Entries; ++Index) {
      std::uint16_t Entry;
      memcpy(&Entry, Image + Directory.VirtualAddress + Offset + sizeof(Block) + Index * 2, 2);
      // The top four bits are the type and the low twelve the offset in the page. Entry 0x3012 in
      // a block at 0x1000 is type 3 with target 0x1012.
      const std::uint16_t Type = Entry >> 12;
      const std::uint32_t Target = Block.VirtualAddress + (Entry & 0x0FFF);
      // These entries only pad a block and change nothing in the image.
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != IMAGE_REL_BASED_HIGHLOW) {
        return "a base relocation is of a type other than HIGHLOW";
      }
      if (!RangeInside(Target, 4, Optional.SizeOfImage)) {
        return "a base relocation points outside the image";
      }
      std::uint32_t Value;
      memcpy(&Value, Image + Target, 4);
      // Unsigned wrap-around makes this work for a load base below the preferred one. From
      // 0xFFE00000 to 0x00400000 Delta is 0x00600000, and 0xFFE01234 becomes 0x00401234.
      Value += Delta;
      memcpy(Image + Target, &Value, 4);
      ++Loaded.RelocationsApplied;
    }
    Offset += Block.SizeOfBlock;
  }
  return nullptr;
}

} // namespace

const char *LoadPeImage(const std::uint8_t *File, std::uint32_t FileSize,
                        std::uint32_t LoadAreaStart, std::uint32_t LoadAreaEnd,
                        LoadedImage &Loaded) {
  IMAGE_DOS_HEADER_START Dos;
  if (!ReadAt(File, FileSize, 0, Dos) || Dos.e_magic != IMAGE_DOS_SIGNATURE) {
    return "not a PE image: no MZ signature";
  }
  std::uint32_t Signature;
  if (!ReadAt(File, FileSize, Dos.e_lfanew, Signature) || Signature != IMAGE_NT_SIGNATURE) {
    return "not a PE image: no PE signature at e_lfanew";
  }
  IMAGE_FILE_HEADER FileHeader;
  if (!ReadAt(File, FileSize, Dos.e_lfanew + 4, FileHeader)) {
    return "the COFF file header is cut short";
  }
  if (FileHeader.Machine != IMAGE_FILE_MACHINE_I386) {
    return "not an i386 image: COFF Machine is not 0x014C";
  }
  // With e_lfanew at 0x80 the file header starts at 0x84 and, being 20 bytes long, puts the
  // optional header at 0x98.
  const std::uint32_t OptionalOffset = Dos.e_lfanew + 4 + sizeof(IMAGE_FILE_HEADER);
  IMAGE_OPTIONAL_HEADER32 Optional;
  if (FileHeader.SizeOfOptionalHeader < sizeof(Optional) ||
      !ReadAt(File, FileSize, OptionalOffset, Optional)) {
    return "the optional header is too small for PE32";
  }
  if (Optional.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return "not a PE32 image: optional header magic is not 0x010B";
  }
  // The directory count is tested before the entry is read, since a smaller count means the entry
  // is not there.
  if ((FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0 ||
      Optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC ||
      Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0) {
    return "not relocatable: the image has no base relocations";
  }
  // Both limits matter to the header copy below: one bounds its source, the other its destination.
  if (Optional.SizeOfHeaders > FileSize || Optional.SizeOfHeaders > Optional.SizeOfImage) {
    return "SizeOfHeaders is larger than the file or the image";
  }
  if (Optional.AddressOfEntryPoint == 0 || Optional.AddressOfEntryPoint >= Optional.SizeOfImage) {
    return "the entry point lies outside the image";
  }

  // Any base but the preferred one, so that a missing relocation shows.
  Loaded.PreferredBase = Optional.ImageBase;
  // If the area starts at 0x00400000 and the image prefers that base, it goes to 0x00500000 and
  // Delta is 0x00100000.
  Loaded.LoadBase =
      LoadAreaStart == Optional.ImageBase ? LoadAreaStart + 0x00100000 : LoadAreaStart;
  if (!RangeInside(Loaded.LoadBase, Optional.SizeOfImage, LoadAreaEnd)) {
    return "SizeOfImage does not fit the load area";
  }
  Loaded.SizeOfImage = Optional.SizeOfImage;
  Loaded.EntryPointRva = Optional.AddressOfEntryPoint;
  Loaded.EntryPoint = Loaded.LoadBase + Optional.AddressOfEntryPoint;
  Loaded.RelocationsApplied = 0;
  Loaded.Subsystem = Optional.Subsystem;
  Loaded.Sections = FileHeader.NumberOfSections;
  Loaded.WritableCount = 0;

  auto *Image = reinterpret_cast<std::uint8_t *>(Loaded.LoadBase);
  // Gaps between sections and the tails that have no file data rely on this clearing. From here on
  // a failure leaves a partly built image in the load area.
  memset(Image, 0, Optional.SizeOfImage);
  memcpy(Image, File, Optional.SizeOfHeaders);

  // Uses the size the file declares, which may exceed the structure read above. A header at 0x98
  // with size 0xE0 puts the table at 0x178.
  const std::uint32_t SectionTable = OptionalOffset + FileHeader.SizeOfOptionalHeader;
  for (std::uint32_t Index = 0; Index < FileHeader.NumberOfSections; ++Index) {
    IMAGE_SECTION_HEADER Section;
    if (!ReadAt(File, FileSize, SectionTable + Index * sizeof(Section), Section)) {
      return "the section table is cut short";
    }
    // Raw data is often padded past the virtual size, so the smaller of the two is copied. Raw
    // 0x200 with virtual 0x1A0 copies 0x1A0; a virtual size of 0 copies all 0x200.
    const std::uint32_t Copied =
        Section.SizeOfRawData < Section.VirtualSize || Section.VirtualSize == 0
            ? Section.SizeOfRawData
            : Section.VirtualSize;
    // Raw 0x200 with virtual 0x1000 copies 0x200 but occupies 0x1000, and the rest stays zero.
    const std::uint32_t Spanned = Section.VirtualSize > Copied ? Section.VirtualSize : Copied;
    if (!RangeInside(Section.VirtualAddress, Spanned, Optional.SizeOfImage)) {
      return "a section lies outside SizeOfImage";
    }
    if (!RangeInside(Section.PointerToRawData, Copied, FileSize)) {
      return "a section's raw data lies outside the file";
    }
    memcpy(Image + Section.VirtualAddress, File + Section.PointerToRawData, Copied);
    if ((Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
      if (Loaded.WritableCount == kMaximumWritableSections) {
        return "more writable sections than the platform keeps apart";
      }
      Loaded.Writable[Loaded.WritableCount++] = {Section.VirtualAddress, Spanned};
    }
  }
  // Has to come last, because it patches the section contents in place and reads the relocation
  // blocks from the loaded image.
  return ApplyBaseRelocations(Optional, Loaded.LoadBase - Optional.ImageBase, Loaded);
}

} // namespace platform
