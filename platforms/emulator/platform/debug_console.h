// SPDX-License-Identifier: BSD-2-Clause-Patent
// The report channel: QEMU's debug console on I/O port 0xE9 (-debugcon).
// Every line the platform prints is one line of the report that the host
// side parses, so the formatting helpers below are all there is.
#pragma once

#include <cstdint>

namespace platform {

void Print(const char *Text);
void PrintChar(char Character);
void PrintHex(std::uint64_t Value, unsigned Digits); // "0x" and Digits digits
void PrintDecimal(std::uint32_t Value);
inline void PrintHex32(std::uint32_t Value) {
  PrintHex(Value, 8);
}
inline void PrintHex64(std::uint64_t Value) {
  PrintHex(Value, 16);
}

} // namespace platform
