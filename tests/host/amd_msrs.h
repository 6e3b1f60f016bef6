// SPDX-License-Identifier: BSD-2-Clause-Patent
// The AMD registers the simulated processor has, by their numbers and bits in
// AMD's manual (AMD64 Architecture Programmer's Manual, Volume 2: the
// fixed-range MTRRs and SYSCFG). Written here apart from the module's headers,
// so that a wrong number or bit there meets a processor that disagrees.
#pragma once

#include <cstdint>

namespace amd {

// The four 4 KiB fixed-range MTRRs of 0xE0000-0xFFFFF, 32 KiB each.
constexpr std::uint32_t MTRRfix4K_E0000 = 0x26C;
constexpr std::uint32_t MTRRfix4K_E8000 = 0x26D;
constexpr std::uint32_t MTRRfix4K_F0000 = 0x26E;
constexpr std::uint32_t MTRRfix4K_F8000 = 0x26F;
constexpr std::uint32_t SYSCFG = 0xC0010010;

// SYSCFG bit 19: while clear, RdMem and WrMem of the fixed-range MTRRs read
// as zero and writes to them are ignored.
constexpr std::uint64_t SYSCFG_MtrrFixDramModEn = std::uint64_t{1} << 19;

// A fixed-range MTRR holds one type byte per 4 KiB page, the lowest page in
// the lowest byte: the memory type in bits 2:0, WrMem in bit 3 (writes go to
// DRAM), RdMem in bit 4 (reads come from DRAM).
constexpr std::uint8_t MTRR_FIX_WrMem = 1U << 3;
constexpr std::uint8_t MTRR_FIX_RdMem = 1U << 4;
constexpr std::uint64_t EVERY_TYPE_BYTE = 0x0101010101010101;

} // namespace amd
