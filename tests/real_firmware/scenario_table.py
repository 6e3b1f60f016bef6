# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The real-firmware scenarios, one line each."""

from __future__ import annotations

from platforms.real_firmware.scenario import DIRECT_RAM, Scenario

# Each of the module's roads on each of the four firmwares, each value of the rule on two of them, each
# scenario somewhere. Folded to keep the step short: the legacy path runs PCD 8 on two firmwares and 0x100
# on the other two, the direct path 0x80000005 and 9 likewise, the road where the variable cannot be read
# runs missing, too large (8 bytes) or too small (2 bytes), one per firmware, and the "kept" side of the
# value rule is shown by 8 and 0x80000005 (no run of PCD 0). On Debian's builds, which take both FFS files,
# the order deals each file onto each road (real_firmware.deal).
SCENARIOS = (
    Scenario("legacy path: 0x60000, PCD 8 stored as 0x08", pcd=8, firmwares=("ia32", "edk2-release")),
    Scenario("direct path: 0x123457, PCD 0x80000005 (top bit set) stored as 0x05", address=DIRECT_RAM,
             pcd=0x80000005, firmwares=("ia32", "edk2-debug")),
    Scenario("PCD 0x100 stored as 0x01 (Other)", pcd=0x100, firmwares=("x64", "edk2-debug")),
    Scenario("PCD 9 stored as 0x01 (Other)", address=DIRECT_RAM, pcd=9, firmwares=("x64", "edk2-release")),
    Scenario('"WakeUpType" missing: sentinel survives', variable_size=None, firmwares=("ia32", "edk2-debug")),
    Scenario('"WakeUpType" of 8 bytes: sentinel survives', variable_size=8, firmwares=("x64",)),
    Scenario('"WakeUpType" of 2 bytes: sentinel survives', variable_size=2, firmwares=("edk2-release",)),
    Scenario("warm reset instead of S3: sentinel survives", address=DIRECT_RAM, action="warm-reset"),
    Scenario("control firmware without the module: sentinel survives", with_module=False),
    # The module in place in memory that drops writes, on both roads (read_only_volume.py): the firmware made here
    # boots fastest.
    Scenario("read-only copy: 0x60000, its save slots drop writes, nothing routed or stored", pcd=8, read_only=True,
             firmwares=("edk2-release",)),
    Scenario("read-only copy: 0x123457, direct, PCD 3 stored as 0x03", address=DIRECT_RAM, read_only=True,
             firmwares=("edk2-release",)),
)
