// SPDX-License-Identifier: BSD-2-Clause-Patent
// The legacy prefixes an IA-32 instruction may carry before its opcode, for
// the few instructions the step handler decodes.
#pragma once

#include <cstdint>

namespace platform {

// Segment overrides, operand and address size, REP/REPNE.
constexpr bool IsLegacyPrefix(std::uint8_t Byte) {
  switch (Byte) {
  case 0x26:
  case 0x2E:
  case 0x36:
  case 0x3E:
  case 0x64:
  case 0x65:
  case 0x66:
  case 0x67:
  case 0xF2:
  case 0xF3:
    return true;
  default:
    return false;
  }
}

// Makes a 32-bit operand 16 bits wide.
constexpr std::uint8_t kOperandSizePrefix = 0x66;

// The compilers under test put at most this many in front of an instruction.
constexpr unsigned kMaximumPrefixes = 4;

// The opcode byte after the instruction's prefixes.
inline const std::uint8_t *SkipPrefixes(const std::uint8_t *Code) {
  for (unsigned Count = 0; Count < kMaximumPrefixes && IsLegacyPrefix(*Code); ++Count) {
    ++Code;
  }
  return Code;
}

} // namespace platform
