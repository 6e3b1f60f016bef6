// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "pe_loader.h"

#include "memory_functions.h"

#include "pe_image.h"

namespace platform {

namespace {

// Loads a PE32 or TE image from a file in memory into the load area and relocates it there.
// LoadPeImage picks the format by the signature; both paths check the headers, fill Loaded, zero
// the target, copy headers and sections, and end in ApplyBaseRelocations. That order matters:
// LoadSection checks against Loaded's base and size, and the relocation blocks are read from the
// copied sections. The loading functions return nullptr on success or a text with the reason for
// refusal, and a late refusal leaves Loaded and the load area partly written.
template <typename T>
bool ReadAt(const std::uint8_t *File, std::uint32_t FileSize, std::uint32_t Offset, T &Out) {
  // Testing Offset first keeps the subtraction from wrapping. With FileSize 100 and a 40-byte T,
  // Offset 60 passes and 61 fails.
  if (Offset > FileSize || FileSize - Offset < sizeof(T)) {
    return false;
  }
  memcpy(&Out, File + Offset, sizeof(T));
  return true;
}

// Comparing Size with Limit - Start avoids the wrap of Start + Size: 0xFFFFFFF0 + 0x20 would give
// 0x10 and seem to fit. An empty range at Limit itself counts as inside.
bool RangeInside(std::uint32_t Start, std::uint32_t Size, std::uint32_t Limit) {
  return Start <= Limit && Size <= Limit - Start;
}

// Adds Delta modulo 2^32, so loading below the preferred base works too: linked for 0x00400000 and
// loaded at 0x00200000, Delta is 0xFFE00000 and a stored 0x00401000 becomes 0x00201000.
// Loaded.RelocationsApplied must be zeroed by the caller.
const char *ApplyBaseRelocations(const IMAGE_DATA_DIRECTORY &Directory, std::uint32_t SizeOfImage,
                                 std::uint32_t Delta, LoadedImage &Loaded) {
  if (!RangeInside(Directory.VirtualAddress, Directory.Size, SizeOfImage)) {
    return "the base relocation directory lies outside the image";
  }
  auto *Image = reinterpret_cast<std::uint8_t *>(Loaded.LoadBase);
  std::uint32_t Offset = 0;
  // A remainder of fewer than 8 bytes cannot hold a block header and is ignored.
  while (Offset + sizeof(IMAGE_BASE_RELOCATION) <= Directory.Size) {
    IMAGE_BASE_RELOCATION Block;
    memcpy(&Block, Image + Directory.VirtualAddress + Offset, sizeof(Block));
    // The lower bound also guarantees progress: a SizeOfBlock of 0 would leave Offset unchanged
    // and loop forever.
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock > Directory.Size - Offset) {
      return "a base relocation block has a bad size";
    }
    const std::uint32_t Entries = (Block.SizeOfBlock - sizeof(Block)) / 2;
    for (std::uint32_t Index = 0; Index < Entries; ++Index) {
      std::uint16_t Entry;
      memcpy(&Entry, Image + Directory.VirtualAddress + Offset + sizeof(Block) + Index * 2, 2);
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0x3004 in the block
      // for page 0x1000 is a HIGHLOW at RVA 0x1004.
      const std::uint16_t Type = Entry >> 12;
      const std::uint32_t Target = Block.VirtualAddress + (Entry & 0x0FFF);
      if (Type == IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != IMAGE_REL_BASED_HIGHLOW) {
        return "a base relocation is of a type other than HIGHLOW";
      }
      // All four bytes must fit: with SizeOfImage 0x2000 the last Target accepted is 0x1FFC.
      if (!RangeInside(Target, 4, SizeOfImage)) {
        return "a base relocation points outside the image";
      }
      std::uint32_t Value;
      memcpy(&Value, Image + Target, 4);
      Value += Delta;
      memcpy(Image + Target, &Value, 4);
      ++Loaded.RelocationsApplied;
    }
    Offset += Block.SizeOfBlock;
  }
  return nullptr;
}

// Any base but the preferred one, so that a missing relocation shows.
std::uint32_t ForeignBase(std::uint32_t LoadAreaStart, std::uint64_t PreferredBase) {
  // The step of 1 MiB can push the image past the end of the load area, so both callers check the
  // fit with the base returned here.
  return LoadAreaStart == PreferredBase ? LoadAreaStart + 0x00100000 : LoadAreaStart;
}

// Copies one section to its place and keeps its extent if it is writable.
// FileOffset is where its raw data starts in the file.
const char *LoadSection(const IMAGE_SECTION_HEADER &Section, std::uint32_t FileOffset,
                        const std::uint8_t *File, std::uint32_t FileSize, LoadedImage &Loaded) {
  auto *Image = reinterpret_cast<std::uint8_t *>(Loaded.LoadBase);
  // The smaller of the two sizes, except that a VirtualSize of 0 means the raw size counts. Raw
  // 0x200 with virtual 0x123 copies 0x123 bytes; raw 0x200 with virtual 0x1000 copies 0x200 and
  // leaves the rest as the caller zeroed it.
  const std::uint32_t Copied =
      Section.SizeOfRawData < Section.VirtualSize || Section.VirtualSize == 0
          ? Section.SizeOfRawData
          : Section.VirtualSize;
  // The extent in memory includes the part without raw data, so that part is bounds-checked and
  // recorded as writable too.
  const std::uint32_t Spanned = Section.VirtualSize > Copied ? Section.VirtualSize : Copied;
  if (!RangeInside(Section.VirtualAddress, Spanned, Loaded.SizeOfImage)) {
    return "a section lies outside SizeOfImage";
  }
  if (!RangeInside(FileOffset, Copied, FileSize)) {
    return "a section's raw data lies outside the file";
  }
  memcpy(Image + Section.VirtualAddress, File + FileOffset, Copied);
  if ((Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0) {
    // Tested before a slot is taken, so Writable is not written past its end.
    if (Loaded.WritableCount == kMaximumWritableSections) {
      return "more writable sections than the platform keeps apart";
    }
    Loaded.Writable[Loaded.WritableCount++] = {Section.VirtualAddress, Spanned};
  }
  return nullptr;
}

// A TE header holds no image size, so a first pass over the sections derives it from the highest
// section end, and a second pass copies them. Nothing is written to the load area before the first
// pass and the fit check succeed.
const char *LoadTeImage(const std::uint8_t *File, std::uint32_t FileSize,
                        std::uint32_t LoadAreaStart, std::uint32_t LoadAreaEnd,
                        LoadedImage &Loaded) {
  EFI_TE_IMAGE_HEADER Te;
  if (!ReadAt(File, FileSize, 0, Te)) {
    return "the TE header is cut short";
  }
  if (Te.Machine != IMAGE_FILE_MACHINE_I386) {
    return "not an i386 image: TE Machine is not 0x014C";
  }
  // The header copy below goes to StrippedSize - 40, which would lie before the image base for a
  // smaller value.
  if (Te.StrippedSize < sizeof(Te)) {
    return "StrippedSize is smaller than the TE header itself";
  }
  if (Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0) {
    return "not relocatable: the image has no base relocations";
  }
  // The field has 64 bits and is narrowed to 32 for PreferredBase.
  if (Te.ImageBase > 0xFFFFFFFFull) {
    return "the TE ImageBase lies above 4 GiB";
  }
  // The section table follows the header; in the image it starts at
  // StrippedSize, and the sections lie above it.
  const std::uint32_t HeadersEnd =
      Te.StrippedSize + Te.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
  // With StrippedSize 0x200 and 3 sections the headers end at 0x200 + 3 * 40 = 0x278. An image
  // without sections keeps this size and fails the entry point check.
  std::uint32_t SizeOfImage = HeadersEnd;
  for (std::uint32_t Index = 0; Index < Te.NumberOfSections; ++Index) {
    IMAGE_SECTION_HEADER Section;
    if (!ReadAt(File, FileSize, sizeof(Te) + Index * sizeof(Section), Section)) {
      return "the section table is cut short";
    }
    if (Section.VirtualAddress < HeadersEnd) {
      return "a section overlaps the TE headers as StrippedSize places them";
    }
    const std::uint32_t Size =
        Section.VirtualSize > Section.SizeOfRawData ? Section.VirtualSize : Section.SizeOfRawData;
    // This bound also keeps the sum of VirtualAddress and Size below from wrapping.
    if (!RangeInside(Section.VirtualAddress, Size, LoadAreaEnd - LoadAreaStart)) {
      return "a section lies outside the load area";
    }
    if (Section.VirtualAddress + Size > SizeOfImage) {
      SizeOfImage = Section.VirtualAddress + Size;
    }
  }
  if (Te.AddressOfEntryPoint < HeadersEnd || Te.AddressOfEntryPoint >= SizeOfImage) {
    return "the entry point lies outside the image's sections";
  }

  Loaded.PreferredBase = static_cast<std::uint32_t>(Te.ImageBase);
  Loaded.LoadBase = ForeignBase(LoadAreaStart, Te.ImageBase);
  // Start and limit are absolute addresses here, not RVAs.
  if (!RangeInside(Loaded.LoadBase, SizeOfImage, LoadAreaEnd)) {
    return "the image does not fit the load area";
  }
  Loaded.SizeOfImage = SizeOfImage;
  Loaded.EntryPointRva = Te.AddressOfEntryPoint;
  Loaded.EntryPoint = Loaded.LoadBase + Te.AddressOfEntryPoint;
  Loaded.RelocationsApplied = 0;
  Loaded.Subsystem = Te.Subsystem;
  Loaded.Sections = Te.NumberOfSections;
  Loaded.WritableCount = 0;
  Loaded.IsTe = true;
  Loaded.StrippedSize = Te.StrippedSize;

  auto *Image = reinterpret_cast<std::uint8_t *>(Loaded.LoadBase);
  // Gaps between sections and tails without raw data are not copied later, so they get their zeros
  // here.
  memset(Image, 0, SizeOfImage);
  // The TE header and the section table, where the image base puts them.
  memcpy(Image + Te.StrippedSize - sizeof(Te), File, HeadersEnd - (Te.StrippedSize - sizeof(Te)));
  for (std::uint32_t Index = 0; Index < Te.NumberOfSections; ++Index) {
    IMAGE_SECTION_HEADER Section;
    // The result needs no test, since the first pass already read this entry.
    ReadAt(File, FileSize, sizeof(Te) + Index * sizeof(Section), Section);
    // A TE file holds the image from StrippedSize on, behind its header.
    if (Section.PointerToRawData < Te.StrippedSize) {
      return "a section's raw data lies in the stripped headers";
    }
    // PointerToRawData still counts from the start of the unstripped file: with StrippedSize
    // 0x200, a value of 0x400 is found at 0x400 - 0x200 + 40 = 0x228 in the TE file.
    if (const char *Refusal =
            LoadSection(Section, Section.PointerToRawData - Te.StrippedSize + sizeof(Te), File,
                        FileSize, Loaded)) {
      return Refusal;
    }
  }
  return ApplyBaseRelocations(Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC], SizeOfImage,
                              Loaded.LoadBase - Loaded.PreferredBase, Loaded);
}

} // namespace

