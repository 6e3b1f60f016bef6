# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the module must do in a scenario, worked out here from the module's
rules alone, never from what the platform reports."""

from __future__ import annotations

import dataclasses

from platforms.emulator.host.scenario import BOOT_ON_S3_RESUME, FIXED_MTRRS, MSR_SYSCFG, Scenario
from platforms.module_rules import (ADDRESS_SIZE, LEGACY_STORE_LIMIT, WAKE_UP_TYPE_TOKEN, WAKE_UP_TYPE_VARIABLE,
                                    wake_up_type_byte)

ROUTED_VALUE = 0x1818181818181818  # per page: UC with RdMem and WrMem
SYSCFG_MTRR_FIX_DRAM_EN = 1 << 18
SYSCFG_MTRR_FIX_DRAM_MOD_EN = 1 << 19
ROUTING_ORDER = (0x26E, 0x26F, 0x26C, 0x26D)
UNWRITTEN_BYTE = 0xEE  # what the platform puts at the address before the call
WINDOW_REACH = 8
# What the image's file holds in its save slots, in ROUTING_ORDER: run in place
# from memory that drops writes, that is what they read back.
SLOTS_AS_BUILT = (0, 0, 0, 0)


@dataclasses.dataclass(frozen=True)
class Event:
    kind: str  # call | rdmsr | wrmsr | store
    fields: tuple[tuple[str, str], ...]

    def field(self, key: str) -> str | None:
        return dict(self.fields).get(key)

    def __str__(self) -> str:
        return " ".join([self.kind] + [f"{key}={value}" for key, value in self.fields])


def call(function: str, **arguments: str) -> Event:
    return Event("call", (("function", function),) + tuple(arguments.items()))


def msr_access(kind: str, msr: int, value: int) -> Event:
    return Event(kind, (("msr", f"0x{msr:08X}"), ("value", f"0x{value:016X}")))


def store(address: int, byte: int, mtrrs: tuple[int, ...], syscfg: int) -> Event:
    fields = [("address", f"0x{address:08X}"), ("byte", f"0x{byte:02X}")]
    fields += [(key, f"0x{value:016X}") for (_, _, key), value in zip(FIXED_MTRRS, mtrrs)]
    fields.append(("syscfg", f"0x{syscfg:016X}"))
    return Event("store", tuple(fields))


@dataclasses.dataclass(frozen=True)
class Expectation:
    road: str  # how far the update gets, in words
    events: tuple[Event, ...]
    legacy: bool  # the fixed-range MTRRs are routed around the PCD read and the store
    stored_byte: int | None
    earlier_mtrrs: tuple[int, ...]
    syscfg: int


def _mtrr_value(scenario: Scenario, msr: int) -> int:
    return scenario.fixed_mtrrs[[m for m, _, _ in FIXED_MTRRS].index(msr)]


def _routing(scenario: Scenario, opening: bool) -> list[Event]:
    """One call of the routing: SYSCFG widened, the four registers, SYSCFG back."""
    found = scenario.syscfg
    events = [
        msr_access("rdmsr", MSR_SYSCFG, found),
        msr_access("wrmsr", MSR_SYSCFG, found | SYSCFG_MTRR_FIX_DRAM_EN | SYSCFG_MTRR_FIX_DRAM_MOD_EN),
    ]
    for msr in ROUTING_ORDER:
        if opening:
            events.append(msr_access("rdmsr", msr, _mtrr_value(scenario, msr)))
            events.append(msr_access("wrmsr", msr, ROUTED_VALUE))
        else:
            events.append(msr_access("wrmsr", msr, _mtrr_value(scenario, msr)))
    events.append(msr_access("wrmsr", MSR_SYSCFG, found))
    return events


def dropping_slot(scenario: Scenario) -> int | None:
    """Run in place from read-only memory: the first slot, in ROUTING_ORDER, that
    does not read back its register's value; None when every slot already holds it."""
    if scenario.image_memory != "read-only":
        return None
    return next((index for index, (msr, held) in enumerate(zip(ROUTING_ORDER, SLOTS_AS_BUILT))
                 if _mtrr_value(scenario, msr) != held), None)


