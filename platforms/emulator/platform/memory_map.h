// SPDX-License-Identifier: BSD-2-Clause-Patent
// The test platform's memory map: the figures memory_map.ld defines as
// linker symbols, the same the host checks ./run --address against.
#pragma once

#include <cstdint>

extern "C" {
extern const std::uint8_t LowPageEnd[];
extern const std::uint8_t DecoyAtBaseStart[];
extern const std::uint8_t DecoyAtBaseEnd[];
extern const std::uint8_t VgaHoleStart[];
extern const std::uint8_t VgaHoleEnd[];
extern const std::uint8_t InPlaceAreaStart[];
extern const std::uint8_t InPlaceAreaEnd[];
extern const std::uint8_t PlatformRegionStart[];
extern const std::uint8_t PlatformRegionEnd[];
extern const std::uint8_t LoadAreaStart[];
extern const std::uint8_t LoadAreaEnd[];
extern const std::uint8_t HighIdtAreaStart[];
extern const std::uint8_t HighIdtAreaEnd[];
extern const std::uint8_t RamEnd[];
}

namespace platform {

// The figure a memory_map.ld symbol stands for.
inline std::uint32_t MapFigure(const std::uint8_t *Symbol) {
  return reinterpret_cast<std::uint32_t>(Symbol);
}

} // namespace platform
