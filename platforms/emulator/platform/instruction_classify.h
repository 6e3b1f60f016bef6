// SPDX-License-Identifier: BSD-2-Clause-Patent
// The decisions of platforms/instruction_classes.py's classify(), in the
// same order, on the table it generates: the class of the instruction at
// Code and whether the module may execute it. Freestanding, so that the host
// can hold it to the Python table over every opcode (tests/emulator/classifier_agreement.py).
#pragma once

#include <cstdint>

#include <instruction_classes.h>

namespace platform::instruction_classes {

enum Reason : unsigned {
  Allowed,
  Class,
  AddressSize,
  Segment,
  Lock,
  Repeat,
  OperandSize,
  BelowStack
};
static_assert(sizeof kReasons / sizeof kReasons[0] == BelowStack + 1);

constexpr std::uint8_t kOperandSize = 0x66, kAddressSize = 0x67, kLockPrefix = 0xF0;
constexpr std::uint8_t kTwoByteEscape = 0x0F, kLea = 0x8D;
constexpr unsigned kMaximumPrefixes = 4, kEsp = 4;

inline bool IsSegmentOverride(std::uint8_t Byte) {
  return Byte == 0x26 || Byte == 0x2E || Byte == 0x36 || Byte == 0x3E || Byte == 0x64 ||
         Byte == 0x65;
}
inline bool IsRepeat(std::uint8_t Byte) {
  return Byte == 0xF2 || Byte == 0xF3;
}

struct Verdict {
  unsigned ClassIndex;
  Reason Why;
};

// A memory operand based on ESP with a negative displacement.
inline bool BelowStackPointer(const std::uint8_t *ModRm) {
  const unsigned Mod = ModRm[0] >> 6, Rm = ModRm[0] & 7;
  if (Mod == 3 || Rm != kEsp || (ModRm[1] & 7) != kEsp || ((ModRm[1] >> 3) & 7) != kEsp) {
    return false;
  }
  if (Mod == 1) {
    return static_cast<std::int8_t>(ModRm[2]) < 0;
  }
  if (Mod == 2) {
    const std::uint32_t Displacement = ModRm[2] | (ModRm[3] << 8) | (ModRm[4] << 16) |
                                       (static_cast<std::uint32_t>(ModRm[5]) << 24);
    return static_cast<std::int32_t>(Displacement) < 0;
  }
  return false;
}

// The same decisions, in the same order, as instruction_classes.classify().
inline Verdict Classify(const std::uint8_t *Code) {
  bool OperandSize16 = false, AddressSize16 = false, Override = false, Locked = false,
       Repeated = false;
  unsigned At = 0;
  for (; At < kMaximumPrefixes; ++At) {
    const std::uint8_t Byte = Code[At];
    if (Byte == kOperandSize) {
      OperandSize16 = true;
    } else if (Byte == kAddressSize) {
      AddressSize16 = true;
    } else if (Byte == kLockPrefix) {
      Locked = true;
    } else if (IsRepeat(Byte)) {
      Repeated = true;
    } else if (IsSegmentOverride(Byte)) {
      Override = true;
    } else {
      break;
    }
  }
  const std::uint8_t(*Table)[8] = kOneByte;
  bool OneByte = true;
  if (Code[At] == kTwoByteEscape) {
    Table = kTwoByte;
    OneByte = false;
    ++At;
  }
  const std::uint8_t Opcode = Code[At];
  const std::uint8_t Entry = Table[Opcode][(Code[At + 1] >> 3) & 7];
  const unsigned Index = Entry & kClassMask;
  if (Index == 0 || ((Entry & kMemoryOnly) != 0 && (Code[At + 1] >> 6) == 3)) {
    return {0, Class};
  }
  const ClassInfo &Found = kClasses[Index];
  if (!Found.Allowed) {
    return {Index, Class};
  }
  if (AddressSize16) {
    return {Index, AddressSize};
  }
  if (Override) {
    return {Index, Segment};
  }
  if (Locked) {
    return {Index, Lock};
  }
  if (Repeated && !Found.Repeat) {
    return {Index, Repeat};
  }
  if (OperandSize16 && !Found.OperandSize16) {
    return {Index, OperandSize};
  }
  if ((Entry & kModRm) != 0 && !(OneByte && Opcode == kLea) && BelowStackPointer(&Code[At + 1])) {
    return {Index, BelowStack};
  }
  return {Index, Allowed};
}

} // namespace platform::instruction_classes
