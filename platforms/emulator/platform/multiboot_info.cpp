// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "multiboot_info.h"

#include "run_end.h"

namespace platform {

BootHandover ReadBootHandover(std::uint32_t Magic, const MULTIBOOT_INFO *Info) {
  if (Magic != MULTIBOOT_BOOTLOADER_MAGIC) {
    EndRunWithValue(RunEnd::Abnormal, "refused not started by a multiboot loader, magic ", Magic);
  }
  if ((Info->Flags & MULTIBOOT_INFO_MODS) == 0 || Info->ModsCount != 1) {
    EndRunWithValue(RunEnd::Abnormal,
                    "refused expected one multiboot module (the PE32 image), got ",
                    (Info->Flags & MULTIBOOT_INFO_MODS) != 0 ? Info->ModsCount : 0);
  }
  if ((Info->Flags & MULTIBOOT_INFO_MEMORY) == 0) {
    EndRun(RunEnd::Abnormal, "refused the loader reported no memory size");
  }
  const auto *Module = reinterpret_cast<const MULTIBOOT_MODULE *>(Info->ModsAddr);
  BootHandover Handover{};
  Handover.CommandLine = (Info->Flags & MULTIBOOT_INFO_CMDLINE) != 0
                             ? reinterpret_cast<const char *>(Info->CmdLine)
                             : "";
  Handover.ImageFile = reinterpret_cast<const std::uint8_t *>(Module->ModStart);
  Handover.ImageFileSize = Module->ModEnd - Module->ModStart;
  Handover.MemoryEnd = 0x100000 + Info->MemUpper * 1024;
  return Handover;
}

} // namespace platform
