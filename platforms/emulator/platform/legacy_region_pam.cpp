// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "legacy_region_pam.h"

#include <cstdint>

#include "port_io.h"

namespace platform {

namespace {

// Drives the host bridge's PAM registers through the PCI configuration ports to set how
// 0xC0000-0xFFFFF can be read and written. An access first selects a register through the address
// port and then uses the data port, so no other configuration access may come between the two.
// Opening the region rewrites whole registers and would undo an earlier MakeSegmentReadOnly, which
// changes a single nibble.
constexpr std::uint16_t kConfigAddressPort = 0xCF8; // PCI configuration mechanism #1
constexpr std::uint16_t kConfigDataPort = 0xCFC;
constexpr std::uint32_t kConfigEnable = 0x80000000;
constexpr std::uint32_t kI440fxVendorDevice = 0x12378086;
constexpr std::uint8_t kPam0 = 0x59; // 0xF0000-0xFFFFF in bits 5:4
constexpr std::uint8_t kPam1 = 0x5A; // PAM1-PAM6: 0xC0000-0xEFFFF, 16 KiB per nibble
constexpr std::uint8_t kPam6 = 0x5F;
constexpr std::uint8_t kPamHighReadWrite = 0x30;
constexpr std::uint8_t kPamBothReadWrite = 0x33;
constexpr std::uint8_t kPamReadOnly = 0x1; // per nibble: reads enabled, writes not
constexpr std::uint32_t kPamSegmentsStart = 0xC0000;
constexpr std::uint32_t kPamSegment = 0x4000;

// Host bridge: bus 0, device 0, function 0.
void SelectHostBridgeRegister(std::uint8_t Register) {
  OutLong(kConfigAddressPort, kConfigEnable | (Register & 0xFCu));
}

std::uint32_t ReadHostBridgeLong(std::uint8_t Register) {
  SelectHostBridgeRegister(Register);
  return InLong(kConfigDataPort);
}

std::uint8_t ReadHostBridgeByte(std::uint8_t Register) {
  return static_cast<std::uint8_t>(ReadHostBridgeLong(Register) >> (8 * (Register & 3u)));
}

// The address port selects four registers at once, and the data port's offset picks one: 0x5A
// selects 0x58 and writes port 0xCFE, leaving its three neighbours alone.
void WriteHostBridgeByte(std::uint8_t Register, std::uint8_t Value) {
  SelectHostBridgeRegister(Register);
  OutByte(static_cast<std::uint16_t>(kConfigDataPort + (Register & 3u)), Value);
}

} // namespace

bool HostBridgeIsI440fx() {
  return ReadHostBridgeLong(0x00) == kI440fxVendorDevice;
}

void OpenLegacyRegionForRam() {
  WriteHostBridgeByte(kPam0, kPamHighReadWrite);
  for (std::uint8_t Pam = kPam1; Pam <= kPam6; ++Pam) {
    WriteHostBridgeByte(Pam, kPamBothReadWrite);
  }
}

} // namespace platform

namespace platform {

// Start must lie in 0xC0000-0xEFFFF. For 0xD4000 the segment is 5, hence register 0x5C and its
// upper nibble; the lower nibble is written back as read.
void MakeSegmentReadOnly(std::uint32_t Start) {
  const std::uint32_t Segment = (Start - kPamSegmentsStart) / kPamSegment; // two per PAM register
  const auto Pam = static_cast<std::uint8_t>(kPam1 + Segment / 2);
  const unsigned Shift = Segment % 2 == 0 ? 0 : 4;
  const auto Value = static_cast<std::uint8_t>((ReadHostBridgeByte(Pam) & ~(0xFu << Shift)) |
                                               (kPamReadOnly << Shift));
  WriteHostBridgeByte(Pam, Value);
}

} // namespace platform
