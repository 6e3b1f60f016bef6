// SPDX-License-Identifier: BSD-2-Clause-Patent
// RDMSR/WRMSR as used by the platform itself (never by the module's trace:
// the module's own instructions are observed by single-stepping).
#pragma once

#include <cstdint>

namespace platform {

constexpr std::uint32_t MSR_SYSCFG = 0xC0010010;
constexpr std::uint32_t MSR_MTRRfix4K_E0000 = 0x26C;
constexpr std::uint32_t MSR_MTRRfix4K_E8000 = 0x26D;
constexpr std::uint32_t MSR_MTRRfix4K_F0000 = 0x26E;
constexpr std::uint32_t MSR_MTRRfix4K_F8000 = 0x26F;

struct FixedMtrr {
  std::uint32_t Msr;
  const char *ReportKey; // key of its value in the report and the scenario
};

// The four 4 KiB fixed-range MTRRs of 0xE0000-0xFFFFF, in address order.
constexpr FixedMtrr kLegacyFixedMtrrs[4] = {
    {MSR_MTRRfix4K_E0000, "mtrr_26c"},
    {MSR_MTRRfix4K_E8000, "mtrr_26d"},
    {MSR_MTRRfix4K_F0000, "mtrr_26e"},
    {MSR_MTRRfix4K_F8000, "mtrr_26f"},
};

inline std::uint64_t ReadMsr(std::uint32_t Msr) {
  std::uint32_t Low, High;
  __asm__ volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Msr));
  return (static_cast<std::uint64_t>(High) << 32) | Low;
}

inline void WriteMsr(std::uint32_t Msr, std::uint64_t Value) {
  __asm__ volatile("wrmsr"
                   :
                   : "c"(Msr), "a"(static_cast<std::uint32_t>(Value)),
                     "d"(static_cast<std::uint32_t>(Value >> 32))
                   : "memory");
}

} // namespace platform
