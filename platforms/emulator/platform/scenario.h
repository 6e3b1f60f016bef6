// SPDX-License-Identifier: BSD-2-Clause-Patent
// One scenario: what the platform around the module holds for one boot.
// It arrives as key=value words on the multiboot command line.
#pragma once

#include <cstdint>

namespace platform {

enum class VariablePpiOffer : std::uint8_t {
  Present, // LocatePpi finds it
  Absent,  // LocatePpi reports EFI_NOT_FOUND and leaves the pointer alone
  Decoy,   // LocatePpi reports EFI_NOT_FOUND but leaves a decoy PPI's pointer behind
};

enum class PcdPpiOffer : std::uint8_t {
  Present, // LocatePpi finds it
  Absent,  // LocatePpi reports EFI_NOT_FOUND and leaves the pointer alone
  Null,    // LocatePpi reports EFI_SUCCESS but hands back a null pointer
};

struct Scenario {
  std::uint32_t BootMode = 0x11;    // what GetBootMode writes
  std::uint32_t BootModeStatus = 0; // what GetBootMode returns
  VariablePpiOffer VariablePpi = VariablePpiOffer::Present;
  bool VariablePresent = true;
  std::uint32_t VariableSize = 4;     // bytes of "WakeUpType" data
  std::uint32_t VariableStatus = 0;   // a failure GetVariable reports although it filled the buffer
  std::uint32_t Address = 0x000E9A25; // the variable's data (little-endian)
  PcdPpiOffer PcdPpi = PcdPpiOffer::Present;
  std::uint32_t Pcd = 3; // PCD token number 2
  std::uint64_t Syscfg = 0x0000000000740000;
  // Earlier values of MTRRfix4K_E0000, _E8000, _F0000, _F8000.
  std::uint64_t FixedMtrrs[4] = {0x0505050505050505, 0x1515151505050505, 0x1515151515151515,
                                 0x0505050515151515};
  bool InterruptsEnabled = false; // EFLAGS.IF at the entry (the interrupt controller masked)
  bool HighIdt = false;           // the IDT above 16 MiB, where a 16-bit SIDT loses its top byte
  bool ServicesBelowIdt = true;   // false: IDT base - 4 holds null
  std::uint32_t Entries = 1;  // S3 entries in this boot; the PCD PPI moves before each later one
  bool ReadOnlyImage = false; // run in place from memory that drops writes, as flash does
  bool InstructionsChecked = true; // every instruction of the module held to its classes
};

// Parses the words after the first (the kernel's own name). Returns null on
// success, otherwise a description of the first bad word.
const char *ParseScenario(const char *CommandLine, Scenario &Parsed);

// The "scenario:" report line, every value as the platform understood it.
void ReportScenario(const Scenario &Parsed);

} // namespace platform
