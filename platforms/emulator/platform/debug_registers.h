// SPDX-License-Identifier: BSD-2-Clause-Patent
// Debug registers DR0, DR6 and DR7 (IA-32 debug architecture).
#pragma once

#include <cstdint>

namespace platform {

constexpr std::uint32_t DR6_B0 = 1u << 0;         // DR0 condition met
constexpr std::uint32_t DR6_BS = 1u << 14;        // single-step trap (EFLAGS.TF)
constexpr std::uint32_t DR7_L0 = 1u << 0;         // DR0 enabled
constexpr std::uint32_t DR7_RW0_WRITE = 1u << 16; // R/W0 = 01: data writes
constexpr std::uint32_t DR7_LEN0_BYTE = 0u << 18; // LEN0 = 00: one byte
constexpr std::uint32_t EFLAGS_TF = 1u << 8;
constexpr std::uint32_t EFLAGS_DF = 1u << 10;

inline void WriteDr0(std::uint32_t Value) {
  __asm__ volatile("mov %0, %%db0" : : "r"(Value));
}
inline void WriteDr7(std::uint32_t Value) {
  __asm__ volatile("mov %0, %%db7" : : "r"(Value));
}
inline void WriteDr6(std::uint32_t Value) {
  __asm__ volatile("mov %0, %%db6" : : "r"(Value));
}

inline std::uint32_t ReadDr6() {
  std::uint32_t Value;
  __asm__ volatile("mov %%db6, %0" : "=r"(Value));
  return Value;
}

} // namespace platform
