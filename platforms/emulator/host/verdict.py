# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Judges one boot: the platform's report against the expectation worked out
for the scenario. Every problem is a sentence that names what went wrong."""

from __future__ import annotations

import dataclasses
import zlib
from collections.abc import Callable

from platforms import instruction_classes
from platforms.emulator.host.expectation import (
    ROUTED_VALUE,
    ROUTING_ORDER,
    SYSCFG_MTRR_FIX_DRAM_EN,
    SYSCFG_MTRR_FIX_DRAM_MOD_EN,
    WINDOW_REACH,
    UNWRITTEN_BYTE,
    Event,
    Expectation,
    expect,
    dropping_slot,
    window_before,
)
from platforms.emulator.host.guest_report import GuestReport, parse_report
from platforms.emulator.host.image_variants import REFUSALS
from platforms.emulator.host.qemu_boot import EXIT_COMPLETED, BootResult
from platforms.emulator.host.scenario import FIXED_MTRRS, MSR_NAMES, MSR_SYSCFG, Scenario
from platforms.module_rules import LEGACY_STORE_LIMIT


@dataclasses.dataclass(frozen=True)
class Assessment:
    setup_errors: list[str]  # the platform or the set-up failed before the module could be judged
    problems: list[str]  # the module did not do what it must

    @property
    def verdict(self) -> str:
        """PASS, FAIL, or ERROR when the module could not be judged."""
        if self.setup_errors:
            return "ERROR"
        return "FAIL" if self.problems else "PASS"


def judge(scenario: Scenario, result: BootResult, image: bytes) -> list[str]:
    """Every problem found, the set-up's first."""
    assessment = assess(scenario, result, image)
    return assessment.setup_errors + assessment.problems


def assess(scenario: Scenario, result: BootResult, image: bytes) -> Assessment:
    report = parse_report(result.output)
    setup_errors, problems = _run_problems(scenario, result, report)
    if setup_errors or problems or scenario.image_variant:
        return Assessment(setup_errors, problems)
    setup_errors = _platform_problems(scenario, report, image)
    if setup_errors:
        return Assessment(setup_errors, [])
    expectation = expect(scenario)
    for number, entry in enumerate(report.entries, 1):
        label = f"entry {number} of {len(report.entries)}: " if len(report.entries) > 1 else ""
        for check in (
            _return_problems(entry),
            _system_problems(entry),
            _table_problems(entry),
            _road_problems(scenario, expectation, entry),
            _store_problems(scenario, expectation, entry),
            _after_problems(scenario, expectation, entry),
            _memory_problems(scenario, entry),
            _sequence_problems(expectation, entry),
        ):
            problems.extend(label + problem for problem in check)
    return Assessment([], problems)


def entry_point_called(report: GuestReport) -> bool:
    """The platform reports the machine state right before it calls the entry point."""
    return "before" in report.states


def _hex(value: int, digits: int) -> str:
    return f"0x{value:0{digits}X}"


def _msr_name(msr: int) -> str:
    name = MSR_NAMES.get(msr)
    return f"{name} ({_hex(msr, 3 if msr < 0x1000 else 8)})" if name else f"MSR {_hex(msr, 8)}"


def _describe_msr_event(event: Event) -> str:
    msr = int(event.field("msr") or "0", 16)
    arrow = "->" if event.kind == "rdmsr" else "<-"
    return f"{event.kind} {_msr_name(msr)} {arrow} {event.field('value')}"


