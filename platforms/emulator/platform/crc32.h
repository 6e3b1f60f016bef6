// SPDX-License-Identifier: BSD-2-Clause-Patent
// CRC-32 (IEEE 802.3, reflected, as zlib computes it): the host compares it
// with the file it passed, so the report proves which bytes were booted.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t Crc32(const std::uint8_t *Data, std::uint32_t Size);

} // namespace platform
