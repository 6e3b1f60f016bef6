# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A real-firmware scenario: what the shell does for it, what it reads back, and what the module's rules say
the bytes must be afterwards."""

from __future__ import annotations

import dataclasses

from platforms.module_rules import (ADDRESS_SIZE, LEGACY_STORE_LIMIT, WAKE_UP_TYPE_GUID,
                                    WAKE_UP_TYPE_VARIABLE, wake_up_type_byte)
from platforms.real_firmware.console import read_back
from platforms.real_firmware.platform_peim import TEST_VARIABLE_GUID, TEST_VARIABLE_NAME

PM1A_CNT = 0x604  # q35: PMBASE 0x600
SLEEP_S3 = 0x2401  # SLP_EN | SLP_TYP 1 (S3)
VARIABLE_ATTRIBUTES = "NV+BS"  # how dmpstore prints non-volatile, boot-service access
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
    variable_size: int | None = ADDRESS_SIZE  # bytes of "WakeUpType"; None: not set
    action: str = "s3"  # "s3" | "warm-reset"
    with_module: bool = True  # False: the control firmware, the platform PEIM without the module
    # The module runs in place from a read-only copy in the legacy region, its save slots drop writes
    # (read_only_volume.py); the firmware is the control's.
    read_only: bool = False
    firmwares: tuple[str, ...] = ()  # the firmwares (ovmf.FIRMWARE_KEYS) it runs on in the table; () all

    @property
    def read_at(self) -> int:
        return self.address - len(BELOW)

    @property
    def written(self) -> bytes:
        return bytes((*BELOW, SENTINEL, *ABOVE))


def expected_bytes(scenario: Scenario) -> tuple[bytes, str]:
    """The bytes around the target after the run, and why."""
    written = scenario.written
    if not scenario.with_module:
        return written, "the firmware holds no module: nothing may change"
    if scenario.action != "s3":
        return written, "not an S3 resume: nothing may be stored"
    if scenario.variable_size != ADDRESS_SIZE:
        size = "missing" if scenario.variable_size is None else f"of {scenario.variable_size} bytes"
        return written, f'"{WAKE_UP_TYPE_VARIABLE}" is {size}, not {ADDRESS_SIZE} bytes: nothing may be stored'
    if scenario.read_only and scenario.address <= LEGACY_STORE_LIMIT:
        return written, ("the module runs from memory that drops writes: its save slots cannot keep the registers, "
                         "so nothing may be routed or stored")
    pcd = scenario.pcd or 0
    value = wake_up_type_byte(pcd)
    data = bytearray(written)
    data[len(BELOW)] = value
    return bytes(data), f"S3 resume, PCD value 0x{pcd:X}: the module stores 0x{value:02X}"


@dataclasses.dataclass(frozen=True)
class Variable:
    name: str
    guid: str
    data: bytes | None  # None: the scenario leaves it unset


def variables(scenario: Scenario) -> tuple[Variable, Variable]:
    """"WakeUpType" and the test variable, as the scenario sets them."""
    size, address = scenario.variable_size, scenario.address
    # The address's low bytes, as many as the variable has.
    wake_up_type = None if size is None else address.to_bytes(8, "little")[:size]
    pcd = None if scenario.pcd is None else scenario.pcd.to_bytes(8, "little")
    return (Variable(WAKE_UP_TYPE_VARIABLE, WAKE_UP_TYPE_GUID, wake_up_type),
            Variable(TEST_VARIABLE_NAME, TEST_VARIABLE_GUID, pcd))


def aligned_writes(address: int, data: bytes) -> list[tuple[int, bytes]]:
    """The bytes as the fewest naturally aligned 1-, 2- and 4-byte writes (the shell's mm takes
    only aligned ones)."""
    writes = []
    offset = 0
    while offset < len(data):
        width = next(w for w in (4, 2, 1) if (address + offset) % w == 0 and offset + w <= len(data))
        writes.append((address + offset, data[offset:offset + width]))
        offset += width
    return writes


def _setvar(variable: Variable) -> str:
    assert variable.data is not None
    # =0x with 8 or 16 digits stores 4 or 8 bytes little-endian; bare digits store bytes in order.
    if len(variable.data) in (4, 8):
        value = "0x" + variable.data[::-1].hex().upper()
    else:
        value = variable.data.hex().upper()
    return f"setvar {variable.name} -guid {variable.guid} -nv -bs ={value}"


def startup_script(scenario: Scenario) -> str:
    """What the shell runs: the variables, the sentinel and its neighbours, each read back (the
    host compares), then S3 or a warm reset."""
    lines = [_setvar(variable) for variable in variables(scenario) if variable.data is not None]
    lines += [f"mm {address:X} {int.from_bytes(data, 'little'):0{2 * len(data)}X} -w {len(data)} -n"
              for address, data in aligned_writes(scenario.read_at, scenario.written)]
    lines += [f"dmpstore {variable.name} -guid {variable.guid}" for variable in variables(scenario)]
    lines.append(f"dmem {scenario.read_at:X} {len(scenario.written)}")
    if scenario.action == "s3":
        lines.append(f"mm {PM1A_CNT:X} {SLEEP_S3:X} -w 2 -IO -n")
    else:
        lines.append("reset -w")
    return "\n".join(lines) + "\n"


def setup_problems(scenario: Scenario, console_text: str) -> list[str]:
    """How the shell's read-back differs from what the scenario set: each variable with its
    attributes (non-volatile, boot service) and bytes, or its absence; the bytes around the target."""
    found = read_back(console_text)
    problems = []
    for variable in variables(scenario):
        key = (variable.guid.upper(), variable.name)
        if key not in found.variables:
            problems.append(f'no read-back of "{variable.name}" on the console')
            continue
        got = found.variables[key]
        if variable.data is None:
            if got is not None:
                problems.append(f'"{variable.name}" exists ({got[0]}, {got[1].hex(" ").upper()}), '
                                'the scenario sets none')
        elif got is None:
            problems.append(f'"{variable.name}" is missing, the scenario set {variable.data.hex(" ").upper()}')
        elif got != (VARIABLE_ATTRIBUTES, variable.data):
            problems.append(f'"{variable.name}" read back as {got[0]} {got[1].hex(" ").upper()}, set as '
                            f'{VARIABLE_ATTRIBUTES} {variable.data.hex(" ").upper()}')
    memory = found.memory.get(scenario.read_at)
    if memory is None:
        problems.append(f"no read-back of the bytes at 0x{scenario.read_at:X} on the console")
    elif memory != scenario.written:
        problems.append(f"the bytes at 0x{scenario.read_at:X} read back as {memory.hex(' ').upper()}, "
                        f"written as {scenario.written.hex(' ').upper()}")
    return problems


# Debian's builds are where an integrator uses the insertion tool, and their images are made as the loop of
# build, insert, boot, build again leaves them, one firmware each (edited_image.py). On ovmf-ia32 every image with
# the module holds it in place of an older build put in first, which a PEI Foundation never dispatches (its depex
# asks for a PPI nobody installs): every run there shows the module that replaced it at work, and that it is the
# one file of its name. On ovmf the control image is the module put in before the test platform PEIM, then
# removed: its run shows that nothing of the module ran and that the walk went past the pad file left in its place
# to the platform PEIM.
INTEGRATORS_LOOP = {"ia32": "replaced", "x64": "removed"}
