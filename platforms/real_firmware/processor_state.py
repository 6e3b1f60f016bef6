# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The processor's state as QEMU's HMP `info registers` prints it, read into
named items, and the two comparisons the real-firmware runs make of it: at the
module's own boundary on the resume (its entry point against its return to the
PEI Foundation) and at the end of the resume (a run with the module against the
control run without it). Only the state the module does not own is compared:
EFLAGS by its system bits, CR0 by its bits, the segment registers with their
descriptor caches, GDTR, IDTR, LDTR and TR, CR3, CR4, EFER, the debug
registers, the x87 control word and MXCSR; at the boundary also the registers
the IA-32 calling convention gives back to the caller (EBX, ESI, EDI, EBP, ESP
above the return address) and EAX, the returned EFI_STATUS."""

from __future__ import annotations

import dataclasses
import re

# "EAX=00000000 EBX=...", "CR0=40000033 ...", "EFER=0000000000000000", "FCW=037f ... MXCSR=00001f80".
VALUE = re.compile(r"\b([A-Z][A-Z0-9]*)\s?=([0-9a-f]+)\b")
# "CS =0010 00000000 ffffffff 00cf9b00 DPL=0 CS32 [-RA]": selector, base, limit, flags.
SEGMENT = re.compile(r"^(ES|CS|SS|DS|FS|GS|LDT|TR)\s*=([0-9a-f]{4}) ([0-9a-f]{8,16}) ([0-9a-f]{8}) ([0-9a-f]{8})",
                     re.M)
# "GDT=     0081fe00 0000003f": base, limit.
TABLE = re.compile(r"^(GDT|IDT)=\s+([0-9a-f]{8,16}) ([0-9a-f]{8})", re.M)

# EFLAGS' system bits and fields (the arithmetic flags are the code's own).
EFLAGS_SYSTEM = (("TF", 8, 1), ("IF", 9, 1), ("DF", 10, 1), ("IOPL", 12, 3), ("NT", 14, 1), ("RF", 16, 1),
                 ("VM", 17, 1), ("AC", 18, 1), ("VIF", 19, 1), ("VIP", 20, 1), ("ID", 21, 1))
EFLAGS_MEANING = {("IF", 1): "interrupts enabled", ("IF", 0): "interrupts disabled", ("DF", 1): "string ops downward",
                  ("TF", 1): "single-step trap", ("AC", 1): "alignment check"}
CR0_BITS = (("PE", 0), ("MP", 1), ("EM", 2), ("TS", 3), ("ET", 4), ("NE", 5), ("WP", 16), ("AM", 18), ("NW", 29),
            ("CD", 30), ("PG", 31))
CR0_MEANING = {("CD", 1): "caching disabled", ("NW", 1): "not write-through"}
# Registers compared whole, in the order they are reported.
WHOLE = ("CR3", "CR4", "EFER", "DR0", "DR1", "DR2", "DR3", "DR6", "DR7", "FCW", "MXCSR", "CPL", "A20", "SMM")
SEGMENT_NAMES = ("CS", "SS", "DS", "ES", "FS", "GS", "LDT", "TR")
# What the caller gets back as it left it (the IA-32 C calling convention).
CALLEE_SAVED = ("EBX", "ESI", "EDI", "EBP")
RETURN_ADDRESS_SIZE = 4


class StateError(ValueError):
    """The monitor's answer is not a register dump."""


@dataclasses.dataclass(frozen=True)
class ProcessorState:
    values: dict[str, int]  # register name -> value: EAX ... EIP, EFL, CR0 ... MXCSR
    segments: dict[str, tuple[int, int, int, int]]  # ES ... TR -> (selector, base, limit, flags)
    tables: dict[str, tuple[int, int]]  # GDT, IDT -> (base, limit)

    def value(self, name: str) -> int:
        if name not in self.values:
            raise StateError(f"the register dump has no {name}")
        return self.values[name]

    def items(self) -> list[tuple[str, tuple[int, ...], str]]:
        """(name, value, how it is shown) of every piece of state the module does not own, in report order."""
        flags = self.value("EFL")
        cr0 = self.value("CR0")
        items: list[tuple[str, tuple[int, ...], str]] = [
            (f"EFLAGS.{name}", ((flags >> bit) & mask,), f"{(flags >> bit) & mask}")
            for name, bit, mask in EFLAGS_SYSTEM]
        items += [(f"CR0.{name}", ((cr0 >> bit) & 1,), f"{(cr0 >> bit) & 1}") for name, bit in CR0_BITS]
        items += [(name, (self.value(name),), f"0x{self.value(name):X}") for name in WHOLE if name in self.values]
        for name in SEGMENT_NAMES:
            selector, base, limit, flags_ = self.segments[name]
            items.append((name, self.segments[name],
                          f"selector 0x{selector:04X} base 0x{base:X} limit 0x{limit:X} flags 0x{flags_:08X}"))
        for name in ("GDT", "IDT"):
            base, limit = self.tables[name]
            items.append((f"{name}R", self.tables[name], f"base 0x{base:X} limit 0x{limit:X}"))
        return items


