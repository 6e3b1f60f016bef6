// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "crc32.h"

namespace platform {

std::uint32_t Crc32(const std::uint8_t *Data, std::uint32_t Size) {
  constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;
  std::uint32_t Crc = 0xFFFFFFFF;
  for (std::uint32_t Index = 0; Index < Size; ++Index) {
    Crc ^= Data[Index];
    for (int Bit = 0; Bit < 8; ++Bit) {
      Crc = (Crc >> 1) ^ ((Crc & 1) != 0 ? kReflectedPolynomial : 0);
    }
  }
  return ~Crc;
}

} // namespace platform