def _run_problems(scenario: Scenario, result: BootResult, report: GuestReport) -> tuple[list[str], list[str]]:
    """(set-up errors, problems) of how the run ended. Before the entry call only the platform
    and QEMU ran, so whatever went wrong there is theirs."""
    end = report.end
    called = entry_point_called(report)
    if result.timed_out:
        if called:
            return [], [f"the run did not end within {result.timeout:g} s of the entry call: the module hangs"]
        return [f"the run did not end within {result.timeout:g} s and the entry point was not called yet: "
                "QEMU or the platform is slow or stuck (a longer --timeout?)"], []
    if end is None:
        last = report.text.strip().splitlines()[-1:] or ["(nothing)"]
        ended = (f"QEMU ended with status {result.exit_status} before the report was complete "
                 f"(the guest reset or stopped, a triple fault?); last line: {last[0]}")
        return ([], [ended]) if called else ([ended + "; the entry point was not called"], [])
    if scenario.image_variant:
        wanted = REFUSALS[scenario.image_variant]
        if end.startswith("refused") and wanted in end:
            return [], []
        return [], [f"a damaged image ({scenario.image_variant}) was not refused with '{wanted}'; the run ended: {end}"]
    if end.startswith("refused"):
        return [f"the platform refused: {end.removeprefix('refused ')}"], []
    if end.startswith("scenario-error"):
        return [f"the platform rejected the scenario: {end.removeprefix('scenario-error ')} (the host's checks "
                "let it through: they and the platform's disagree)"], []
    problems = _module_end_problems(result, report)
    if problems and not called:
        return [f"{problems[0]}; the entry point was not called"], []
    return [], problems


def _module_end_problems(result: BootResult, report: GuestReport) -> list[str]:
    end = report.end or ""
    if end == "fault":
        fault = report.section("fault")
        where = fault.get("eip", "?")
        place = f"image offset {where}" if where.startswith("+") else f"{where}, outside the image"
        return [
            f"the module faulted: {fault.get('name', '?')} (vector {fault.get('vector', '?')}) at {place}, "
            f"error code {fault.get('error', '?')}"
        ]
    if end == "trap":
        return [f"the module called {report.trap}, a slot it has no business calling"]
    if end == "hang":
        hang = report.section("hang")
        return [
            f"the entry point did not return within {hang.get('steps', '?')} single steps, the last at "
            f"{hang.get('eip', '?')}: an endless loop?"
        ]
    if end == "convention":
        return [_convention_problem(report.section("convention"))]
    if end == "forbidden":
        return [_forbidden_problem(report.section("forbidden"))]
    if end != "ok" or result.exit_status != EXIT_COMPLETED:
        return [f"the run ended oddly: '{end}', QEMU exit status {result.exit_status}"]
    return []


def _forbidden_problem(found: dict[str, str]) -> str:
    """The instruction the platform stopped, judged again by the same table."""
    where = found.get("at", "?")
    try:
        code = bytes.fromhex(found.get("bytes", ""))
    except ValueError:
        code = b""
    verdict = instruction_classes.classify(code)
    shown = " ".join(f"{byte:02x}" for byte in code)
    if verdict.problem is None:
        return (f"the platform stopped the instruction at image offset {where} (bytes {shown}) as "
                f"'{found.get('class')}' ({found.get('reason')}), which platforms/instruction_classes.py "
                "allows: the platform's reading of the table and the table disagree")
    return (f"at image offset {where} the module was about to execute {verdict.problem} (bytes {shown}): an "
            "instruction it must never execute, stopped before it ran")


def _convention_problem(found: dict[str, str]) -> str:
    short = found.get("short", "?")
    where = found.get("at", "?")
    calls = found.get("calls", "none").replace(",", ", ")
    if found.get("kind") == "callee-cleans":
        return (
            f"wrong calling convention, callee-cleans (stdcall): at its RET at image offset {where} the module's "
            f"stack pointer is {short} bytes short of its return address, exactly the argument bytes of its calls "
            f"to {calls}, which it left on the stack as if those functions had removed them; IA-32 firmware "
            "functions are cdecl, the caller removes the arguments (EFIAPI built as stdcall?)"
        )
    return (
        f"the module's stack is unbalanced: at its RET at image offset {where} the stack pointer is {short} bytes "
        f"off its return address (served calls made from that function: {calls})"
    )