def _failed_opening(scenario: Scenario, failing: int) -> list[Event]:
    """An opening whose slot of register failing does not keep its value: the
    registers before it routed, it read, the routed ones put back, SYSCFG back."""
    found = scenario.syscfg
    events = [
        msr_access("rdmsr", MSR_SYSCFG, found),
        msr_access("wrmsr", MSR_SYSCFG, found | SYSCFG_MTRR_FIX_DRAM_EN | SYSCFG_MTRR_FIX_DRAM_MOD_EN),
    ]
    for msr in ROUTING_ORDER[:failing]:
        events.append(msr_access("rdmsr", msr, _mtrr_value(scenario, msr)))
        events.append(msr_access("wrmsr", msr, ROUTED_VALUE))
    events.append(msr_access("rdmsr", ROUTING_ORDER[failing], _mtrr_value(scenario, ROUTING_ORDER[failing])))
    events += [msr_access("wrmsr", msr, _mtrr_value(scenario, msr)) for msr in ROUTING_ORDER[:failing]]
    events.append(msr_access("wrmsr", MSR_SYSCFG, found))
    return events


def expect(scenario: Scenario) -> Expectation:
    s = scenario
    events = [call("entry.GetBootMode", services="entry", mode="set")]

    def ending(road: str, legacy: bool = False, byte: int | None = None) -> Expectation:
        return Expectation(road, tuple(events), legacy, byte, s.fixed_mtrrs, s.syscfg)

    if s.boot_mode_status != 0:
        return ending("GetBootMode failed, so the boot is not taken for an S3 resume")
    if s.boot_mode != BOOT_ON_S3_RESUME:
        return ending(f"boot mode 0x{s.boot_mode:X} is not an S3 resume")
    events.append(
        call("entry.LocatePpi", services="entry", guid="ReadOnlyVariable2", instance="0", descriptor="null", ppi="set")
    )
    if s.variable_ppi == "absent":
        return ending("the read-only variable PPI is missing")
    if s.variable_ppi == "decoy":
        return ending("the read-only variable PPI lookup fails (the pointer it leaves behind is no PPI)")
    events.append(
        call(
            "variable.GetVariable",
            ppi="variable",
            name=WAKE_UP_TYPE_VARIABLE,
            guid="WakeUpType",  # the platform's name for the vendor GUID
            attributes="null",
            size=str(ADDRESS_SIZE),
            data="set",
        )
    )
    if not s.variable:
        return ending('the "WakeUpType" variable is missing')
    if s.variable_status != 0:
        return ending(f"GetVariable failed with 0x{s.variable_status:08X}")
    if s.variable_size > ADDRESS_SIZE:
        return ending(f"the variable holds {s.variable_size} bytes, more than the {ADDRESS_SIZE}-byte buffer")
    if s.variable_size < ADDRESS_SIZE:
        return ending(f"the variable holds only {s.variable_size} bytes, so the address is incomplete")

    legacy = s.address <= LEGACY_STORE_LIMIT
    failing = dropping_slot(s)
    if legacy and failing is not None:
        events.extend(_failed_opening(s, failing))
        name = dict((msr, name) for msr, name, _ in FIXED_MTRRS)[ROUTING_ORDER[failing]]
        return ending(f"legacy path, but run in place from read-only memory the save slot of {name} does not "
                      "keep its value, so nothing is routed and nothing stored", legacy)
    if legacy:
        events.extend(_routing(s, opening=True))
    if s.services_below_idt == "table":
        events.append(call("idt.LocatePpi", services="idt", guid="Pcd", instance="0", descriptor="null", ppi="set"))
    byte = None
    if s.pcd_ppi == "present" and s.services_below_idt == "table":
        byte = wake_up_type_byte(s.pcd)
        events.append(call("pcd.Get32", token=str(WAKE_UP_TYPE_TOKEN)))
        mtrrs_at_store = (ROUTED_VALUE,) * 4 if legacy else s.fixed_mtrrs
        events.append(store(s.address, byte, mtrrs_at_store, s.syscfg))
    if legacy:
        events.extend(_routing(s, opening=False))
    path = "legacy path" if legacy else "direct path"
    if s.services_below_idt != "table":
        return ending(f"{path}, but IDT base - 4 holds no services table, so there is no PCD PPI", legacy)
    if byte is None:
        return ending(f"{path}, but the PCD PPI cannot be had", legacy)
    return ending(f"{path}, byte 0x{byte:02X} stored", legacy, byte)


def window_before(scenario: Scenario) -> bytes:
    """The bytes the platform puts from address - 8 to address + 8."""
    window = bytearray(0xC0 + offset for offset in range(2 * WINDOW_REACH + 1))
    window[WINDOW_REACH] = UNWRITTEN_BYTE
    return bytes(window)
