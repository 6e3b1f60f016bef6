# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Where an IA-32 PEI module finds the PEI services table: the pointer in the
four bytes below the IDT base. While the module runs on the resume, reads of
the places a wrong reading of that rule would take it from are watched: the
slot below it, the IDT base itself, and, where the IDT lies above 16 MiB (it
does on every firmware here on the resume), the slot below the
IDT base with its top byte dropped, what SIDT with a 16-bit operand size
stores. Firmware code reads some of these on its own (an exception reads the
IDT's first gate): only a read made by an instruction of the module's own
image counts."""

from __future__ import annotations

from collections.abc import Callable

from platforms.real_firmware.processor_state import parse_state

POINTER_SIZE = 4
ADDRESS_MASK = 0xFFFFFFFF
SIDT_16_BIT_BASE = 0xFFFFFF  # the base bytes a 16-bit operand size keeps


def wrong_slots(idt_base: int) -> dict[int, str]:
    """Address -> what it is, for each wrong place of the services pointer around an IDT at idt_base."""
    slots = {(idt_base - 2 * POINTER_SIZE) & ADDRESS_MASK: f"{2 * POINTER_SIZE} bytes below the IDT base (a slot "
                                                           "too low)",
             idt_base: "the IDT base itself (its first gate)"}
    kept = idt_base & SIDT_16_BIT_BASE
    if kept != idt_base:
        slots[(kept - POINTER_SIZE) & ADDRESS_MASK] = (f"{POINTER_SIZE} bytes below 0x{kept:X}, the IDT base with "
                                                       "its top byte dropped (what SIDT with a 16-bit operand size "
                                                       "stores)")
    return slots


def watched(entry_state: str) -> list[int]:
    """The addresses to watch for reads, from the state at the module's entry point."""
    return list(wrong_slots(parse_state(entry_state).tables["IDT"][0]))


def read_problems(reads: list[tuple[int, int]], entry_state: str,
                  in_module: Callable[[int], str | None]) -> list[str]:
    """A problem for each read of a wrong slot by the module; in_module names an instruction pointer inside the
    module's image (None outside it)."""
    idt_base = parse_state(entry_state).tables["IDT"][0]
    slots = wrong_slots(idt_base)
    problems = []
    for address, after in reads:
        where = in_module(after)
        if where is None or address not in slots:
            continue
        problem = (f"the module read the services pointer at 0x{address:X}, {slots[address]}, at {where}: it lies "
                   f"at IDT base - {POINTER_SIZE}, 0x{idt_base - POINTER_SIZE:X}")
        if problem not in problems:
            problems.append(problem)
    return problems