def _platform_problems(scenario: Scenario, report: GuestReport, image: bytes) -> list[str]:
    problems = []
    vendor = report.section("platform").get("vendor")
    if vendor != "AuthenticAMD":
        problems.append(f"the emulated processor is not an AMD one (vendor {vendor})")
    sent = dict(word.split("=", 1) for word in scenario.command_line().split())
    read = report.section("scenario")
    for key, value in sent.items():
        if read.get(key) != value:
            problems.append(f"the platform read the scenario's {key} as {read.get(key)}, not {value}")
    loaded = report.section("image")
    crc = zlib.crc32(image)
    if loaded.get("crc32") != _hex(crc, 8):
        problems.append(f"the platform booted other bytes (crc32 {loaded.get('crc32')}) than the image "
                        f"({_hex(crc, 8)})")
    if loaded.get("load-base") == loaded.get("preferred-base"):
        problems.append("the image ran at its preferred base, so its relocations went untested")
    below = "idt" if scenario.services_below_idt == "table" else "0x00000000"
    if report.section("idt").get("below-base") != below:
        problems.append(f"IDT base - 4 held {report.section('idt').get('below-base')}, not {below} as the scenario "
                        "has it")
    base = int(report.section("idt").get("base", "0"), 16)
    if (scenario.idt == "high") != (base >= HIGH_IDT):
        problems.append(f"the IDT base is {_hex(base, 8)}, but the scenario puts it {scenario.idt}")
    if len(report.entries) != scenario.entries and report.end == "ok":
        problems.append(f"the platform reported {len(report.entries)} entries of the module, not {scenario.entries}")
    return problems


HIGH_IDT = 1 << 24  # where a 16-bit SIDT starts to lose the base's top byte
# The EFLAGS bits the module does not own, by their names in the processor manuals.
EFLAGS_BITS = {"TF": (8, 1), "IF": (9, 1), "DF": (10, 1), "IOPL": (12, 3), "NT": (14, 1), "RF": (16, 1),
               "VM": (17, 1), "AC": (18, 1), "VIF": (19, 1), "VIP": (20, 1), "ID": (21, 1)}
CR0_BITS = {"PE": (0, 1), "MP": (1, 1), "EM": (2, 1), "TS": (3, 1), "ET": (4, 1), "NE": (5, 1), "WP": (16, 1),
            "AM": (18, 1), "NW": (29, 1), "CD": (30, 1), "PG": (31, 1)}
CR4_BITS = {"VME": (0, 1), "PVI": (1, 1), "TSD": (2, 1), "DE": (3, 1), "PSE": (4, 1), "PAE": (5, 1), "MCE": (6, 1),
            "PGE": (7, 1), "PCE": (8, 1), "OSFXSR": (9, 1), "OSXMMEXCPT": (10, 1)}
# The names of what "system:" reports, as the manuals name it.
SYSTEM_NAMES = {"cs": "CS", "ds": "DS", "es": "ES", "fs": "FS", "gs": "GS", "ss": "SS", "cr0": "CR0", "cr3": "CR3",
                "cr4": "CR4", "dr0": "DR0", "dr1": "DR1", "dr2": "DR2", "dr3": "DR3", "dr7": "DR7",
                "gdtr": "GDTR (base/limit)", "idtr": "IDTR (base/limit)", "ldtr": "LDTR", "tr": "TR",
                "apic_base": "MSR IA32_APIC_BASE (0x1B)", "sysenter_cs": "MSR SYSENTER_CS (0x174)",
                "sysenter_esp": "MSR SYSENTER_ESP (0x175)", "sysenter_eip": "MSR SYSENTER_EIP (0x176)",
                "mtrr_phys_base0": "MSR MTRRphysBase0 (0x200)", "mtrr_phys_mask0": "MSR MTRRphysMask0 (0x201)",
                "mtrr_phys_base1": "MSR MTRRphysBase1 (0x202)", "mtrr_phys_mask1": "MSR MTRRphysMask1 (0x203)",
                "mtrr_fix64k_00000": "MSR MTRRfix64K_00000 (0x250)",
                "mtrr_fix16k_80000": "MSR MTRRfix16K_80000 (0x258)",
                "mtrr_fix16k_a0000": "MSR MTRRfix16K_A0000 (0x259)", "mtrr_fix4k_c0000": "MSR MTRRfix4K_C0000 (0x268)",
                "mtrr_fix4k_c8000": "MSR MTRRfix4K_C8000 (0x269)", "mtrr_fix4k_d0000": "MSR MTRRfix4K_D0000 (0x26A)",
                "mtrr_fix4k_d8000": "MSR MTRRfix4K_D8000 (0x26B)", "pat": "MSR PAT (0x277)",
                "mtrr_def_type": "MSR MTRRdefType (0x2FF)"}


