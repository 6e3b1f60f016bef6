// SPDX-License-Identifier: BSD-2-Clause-Patent
// QEMU steers 0xC0000-0xFFFFF by the i440FX host bridge's PAM registers,
// not by the fixed-range MTRRs. After the BIOS has run, the region is
// read-only, so the platform opens it for RAM reads and writes; the store
// then lands in RAM whatever the MTRRs hold, and the report shows the
// MTRRs' values at that moment instead.
#pragma once

#include <cstdint>

namespace platform {

// False when the host bridge at 00:00.0 is not an i440FX (8086:1237).
bool HostBridgeIsI440fx();

// PAM0 (0x59) bits 5:4 and PAM1-PAM6 (0x5A-0x5F) both nibbles set to 11b:
// reads and writes go to DRAM.
void OpenLegacyRegionForRam();

// Makes the 16 KiB segment at Start (0xC0000-0xEC000) read-only: reads come
// from RAM, writes are dropped, as with flash.
void MakeSegmentReadOnly(std::uint32_t Start);

} // namespace platform
