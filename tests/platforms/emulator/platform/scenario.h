// SPDX-License-Identifier: BSD-2-Clause-Patent
// One scenario: what the platform around the module holds for one boot.
// It arrives as key=value words on the multiboot command line.
#pragma once

#include <cstdint>

namespace platform {

enum class PcdPpiOffer : std::uint8_t {
  Present, // LocatePpi finds it
  Absent,  // LocatePpi reports EFI_NOT_FOUND and leaves the pointer alone
  Null,    // LocatePpi reports EFI_SUCCESS but hands back a null pointer
};

struct Scenario {
  std::uint32_t BootMode = 0x11;    // what GetBootMode writes
  std::uint32_t BootModeStatus = 0; // what GetBootMode returns
  bool VariablePpiPresent = true;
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
};

// Parses the words after the first (the kernel's own name). Returns null on
// success, otherwise a description of the first bad word.
const char *ParseScenario(const char *CommandLine, Scenario &Parsed);

// The "scenario:" report line, every value as the platform understood it.
void ReportScenario(const Scenario &Parsed);

} // namespace platform