def _changed_bits(names: dict[str, tuple[int, int]], before: int, after: int) -> str:
    """"CD (bit 30) set, NW (bit 29) cleared" for what differs between two register values."""
    changes = []
    for name, (bit, width) in names.items():
        was, now = (before >> bit) & ((1 << width) - 1), (after >> bit) & ((1 << width) - 1)
        if was == now:
            continue
        where = f"bit {bit}" if width == 1 else f"bits {bit + width - 1}:{bit}"
        changes.append(f"{name} ({where}) {'set' if now else 'cleared'}" if width == 1
                       else f"{name} ({where}) {was} -> {now}")
    return ", ".join(changes)


def _system_problems(report: GuestReport) -> list[str]:
    """Every piece of the processor state the module does not own, as on entry, by name."""
    before, after = report.systems.get("before"), report.systems.get("after")
    if before is None or after is None:
        return ["the platform did not report the processor state on both sides of the call"]
    problems = []
    for key, name in SYSTEM_NAMES.items():
        was, now = before.get(key), after.get(key)
        if was == now:
            continue
        bits = {"cr0": CR0_BITS, "cr4": CR4_BITS}.get(key)
        detail = ""
        if bits and was and now:
            detail = _changed_bits(bits, int(was, 16), int(now, 16))
        problems.append(f"{name} changed across the call from {was} to {now}" + (f": {detail}" if detail else "")
                        + "; the module must leave it as it found it")
    return problems


def _return_problems(report: GuestReport) -> list[str]:
    returned = report.section("return")
    problems = []
    if returned.get("status") != "0x00000000":
        problems.append(f"the entry point returned {returned.get('status')} instead of EFI_SUCCESS")
    if returned.get("esp") != "kept":
        delta = int(returned.get("esp-delta", "0"), 16)
        delta = delta - (1 << 32) if delta & 0x80000000 else delta
        if delta == 8:
            problems.append(
                "ESP differs after the entry point returned: it is 8 bytes higher, the entry point removed its two "
                "arguments itself (RET 8): the entry point was built stdcall (callee-cleans), but a PEIM entry "
                "point is cdecl, the PEI Foundation removes the arguments"
            )
        else:
            problems.append(f"ESP differs after the entry point returned by {delta:+d} bytes: not a cdecl return")
    for register in ("ebx", "esi", "edi", "ebp"):
        if returned.get(register) != "kept":
            problems.append(f"the entry point did not preserve {register.upper()}, callee-saved in cdecl")
    if returned.get("df") != "clear":
        problems.append("the entry point returned with the direction flag set")
    if returned.get("return-stepped") == "no":
        problems.append("the single-step trap never saw the entry point return: the module cleared EFLAGS.TF, and "
                        "whatever it ran after that went unchecked")
    was, now = returned.get("eflags-before"), returned.get("eflags-after")
    if was and now:
        # TF: cleared by the platform at the return, or never set again if the module cleared it.
        names = {name: bits for name, bits in EFLAGS_BITS.items() if name != "TF"}
        if changed := _changed_bits(names, int(was, 16), int(now, 16)):
            problems.append(f"EFLAGS changed across the call from {was} to {now}: {changed}; the module must leave "
                            "them as it found them")
    return problems


