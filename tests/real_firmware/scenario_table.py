# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The real-firmware scenarios, one line each, what the shell does for each,
and what the module's rules say the byte must be afterwards."""

from __future__ import annotations

import dataclasses

from platform_peim import TEST_VARIABLE_GUID, TEST_VARIABLE_NAME

WAKE_UP_TYPE_GUID = "4B3082A3-80C6-4D7E-9CD0-583917265DF1"
PM1A_CNT = 0x604  # q35: PMBASE 0x600
SLEEP_S3 = 0x2401  # SLP_EN | SLP_TYP 1 (S3)
SENTINEL = 0x5A
# Distinct bytes on each side of the target, none a value the module could store.
BELOW = (0xA1, 0xA2, 0xA3)
ABOVE = (0xA5, 0xA6, 0xA7)
LEGACY_RAM = 0x60000  # legacy path (at or below 0xF0000), RAM the resume keeps
DIRECT_RAM = 0x123457  # direct path, between 1 MiB and 0x807000: RAM the resume leaves alone


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    address: int = LEGACY_RAM
    pcd: int | None = 3  # value of the test variable (PCD token 2); None: no test variable, PCD keeps 0
    variable_size: int | None = 4  # bytes of "WakeUpType"; None: not set
    action: str = "s3"  # "s3" | "warm-reset"
    with_module: bool = True  # False: the control firmware, the platform PEIM without the module

    @property
    def read_at(self) -> int:
        return self.address - len(BELOW)

    @property
    def written(self) -> bytes:
        return bytes((*BELOW, SENTINEL, *ABOVE))


def wake_up_type_byte(pcd: int) -> int:
    """The module's value rule: Get32's value compared signed, 9 or more is 1 (Other), else its low byte."""
    value = pcd & 0xFFFFFFFF
    signed = value - (1 << 32) if value & 0x80000000 else value
    return 1 if signed >= 9 else value & 0xFF


def expected_bytes(scenario: Scenario) -> tuple[bytes, str]:
    """The bytes around the target after the run, and why."""
    written = scenario.written
    if not scenario.with_module:
        return written, "the firmware holds no module: nothing may change"
    if scenario.action != "s3":
        return written, "not an S3 resume: nothing may be stored"
    if scenario.variable_size != 4:
        size = "missing" if scenario.variable_size is None else f"of {scenario.variable_size} bytes"
        return written, f'"WakeUpType" is {size}, not 4 bytes: nothing may be stored'
    pcd = scenario.pcd or 0
    value = wake_up_type_byte(pcd)
    data = bytearray(written)
    data[len(BELOW)] = value
    return bytes(data), f"S3 resume, PCD value {pcd:#x}: the module stores {value:#04x}"


def _setvar(name: str, guid: str, data: str) -> str:
    return f"setvar {name} -guid {guid} -nv -bs ={data}"


def startup_script(scenario: Scenario) -> str:
    """What the shell runs: the variables, the sentinel and its neighbours, then S3 or a warm reset."""
    lines = []
    size, address = scenario.variable_size, scenario.address
    if size == 4:
        lines.append(_setvar("WakeUpType", WAKE_UP_TYPE_GUID, f"0x{address:08X}"))
    elif size == 8:
        lines.append(_setvar("WakeUpType", WAKE_UP_TYPE_GUID, f"0x{address:016X}"))
    elif size is not None:  # raw bytes in order: the address's low bytes, little-endian
        lines.append(_setvar("WakeUpType", WAKE_UP_TYPE_GUID, address.to_bytes(8, "little")[:size].hex().upper()))
    if scenario.pcd is not None:
        lines.append(_setvar(TEST_VARIABLE_NAME, TEST_VARIABLE_GUID, f"0x{scenario.pcd:016X}"))
    for offset, byte in enumerate(scenario.written):
        lines.append(f"mm {scenario.read_at + offset:X} {byte:02X} -w 1 -n")
    if scenario.action == "s3":
        lines.append(f"mm {PM1A_CNT:X} {SLEEP_S3:X} -w 2 -IO -n")
    else:
        lines.append("reset -w")
    return "\n".join(lines) + "\n"


# Each of the module's roads once, each value of the rule once, on both paths.
SCENARIOS = (
    Scenario("legacy path: 0x60000, PCD 8 stored as 0x08", pcd=8),
    Scenario("direct path: 0x123457, PCD 0x80000005 (top bit set) stored as 0x05", address=DIRECT_RAM,
             pcd=0x80000005),
    Scenario("PCD 0 stored as 0x00", address=DIRECT_RAM, pcd=0),
    Scenario("PCD 9 stored as 0x01 (Other)", address=DIRECT_RAM, pcd=9),
    Scenario("PCD 0x100 stored as 0x01 (Other)", pcd=0x100),
    Scenario('"WakeUpType" missing: sentinel survives', variable_size=None),
    Scenario('"WakeUpType" of 8 bytes: sentinel survives', variable_size=8),
    Scenario('"WakeUpType" of 2 bytes: sentinel survives', variable_size=2),
    Scenario("warm reset instead of S3: sentinel survives", address=DIRECT_RAM, action="warm-reset"),
    Scenario("control firmware without the module: sentinel survives", with_module=False),
)