def parse_state(text: str) -> ProcessorState:
    """The state in one `info registers` answer (32-bit or long-mode form)."""
    text = text.replace("\r", "")
    segments = {match.group(1): (int(match.group(2), 16), int(match.group(3), 16), int(match.group(4), 16),
                                 int(match.group(5), 16)) for match in SEGMENT.finditer(text)}
    tables = {match.group(1): (int(match.group(2), 16), int(match.group(3), 16)) for match in TABLE.finditer(text)}
    values: dict[str, int] = {}
    for line in text.split("\n"):
        if SEGMENT.match(line) or TABLE.match(line) or line.startswith(("FPR", "XMM", "YMM", "ZMM")):
            continue
        for name, value in VALUE.findall(line):
            values.setdefault(name, int(value, 16))
    # Long mode names the registers RAX ... RIP, RFL: the same items under their 32-bit names.
    for long_name, name in (("RAX", "EAX"), ("RBX", "EBX"), ("RSI", "ESI"), ("RDI", "EDI"), ("RBP", "EBP"),
                            ("RSP", "ESP"), ("RIP", "EIP"), ("RFL", "EFL")):
        if long_name in values and name not in values:
            values[name] = values[long_name]
    missing = [name for name in ("EFL", "CR0", "EIP") if name not in values]
    missing += [name for name in SEGMENT_NAMES if name not in segments]
    missing += [name for name in ("GDT", "IDT") if name not in tables]
    if missing:
        raise StateError(f"the register dump has no {', '.join(missing)}: {text.strip()[:120]!r}")
    return ProcessorState(values, segments, tables)


def _meaning(name: str, value: tuple[int, ...]) -> str:
    key = (name.split(".", 1)[-1], value[0])
    meaning = EFLAGS_MEANING.get(key) if name.startswith("EFLAGS.") else CR0_MEANING.get(key)
    return f" ({meaning})" if meaning else ""


def differences(state: ProcessorState, reference: ProcessorState) -> list[tuple[str, str, str]]:
    """(name, as state shows it, as the reference shows it) of every item that differs, in report order."""
    theirs = {name: (value, shown) for name, value, shown in reference.items()}
    found = []
    for name, value, shown in state.items():
        if name in theirs and theirs[name][0] != value:
            found.append((name, shown + _meaning(name, value), theirs[name][1] + _meaning(name, theirs[name][0])))
    return found


def boundary_problems(entry: ProcessorState, returned: ProcessorState) -> list[str]:
    """What the module left changed when it returned to the PEI Foundation, each named."""
    problems = []
    for name in CALLEE_SAVED:
        if returned.value(name) != entry.value(name):
            problems.append(f"the module returned with {name} 0x{returned.value(name):08X}, 0x{entry.value(name):08X} "
                            "at its entry point: a register the caller keeps was not restored")
    expected_esp = entry.value("ESP") + RETURN_ADDRESS_SIZE
    if returned.value("ESP") != expected_esp:
        problems.append(f"the module returned with ESP 0x{returned.value('ESP'):08X}, expected 0x{expected_esp:08X} "
                        f"(0x{entry.value('ESP'):08X} at its entry point, its return address popped): the caller's "
                        "stack is not as it left it")
    if returned.value("EAX") != 0:
        problems.append(f"the module's entry point returned 0x{returned.value('EAX'):08X} in EAX, not EFI_SUCCESS")
    problems += [f"the module returned with {name} {shown}, {was} at its entry point"
                 for name, shown, was in differences(returned, entry)]
    return problems


def end_problems(end: ProcessorState, control_end: ProcessorState) -> list[str]:
    """How the state at the end of this resume differs from the end of the control run's, each named."""
    return [f"at the end of the resume {name} is {shown}, {was} at the end of the control run's resume (the "
            "firmware without the module)" for name, shown, was in differences(end, control_end)]