def _table_problems(report: GuestReport) -> list[str]:
    problems = []
    for event in report.events:
        if event.kind != "call":
            continue
        function = event.field("function") or ""
        table = function.split(".", 1)[0]
        guid = event.field("guid")
        if function == "entry.LocatePpi" and guid == "Pcd":
            problems.append(
                "the PCD PPI was located through the services table handed to the entry point; "
                "it must be found through the table at IDT base - 4"
            )
        elif function == "idt.LocatePpi" and guid == "ReadOnlyVariable2":
            problems.append(
                "the variable PPI was located through the table at IDT base - 4 rather than "
                "the one handed to the entry point"
            )
        elif function == "idt.GetBootMode":
            problems.append("GetBootMode was called through the table at IDT base - 4, not the entry point's")
        services = event.field("services")
        if table in ("entry", "idt") and services is not None and services != table:
            problems.append(f"{function} was called with another services pointer ({services}) than its own table's")
        if function == "pcd.Get32" and event.field("token") != "2":
            problems.append(f"Get32 was called for token number {event.field('token')}, not 2")
        if table == "decoy-null":
            problems.append(f"{function} was called: the module followed the null services pointer at IDT base - 4 "
                            "(to the decoy at address 0) instead of taking it for no services table")
        elif table in DECOYS:
            problems.append(f"{function} was called: the services pointer was read from {DECOYS[table]}, a decoy; "
                            "the PEI Foundation keeps it at IDT base - 4")
        elif function == "decoy-variable.GetVariable":
            problems.append("GetVariable was called through the pointer a failed LocatePpi left behind: a lookup "
                            "that fails yields no PPI, whatever it left in the pointer")
        elif function == "stale-pcd.Get32":
            problems.append("Get32 was called on the PCD PPI located on an earlier entry, which has moved since: "
                            "the PCD PPI was kept across entries instead of located afresh")
    return problems


# The decoys around IDT base - 4, by the table name their calls carry.
DECOYS = {
    "decoy-below-slot": "IDT base - 8",
    "decoy-at-base": "IDT base + 0 (the first gate)",
    "decoy-top-byte-lost": "IDT base - 4 with the base's top byte lost, as a 16-bit SIDT loses it",
}


def _swap_halves(value: int) -> int:
    return ((value & 0xFFFFFFFF) << 32) | (value >> 32)


def _swapped_halves(wanted: list[Event], got: list[Event]) -> list[str]:
    """Names a first MSR difference that is EDX and EAX exchanged, by WRMSR
    or by the RDMSR the written value came from."""
    bits = SYSCFG_MTRR_FIX_DRAM_EN | SYSCFG_MTRR_FIX_DRAM_MOD_EN
    last_read: dict[int, int] = {}
    for expected_event, actual_event in zip(wanted, got):
        msr = int(actual_event.field("msr") or "0", 16)
        value = int(actual_event.field("value") or "0", 16)
        expected = int(expected_event.field("value") or "0", 16)
        if expected_event == actual_event:
            if actual_event.kind == "rdmsr":
                last_read[msr] = value
            continue
        if (actual_event.kind != "wrmsr" or expected_event.kind != "wrmsr"
                or expected_event.field("msr") != actual_event.field("msr")):
            return []
        read = last_read.get(msr)
        if msr == MSR_SYSCFG and read is not None and value == _swap_halves(read) | bits and value != expected:
            return [
                f"RDMSR of {_msr_name(msr)} read with its EDX:EAX halves swapped: WRMSR wrote {_hex(value, 16)}, "
                f"the {_hex(read, 16)} that RDMSR returned with EDX taken as the low half and EAX as the high one, "
                "then bits 18 and 19 set"
            ]
        if value == _swap_halves(expected) and value != expected:
            return [
                f"WRMSR {_msr_name(msr)} wrote {_hex(value, 16)} = the expected {_hex(expected, 16)} with its "
                "EDX:EAX halves swapped"
            ]
        return []
    return []