const char *LoadPeImage(const std::uint8_t *File, std::uint32_t FileSize,
                        std::uint32_t LoadAreaStart, std::uint32_t LoadAreaEnd,
                        LoadedImage &Loaded) {
  std::uint16_t Signature16 = 0;
  // A file shorter than two bytes falls through to the MZ check, which refuses it.
  if (ReadAt(File, FileSize, 0, Signature16) && Signature16 == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    return LoadTeImage(File, FileSize, LoadAreaStart, LoadAreaEnd, Loaded);
  }
  IMAGE_DOS_HEADER_START Dos;
  if (!ReadAt(File, FileSize, 0, Dos) || Dos.e_magic != IMAGE_DOS_SIGNATURE) {
    return "not a PE image: no MZ signature (nor a TE image: no VZ signature)";
  }
  std::uint32_t Signature;
  if (!ReadAt(File, FileSize, Dos.e_lfanew, Signature) || Signature != IMAGE_NT_SIGNATURE) {
    return "not a PE image: no PE signature at e_lfanew";
  }
  IMAGE_FILE_HEADER FileHeader;
  // The signature was read at e_lfanew, so adding its 4 bytes cannot wrap.
  if (!ReadAt(File, FileSize, Dos.e_lfanew + 4, FileHeader)) {
    return "the COFF file header is cut short";
  }
  if (FileHeader.Machine != IMAGE_FILE_MACHINE_I386) {
    return "not an i386 image: COFF Machine is not 0x014C";
  }
  const std::uint32_t OptionalOffset = Dos.e_lfanew + 4 + sizeof(IMAGE_FILE_HEADER);
  IMAGE_OPTIONAL_HEADER32 Optional;
  if (FileHeader.SizeOfOptionalHeader < sizeof(Optional) ||
      !ReadAt(File, FileSize, OptionalOffset, Optional)) {
    return "the optional header is too small for PE32";
  }
  if (Optional.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return "not a PE32 image: optional header magic is not 0x010B";
  }
  // The relocation directory has index 5, so its entry counts only if NumberOfRvaAndSizes is at
  // least 6.
  if ((FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0 ||
      Optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC ||
      Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0) {
    return "not relocatable: the image has no base relocations";
  }
  // Keeps the header copy below within both the file and the zeroed image.
  if (Optional.SizeOfHeaders > FileSize || Optional.SizeOfHeaders > Optional.SizeOfImage) {
    return "SizeOfHeaders is larger than the file or the image";
  }
  if (Optional.AddressOfEntryPoint == 0 || Optional.AddressOfEntryPoint >= Optional.SizeOfImage) {
    return "the entry point lies outside the image";
  }

  Loaded.PreferredBase = Optional.ImageBase;
  Loaded.LoadBase = ForeignBase(LoadAreaStart, Optional.ImageBase);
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
  Loaded.IsTe = false;
  Loaded.StrippedSize = 0;

  auto *Image = reinterpret_cast<std::uint8_t *>(Loaded.LoadBase);
  memset(Image, 0, Optional.SizeOfImage);
  memcpy(Image, File, Optional.SizeOfHeaders);

  // Uses the declared size of the optional header, which may be larger than the 224 bytes read.
  const std::uint32_t SectionTable = OptionalOffset + FileHeader.SizeOfOptionalHeader;
  for (std::uint32_t Index = 0; Index < FileHeader.NumberOfSections; ++Index) {
    IMAGE_SECTION_HEADER Section;
    if (!ReadAt(File, FileSize, SectionTable + Index * sizeof(Section), Section)) {
      return "the section table is cut short";
    }
    if (const char *Refusal =
            LoadSection(Section, Section.PointerToRawData, File, FileSize, Loaded)) {
      return Refusal;
    }
  }
  // Delta is the load base minus the linked base, and is never 0 because ForeignBase avoids the
  // preferred one.
  return ApplyBaseRelocations(Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC],
                              Optional.SizeOfImage, Loaded.LoadBase - Optional.ImageBase, Loaded);
}

} // namespace platform
