// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "multiboot_info.h"

#include "memory_map.h"
#include "platform_image.h"
#include "run_end.h"

namespace platform {

namespace {

// The longest command line looked for, its NUL included: QEMU's line is the
// kernel's path (at most a path's 4096 bytes) and the scenario's words.
constexpr std::uint32_t kCommandLineLimit = 0x10000;
constexpr std::uint32_t kHighMemoryStart = 0x100000;

struct Range {
  std::uint64_t Start, End; // End: the first address past it
};

bool Overlap(Range A, Range B) {
  return A.Start < B.End && B.Start < A.End;
}

bool Within(Range Inner, Range Outer) {
  return Outer.Start <= Inner.Start && Inner.End <= Outer.End;
}

Range PlatformImage() {
  return {MapFigure(PlatformImageStart), MapFigure(PlatformImageEnd)};
}

// The platform reads the loader's data before it writes where they could
// lie, and never after: the image file before the load, the rest first of
// all. A piece on the platform's own image (its stack and data, written from
// the start), on the load area (written by the load) or outside the RAM the
// loader reports would be read half overwritten or not at all: the run is
// refused instead.
void CheckPiece(Range Piece, const char *Name, Range LowRam, Range HighRam) {
  const char *Refusal = nullptr;
  if (Overlap(Piece, PlatformImage())) {
    Refusal = " lies on the platform's image";
  } else if (Overlap(Piece, {MapFigure(LoadAreaStart), MapFigure(LoadAreaEnd)})) {
    Refusal = " lies on the load area, where the image is loaded";
  } else if (!Within(Piece, LowRam) && !Within(Piece, HighRam)) {
    Refusal = " lies outside the RAM the loader reports";
  }
  if (Refusal != nullptr) {
    EndRunWithRange(RunEnd::Abnormal, Name, static_cast<std::uint32_t>(Piece.Start),
                    static_cast<std::uint32_t>(Piece.End), Refusal);
  }
}

} // namespace

BootHandover ReadBootHandover(std::uint32_t Magic, const MULTIBOOT_INFO *Info) {
  if (Magic != MULTIBOOT_BOOTLOADER_MAGIC) {
    EndRunWithValue(RunEnd::Abnormal, "refused not started by a multiboot loader, magic ", Magic);
  }
  const auto InfoAt = reinterpret_cast<std::uint32_t>(Info);
  const Range InfoBlock{InfoAt, std::uint64_t{InfoAt} + sizeof *Info};
  // The platform's stack is in its image: there the block is already written over.
  if (Overlap(InfoBlock, PlatformImage())) {
    EndRunWithRange(RunEnd::Abnormal, "refused the loader's multiboot information at ",
                    static_cast<std::uint32_t>(InfoBlock.Start),
                    static_cast<std::uint32_t>(InfoBlock.End), " lies on the platform's image");
  }
  if ((Info->Flags & MULTIBOOT_INFO_MODS) == 0 || Info->ModsCount != 1) {
    EndRunWithValue(RunEnd::Abnormal,
                    "refused expected one multiboot module (the PE32 image), got ",
                    (Info->Flags & MULTIBOOT_INFO_MODS) != 0 ? Info->ModsCount : 0);
  }
  if ((Info->Flags & MULTIBOOT_INFO_MEMORY) == 0) {
    EndRun(RunEnd::Abnormal, "refused the loader reported no memory size");
  }
  const Range LowRam{0, std::uint64_t{Info->MemLower} * 1024};
  const Range HighRam{kHighMemoryStart, kHighMemoryStart + std::uint64_t{Info->MemUpper} * 1024};
  CheckPiece(InfoBlock, "refused the loader's multiboot information at ", LowRam, HighRam);

  const Range ModuleList{Info->ModsAddr, std::uint64_t{Info->ModsAddr} + sizeof(MULTIBOOT_MODULE)};
  CheckPiece(ModuleList, "refused the loader's module list at ", LowRam, HighRam);
  const auto *Module = reinterpret_cast<const MULTIBOOT_MODULE *>(Info->ModsAddr);
  if (Module->ModEnd < Module->ModStart) {
    EndRunWithRange(RunEnd::Abnormal, "refused the loader's module file at ", Module->ModStart,
                    Module->ModEnd, " ends before it starts");
  }
  CheckPiece({Module->ModStart, Module->ModEnd}, "refused the loader's module file at ", LowRam,
             HighRam);

  BootHandover Handover{};
  Handover.CommandLine = "";
  if ((Info->Flags & MULTIBOOT_INFO_CMDLINE) != 0) {
    const auto *Line = reinterpret_cast<const char *>(Info->CmdLine);
    std::uint32_t Length = 0;
    while (Length < kCommandLineLimit && Line[Length] != '\0') {
      ++Length;
    }
    if (Length == kCommandLineLimit) {
      EndRunWithValue(RunEnd::Abnormal, "refused the loader's command line has no end within ",
                      kCommandLineLimit);
    }
    CheckPiece({Info->CmdLine, std::uint64_t{Info->CmdLine} + Length + 1},
               "refused the loader's command line at ", LowRam, HighRam);
    Handover.CommandLine = Line;
  }
  Handover.ImageFile = reinterpret_cast<const std::uint8_t *>(Module->ModStart);
  Handover.ImageFileSize = Module->ModEnd - Module->ModStart;
  Handover.MemoryEnd = static_cast<std::uint32_t>(HighRam.End);
  return Handover;
}

} // namespace platform
