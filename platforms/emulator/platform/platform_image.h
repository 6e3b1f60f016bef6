// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where the platform itself lies: the symbols link.ld and start.S define.
#pragma once

#include <cstdint>

extern "C" {
extern const std::uint8_t PlatformImageStart[]; // its code, data and stack
extern const std::uint8_t PlatformCodeEnd[];
extern const std::uint8_t PlatformImageEnd[];
extern const std::uint8_t PlatformStackBottom[];
extern const std::uint8_t PlatformStackTop[];
extern const std::uint8_t CallStateStart[]; // what changes while the module runs
extern const std::uint8_t CallStateEnd[];
}