def _road_problems(scenario: Scenario, expectation: Expectation, report: GuestReport) -> list[str]:
    accesses = [event for event in report.events if event.kind in ("rdmsr", "wrmsr")]
    address = _hex(scenario.address, 8)
    problems = [
        f"{_describe_msr_event(event)} was executed outside the image, at {event.field('at')}"
        for event in accesses
        if not (event.field("at") or "").startswith("+")
    ]
    touched = ", ".join(sorted({_msr_name(int(event.field("msr") or "0", 16)) for event in accesses}))
    if not expectation.legacy and accesses:
        if expectation.stored_byte is not None:
            problems.append(
                f"address {address} lies above {_hex(LEGACY_STORE_LIMIT, 5)} and must be stored directly, "
                f"but the module accessed {touched}: it took the legacy path (threshold wrong?)"
            )
        else:
            problems.append(f"{expectation.road}: no MSR may be touched, yet the module accessed {touched}")
    elif expectation.legacy and not accesses:
        problems.append(
            f"address {address} lies at or below {_hex(LEGACY_STORE_LIMIT, 5)} and must be stored with the "
            "legacy region routed to DRAM, but no MSR was accessed: it took the direct path (threshold wrong?)"
        )
    elif expectation.legacy:
        wanted = [event for event in expectation.events if event.kind in ("rdmsr", "wrmsr")]
        got = [_without_code_address(event) for event in accesses]
        found = _first_difference("MSR access", wanted, got, _describe_msr_event)
        problems.extend(_routed_over_dropping_slot(scenario, wanted, got) if found else [])
        problems.extend(found)
        if found:
            problems.extend(_swapped_halves(wanted, got))
    return problems


def _routed_over_dropping_slot(scenario: Scenario, wanted: list[Event], got: list[Event]) -> list[str]:
    """Names a routing the module made although a save slot did not keep its register's value."""
    failing = dropping_slot(scenario)
    if failing is None:
        return []

    def routed(events: list[Event]) -> list[int]:
        return [int(e.field("msr") or "0", 16) for e in events
                if e.kind == "wrmsr" and int(e.field("value") or "0", 16) == ROUTED_VALUE]

    extra = [msr for msr in routed(got) if msr not in routed(wanted)]
    if not extra:
        return []
    return [f"run in place from read-only memory, the module routed {', '.join(_msr_name(m) for m in extra)} although "
            f"the save slot of {_msr_name(ROUTING_ORDER[failing])} did not keep its value: it must read its save "
            "slots back before routing, and route nothing when one drops the value"]


def _store_problems(scenario: Scenario, expectation: Expectation, report: GuestReport) -> list[str]:
    stores = [event for event in report.events if event.kind == "store"]
    address = _hex(scenario.address, 8)
    if expectation.stored_byte is None:
        return [
            f"{expectation.road}: nothing may be stored, yet the module wrote {event.field('byte')} to {address}"
            for event in stores
        ]
    if not stores:
        return [f"nothing was stored at {address}; expected byte {_hex(expectation.stored_byte, 2)}"]
    problems = []
    if len(stores) > 1:
        problems.append(f"the byte at {address} was written {len(stores)} times, expected once")
    stored = stores[0]
    # The platform decodes MOV and STOS; another instruction ("?") is judged
    # by the memory comparison alone.
    width = stored.field("width") or "?"
    if width.isdigit() and int(width) > 1:
        problems.append(
            f"the wake-up type byte was written by a {int(width) * 8}-bit store (the instruction at image offset "
            f"{stored.field('by')}, {width} bytes from {address}): the byte store is widened; it must write "
            "exactly one byte"
        )
    wanted_byte = _hex(expectation.stored_byte, 2)
    if stored.field("byte") != wanted_byte:
        problems.append(
            f"stored {stored.field('byte')} for PCD value {_hex(scenario.pcd, 8)}, expected {wanted_byte} "
            "(a value of 9 or more, read as signed, becomes 1; any other keeps its low byte)"
        )
    for (msr, _, key), earlier in zip(FIXED_MTRRS, scenario.fixed_mtrrs):
        held = stored.field(key)
        if expectation.legacy and held != _hex(ROUTED_VALUE, 16):
            problems.append(
                f"at the store {_msr_name(msr)} held {held}, expected the routed value {_hex(ROUTED_VALUE, 16)}"
            )
        elif not expectation.legacy and held != _hex(earlier, 16):
            problems.append(f"at the direct store {_msr_name(msr)} held {held}, "
                            f"expected its earlier {_hex(earlier, 16)}")
    if stored.field("syscfg") != _hex(scenario.syscfg, 16):
        problems.append(
            f"at the store SYSCFG was {stored.field('syscfg')}, expected {_hex(scenario.syscfg, 16)} as found "
            "(each routing call writes it back)"
        )
    return problems


