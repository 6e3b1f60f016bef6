// SPDX-License-Identifier: BSD-2-Clause-Patent
// x86 I/O-port access of the test platform.
#pragma once

#include <cstdint>

namespace platform {

inline void OutByte(std::uint16_t Port, std::uint8_t Value) {
  __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

inline void OutLong(std::uint16_t Port, std::uint32_t Value) {
  __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port));
}

inline std::uint32_t InLong(std::uint16_t Port) {
  std::uint32_t Value;
  __asm__ volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

} // namespace platform
