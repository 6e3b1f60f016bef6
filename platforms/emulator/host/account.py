# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The readable account of one emulated boot, for the main command: what was
set up, what the module must do, what the platform saw it do, the verdict."""

from __future__ import annotations

import pathlib

from platforms.account_format import byte_count, hex_bytes, line, number, verdict
from platforms.emulator.host.expectation import ROUTED_VALUE, WINDOW_REACH, Expectation, expect, window_before
from platforms.emulator.host.guest_report import GuestReport
from platforms.module_rules import LEGACY_STORE_LIMIT
from platforms.emulator.host.scenario import BOOT_ON_S3_RESUME, FIXED_MTRRS, MSR_NAMES, MSR_SYSCFG, Scenario
from platforms.emulator.host.verdict import Assessment, entry_point_called

GUID_NAMES = {"ReadOnlyVariable2": "EFI_PEI_READ_ONLY_VARIABLE2_PPI", "Pcd": "PCD_PPI"}
SUBSYSTEMS = {"10": "EFI application", "11": "EFI boot service driver", "12": "EFI runtime driver"}


def _event_line(index: int, kind: str, fields: dict[str, str]) -> str:
    if kind in ("rdmsr", "wrmsr"):
        msr = int(fields.get("msr", "0"), 16)
        arrow = "->" if kind == "rdmsr" else "<-"
        text = f"{kind} {MSR_NAMES.get(msr, 'MSR'):16} {fields.get('msr')} {arrow} {fields.get('value')}"
    elif kind == "store":
        text = f"store {fields.get('byte')} at {fields.get('address')}"
    else:
        function = fields.get("function", "?")
        details = []
        if "name" in fields:
            details.append(f'"{fields["name"]}", {fields.get("size")} bytes of room')
        elif "guid" in fields:
            details.append(GUID_NAMES.get(fields["guid"], fields["guid"]))
        if "token" in fields:
            details.append(f"token {fields['token']}")
        if function.startswith("idt."):
            details.append("(table at IDT base - 4)")
        text = f"call {function:24} {' '.join(details)}".rstrip()
    where = fields.get("at")
    return f"  {index:4}  {text}" + (f"   [image {where}]" if where else "")


def _count(count: int, what: str) -> str:
    return f"{count} {what}" + ("" if count == 1 else "es" if what.endswith("s") else "s")


def _window(data: bytes) -> str:
    """The bytes around the address, the one at the address in brackets."""
    return f"{hex_bytes(data[:WINDOW_REACH])} [{hex_bytes(data[WINDOW_REACH:WINDOW_REACH + 1])}] " \
           f"{hex_bytes(data[WINDOW_REACH + 1:])}"


def _set_up(scenario: Scenario, image_path: pathlib.Path) -> list[str]:
    s = scenario
    size = byte_count(image_path.stat().st_size) if image_path.is_file() else "(gone)"
    mode = "BOOT_ON_S3_RESUME" if s.boot_mode == BOOT_ON_S3_RESUME else "not an S3 resume"
    status = "EFI_SUCCESS" if s.boot_mode_status == 0 else number(s.boot_mode_status, 32)
    if s.variable_ppi != "present":
        variable = "no EFI_PEI_READ_ONLY_VARIABLE2_PPI"
    elif not s.variable:
        variable = "absent"
    else:
        data = s.address.to_bytes(4, "little")[: s.variable_size] + bytes(max(0, s.variable_size - 4))
        variable = (f"{number(s.address, 32)} (4 bytes)" if s.variable_size == 4
                    else f"{s.variable_size} bytes: {hex_bytes(data) or '(none)'}")
        if s.variable_status != 0:
            variable += f"; GetVariable returns {number(s.variable_status, 32)}"
    pcd = {"present": number(s.pcd, 32), "absent": f"no PCD_PPI ({number(s.pcd, 32)} unread)",
           "null": f"PCD_PPI located as a null pointer ({number(s.pcd, 32)} unread)"}[s.pcd_ppi]
    mtrrs = ", ".join(f"{name[-5:]} {number(value, 64)}" for (_, name, _), value in zip(FIXED_MTRRS, s.fixed_mtrrs))
    return [
        line("image", f"{image_path.name}, {size}"),
        line("boot mode", f"{number(s.boot_mode, 8 if s.boot_mode < 0x100 else 32)} {mode}; GetBootMode "
                          f"returns {status}"),
        line("WakeUpType", variable),
        line("PCD token 2", pcd),
        line("SYSCFG", number(s.syscfg, 64)),
        line("MTRRs", mtrrs),
        line("bytes", f"{_window(window_before(s))} from address-{WINDOW_REACH} to address+{WINDOW_REACH}"),
    ]


def _expected(scenario: Scenario, expectation: Expectation) -> list[str]:
    if expectation.stored_byte is None:
        store = "nothing stored"
    elif expectation.legacy:
        store = (f"byte {number(expectation.stored_byte, 8)} at {number(scenario.address, 32)}, the four "
                 f"fixed-range MTRRs routed to DRAM ({number(ROUTED_VALUE, 64)}) around it")
    else:
        store = f"byte {number(expectation.stored_byte, 8)} at {number(scenario.address, 32)}, no MSR touched"
    kinds = [event.kind for event in expectation.events]
    msrs = kinds.count("rdmsr") + kinds.count("wrmsr")
    road = expectation.road
    if road.startswith(("legacy path", "direct path")):
        side = "at or below" if expectation.legacy else "above"
        road = f"{road.split(',')[0]}: the address {side} {number(LEGACY_STORE_LIMIT, 32)}"
        if expectation.stored_byte is None:
            road += ", but the PCD PPI cannot be had"
    return [
        line("road", road),
        line("store", store),
        line("in order", f"{_count(kinds.count('call'), 'service call')}, {_count(msrs, 'MSR access')}, "
                         f"{_count(kinds.count('store'), 'store')}"),
        line("afterwards", "the MSRs as set up, every other byte of RAM unchanged, EFI_SUCCESS returned"),
    ]


def _observed(scenario: Scenario, report: GuestReport) -> list[str]:
    image = report.section("image")
    lines = []
    if image:
        kind = (f"TE i386 (StrippedSize {image.get('stripped-size', '?')})" if image.get("format") == "te"
                else "PE32 i386")
        subsystem = SUBSYSTEMS.get(image.get("subsystem", ""), "subsystem " + image.get("subsystem", "?"))
        lines += [
            line("loaded", f"{kind}, {subsystem}, {image.get('sections')} sections, SizeOfImage "
                           f"{image.get('size-of-image')}, at {image.get('load-base')} instead of its preferred "
                           f"{image.get('preferred-base')}; {image.get('relocations')} relocations applied"),
        ]
    if not entry_point_called(report):
        lines.append(line("entry point", f"not called (the run ended: {report.end or 'without a report'})"))
        return lines

    store = next((event for event in report.events if event.kind == "store"), None)
    lines += ["", "  What the module did, in order:"]
    lines += [_event_line(index, event.kind, dict(event.fields)) for index, event in enumerate(report.events, 1)]
    if not report.events:
        lines.append("        (nothing)")
    before = report.states.get("before", {})
    after = report.states.get("after", {})
    at_store = dict(store.fields) if store is not None else {}
    missing = "(not reported)"
    lines += ["", f"  {'':24}{'before the call':20}{'at the store':20}after"]
    for msr, name, key in FIXED_MTRRS + ((MSR_SYSCFG, "SYSCFG", "syscfg"),):
        label = f"{name} {number(msr)}"
        lines.append(f"  {label:24}{before.get(key, missing):20}{at_store.get(key, '(no store)'):20}"
                     f"{after.get(key, missing)}")
    lines.append("")
    try:
        window = bytes.fromhex(after.get("window", ""))
    except ValueError:
        window = b""
    if len(window) == 2 * WINDOW_REACH + 1:
        lines.append(line("bytes", f"{_window(window)} after the call"))
    memory = report.section("memory")
    if memory:
        lines.append(line("memory", f"{int(memory.get('compared', '0')):,} bytes of guest RAM compared before "
                                    f"and after the call: {memory.get('changed')} changed outside the address"))
    returned = report.section("return")
    if returned:
        status = returned.get("status")
        lines.append(line("returned", f"{status}{' (EFI_SUCCESS)' if status == '0x00000000' else ''}; "
                                      f"{returned.get('module-steps')} module instructions single-stepped"))
    else:
        lines.append(line("returned", f"no: the run ended {report.end or 'without a report'}"))
    return lines


def account(scenario: Scenario, report: GuestReport, image_path: pathlib.Path, assessment: Assessment) -> str:
    expectation = expect(scenario)
    signature = report.section("platform").get("signature")
    processor = f" (CPUID {signature})" if signature else ""
    lines = [f"One emulated boot of {image_path.name} on QEMU's TCG, an AMD processor model{processor}", ""]
    lines += ["Set up"] + _set_up(scenario, image_path)
    lines += ["", "Expected"] + _expected(scenario, expectation)
    lines += ["", "Observed"] + _observed(scenario, report)
    lines += ["", verdict(assessment.verdict)]
    lines += [f"  - {problem}" for problem in assessment.setup_errors + assessment.problems]
    return "\n".join(lines)
