// SPDX-License-Identifier: BSD-2-Clause-Patent
// The parts of the multiboot (version 1) information that the platform
// reads: the command line (the scenario) and the one module (the PE32 image).
#pragma once

#include <cstdint>

namespace platform {

constexpr std::uint32_t MULTIBOOT_BOOTLOADER_MAGIC = 0x2BADB002;

struct MULTIBOOT_INFO {
  std::uint32_t Flags;
  std::uint32_t MemLower; // KiB below 1 MiB
  std::uint32_t MemUpper; // KiB above 1 MiB
  std::uint32_t BootDevice;
  std::uint32_t CmdLine;
  std::uint32_t ModsCount;
  std::uint32_t ModsAddr;
};
static_assert(sizeof(MULTIBOOT_INFO) == 28);

struct MULTIBOOT_MODULE {
  std::uint32_t ModStart;
  std::uint32_t ModEnd; // one past the last byte
  std::uint32_t String;
  std::uint32_t Reserved;
};
static_assert(sizeof(MULTIBOOT_MODULE) == 16);

constexpr std::uint32_t MULTIBOOT_INFO_MEMORY = 1u << 0;
constexpr std::uint32_t MULTIBOOT_INFO_CMDLINE = 1u << 2;
constexpr std::uint32_t MULTIBOOT_INFO_MODS = 1u << 3;

struct BootHandover {
  const char *CommandLine;
  const std::uint8_t *ImageFile;
  std::uint32_t ImageFileSize;
  std::uint32_t MemoryEnd; // first address past the RAM above 1 MiB
};

// Checks what the loader handed over and where it lies; ends the run when
// it is unusable.
BootHandover ReadBootHandover(std::uint32_t Magic, const MULTIBOOT_INFO *Info);

} // namespace platform
