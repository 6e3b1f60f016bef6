# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The readable account of one emulated boot, for the main command."""

from __future__ import annotations

import pathlib

from tests.platforms.emulator.host.expectation import Expectation, expect
from tests.platforms.ffs_version import ffs_version
from tests.platforms.emulator.host.guest_report import GuestReport
from tests.platforms.emulator.host.scenario import BOOT_ON_S3_RESUME, FIXED_MTRRS, MSR_NAMES, MSR_SYSCFG, Scenario

GUID_NAMES = {"ReadOnlyVariable2": "EFI_PEI_READ_ONLY_VARIABLE2_PPI", "Pcd": "PCD_PPI"}
SUBSYSTEMS = {"10": "EFI application", "11": "EFI boot service driver", "12": "EFI runtime driver"}


def _size(path: pathlib.Path) -> str:
    return f"{path.stat().st_size:,} bytes" if path.is_file() else "not built"


def _event_line(number: int, kind: str, fields: dict[str, str]) -> str:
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
    return f"  {number:3}  {text}" + (f"   [image {where}]" if where else "")


def _road(scenario: Scenario, expectation: Expectation) -> str:
    if scenario.boot_mode_status != 0 or scenario.boot_mode != BOOT_ON_S3_RESUME or not scenario.variable:
        return "not read"
    if scenario.variable_size != 4:
        return f"{scenario.variable_size} bytes, not 4: nothing to store through"
    path = "legacy path (at or below 0xF0000)" if expectation.legacy else "direct path (above 0xF0000)"
    return f"0x{scenario.address:08X}, 4 bytes -> {path}"


def account(
    scenario: Scenario,
    report: GuestReport,
    image_path: pathlib.Path,
    problems: list[str],
) -> str:
    expectation = expect(scenario)
    image = report.section("image")
    returned = report.section("return")
    store = next((event for event in report.events if event.kind == "store"), None)
    mode = "BOOT_ON_S3_RESUME" if scenario.boot_mode == BOOT_ON_S3_RESUME else "not an S3 resume"
    status = "EFI_SUCCESS" if scenario.boot_mode_status == 0 else f"0x{scenario.boot_mode_status:08X}"
    # The TE image's FFS file is <name>_te.ffs beside it.
    te = image.get("format") == "te"
    ffs = image_path.with_name(image_path.stem + "_te.ffs") if te else image_path.with_suffix(".ffs")
    kind = f"TE i386 (StrippedSize {image.get('stripped-size', '?')})" if te else "PE32 i386"
    subsystem = SUBSYSTEMS.get(image.get("subsystem", ""), "subsystem " + image.get("subsystem", "?"))

    lines = [
        f"One emulated boot of {image_path.name} on QEMU's TCG, an AMD processor model "
        f"(CPUID {report.section('platform').get('signature', '?')})",
        "",
        f"  Image        {_size(image_path)}, {kind}, {subsystem}, "
        f"{image.get('sections', '?')} sections, SizeOfImage {image.get('size-of-image', '?')}",
        f"               loaded at {image.get('load-base', '?')} instead of its preferred "
        f"{image.get('preferred-base', '?')}; "
        f"{image.get('relocations', '?')} relocations applied",
        f"  FFS file     {ffs.name}, {_size(ffs)}" + (f", version {ffs_version(ffs)}" if ffs.is_file() else ""),
        f"  Boot mode    0x{scenario.boot_mode:02X} {mode} (GetBootMode returned {status})",
        f"  WakeUpType   {'absent' if not scenario.variable else _road(scenario, expectation)}",
    ]
    if store is not None:
        lines.append(f"  PCD token 2  0x{scenario.pcd:08X} -> byte {store.field('byte')} stored at "
                     f"{store.field('address')}")
    else:
        lines.append(f"  PCD token 2  0x{scenario.pcd:08X}; nothing stored ({expectation.road})")
    lines += ["", "  What the module did, in order:"]
    lines += [_event_line(number, event.kind, dict(event.fields)) for number, event in enumerate(report.events, 1)]
    if not report.events:
        lines.append("       (nothing)")

    before = report.states.get("before", {})
    after = report.states.get("after", {})
    at_store = dict(store.fields) if store is not None else {}
    lines += ["", f"  {'':24}{'before':20}{'at the store':20}after"]
    for msr, name, key in FIXED_MTRRS + ((MSR_SYSCFG, "SYSCFG", "syscfg"),):
        label = f"{name} 0x{msr:X}"
        lines.append(f"  {label:24}{before.get(key, '?'):20}{at_store.get(key, '(no store)'):20}{after.get(key, '?')}")
    window = after.get("window", "")
    if len(window) == 34:
        lines.append(f"  bytes at address-1..+1  {window[14:16]} [{window[16:18]}] {window[18:20]} after "
                     "(were C7 [EE] C9)")

    memory = report.section("memory")
    if memory:
        lines.append(
            f"  Memory       {int(memory.get('compared', '0')):,} bytes of guest RAM compared before and after the "
            f"call: {memory.get('changed')} changed outside the address"
        )
    lines.append("")
    if returned:
        lines.append(
            f"  Entry point returned {returned.get('status')}"
            f"{' (EFI_SUCCESS)' if returned.get('status') == '0x00000000' else ''}; "
            f"{returned.get('module-steps')} module instructions single-stepped"
        )
    else:
        lines.append(f"  The entry point did not return (the run ended: {report.end or 'without a report'})")
    if problems:
        lines.append("  Verdict: NOT as the module must behave:")
        lines += [f"    - {problem}" for problem in problems]
    else:
        lines.append(f"  Verdict: as the module must behave ({expectation.road})")
    return "\n".join(lines)