def _after_problems(scenario: Scenario, expectation: Expectation, report: GuestReport) -> list[str]:
    before = report.states.get("before", {})
    after = report.states.get("after", {})
    problems = []
    if before.get("window") != window_before(scenario).hex().upper():
        problems.append(f"the platform did not prepare the bytes around the address as planned: {before.get('window')}")
    for (msr, _, key), earlier in zip(FIXED_MTRRS, scenario.fixed_mtrrs):
        if after.get(key) != _hex(earlier, 16):
            problems.append(
                f"after the resume {_msr_name(msr)} holds {after.get(key)}, expected its earlier value "
                f"{_hex(earlier, 16)} (not restored)"
            )
    if after.get("syscfg") != _hex(scenario.syscfg, 16):
        problems.append(f"SYSCFG is {after.get('syscfg')} after the resume, expected {_hex(scenario.syscfg, 16)} "
                        "as it was")
    window_after = bytes.fromhex(after.get("window", ""))
    window_earlier = window_before(scenario)
    if len(window_after) != len(window_earlier):
        return problems + ["the report lacks the bytes around the address after the resume"]
    for offset, (was, now) in enumerate(zip(window_earlier, window_after)):
        distance = offset - WINDOW_REACH
        if distance == 0:
            wanted = UNWRITTEN_BYTE if expectation.stored_byte is None else expectation.stored_byte
            if now != wanted:
                problems.append(f"the byte at {_hex(scenario.address, 8)} reads {_hex(now, 2)} after the resume, "
                                f"expected {_hex(wanted, 2)}")
        elif now != was:
            problems.append(
                f"the byte at {_hex(scenario.address + distance, 8)} (address {distance:+d}) changed from "
                f"{_hex(was, 2)} to {_hex(now, 2)}: only the one byte may be written"
            )
    return problems


def _memory_problems(scenario: Scenario, report: GuestReport) -> list[str]:
    memory = report.section("memory")
    if not memory:
        return ["the platform's comparison of guest memory before and after the call did not report"]
    problems = []
    for stray in report.strays:
        address = int(stray.get("address", "0"), 16)
        distance = address - scenario.address
        relative = f" (address {'+' if distance >= 0 else '-'}0x{abs(distance):X})" if abs(distance) <= 0x100000 else ""
        where = stray.get("where", "?").replace("_", " ")
        problems.append(
            f"a stray store: the byte at {_hex(address, 8)}{relative}, in {where}, changed from {stray.get('old')} "
            f"to {stray.get('new')}: only the one byte at {_hex(scenario.address, 8)} may be written"
        )
    changed = int(memory.get("changed", "0"))
    if changed > len(report.strays):
        problems.append(f"{changed} bytes of guest memory changed in all, {changed - len(report.strays)} more "
                        "than listed")
    if memory.get("snapshot") != "intact":
        problems.append("a stray store into the platform's own memory snapshot: its checksum changed during the call")
    return problems


def _without_code_address(event: Event) -> Event:
    """The event as the expectation states it: without where in the code it happened."""
    return Event(event.kind, tuple((key, value) for key, value in event.fields if key not in ("at", "by", "width")))


def _first_difference(what: str, wanted: list[Event], got: list[Event],
                      describe: Callable[[Event], str] = str) -> list[str]:
    for index, (expected_event, actual_event) in enumerate(zip(wanted, got)):
        if expected_event != actual_event:
            return [f"{what} {index + 1}: expected {describe(expected_event)}, got {describe(actual_event)}"]
    if len(got) < len(wanted):
        more = len(wanted) - len(got) - 1
        return [f"{what} {len(got) + 1} missing: expected {describe(wanted[len(got)])} (and {more} more)"]
    if len(got) > len(wanted):
        return [f"{what} {len(wanted) + 1} unexpected: {describe(got[len(wanted)])}"]
    return []


def _sequence_problems(expectation: Expectation, report: GuestReport) -> list[str]:
    got = [_without_code_address(event) for event in report.events]
    return _first_difference("in order, event", list(expectation.events), got)
