# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The PEIM's dependency expression: what the PEI Foundation must have before it dispatches us."""

from firmware.formats.guid import (
    EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID,
    EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
    PCD_PPI_GUID,
    guid_bytes,
)

# PEI dependency expression opcodes.
PUSH = 0x02
AND = 0x03
OR = 0x04
NOT = 0x05
TRUE = 0x06
FALSE = 0x07
END = 0x08
GUID_SIZE = 16


def _push(guid: str) -> bytes:
    return bytes([PUSH]) + guid_bytes(guid)


def peim_dependency_expression() -> bytes:
    """Variable PPI AND PCD PPI AND permanent memory, in postfix order.

    The byte the module writes sits in DRAM, usable on an S3 resume only once
    memory has been restored, hence the permanent-memory PPI.
    """
    return (
        _push(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID)
        + _push(PCD_PPI_GUID)
        + bytes([AND])
        + _push(EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID)
        + bytes([AND, END])
    )


def pei_expression_problem(expression: bytes) -> str | None:
    """What keeps a PEI Foundation from evaluating a dependency expression, if anything:
    an opcode PEI does not have (BEFORE, AFTER and SOR are DXE's), a PUSH without its
    GUID, an operator without its operands, or no single value at an END that ends it."""
    depth = 0
    offset = 0
    while offset < len(expression):
        opcode = expression[offset]
        if opcode == PUSH:
            if offset + 1 + GUID_SIZE > len(expression):
                return f"the PUSH at {offset:#x} runs past the expression's end"
            depth += 1
            offset += 1 + GUID_SIZE
            continue
        if opcode in (TRUE, FALSE):
            depth += 1
        elif opcode in (AND, OR):
            if depth < 2:
                return f"the {'AND' if opcode == AND else 'OR'} at {offset:#x} has fewer than two operands"
            depth -= 1
        elif opcode == NOT:
            if depth < 1:
                return f"the NOT at {offset:#x} has no operand"
        elif opcode == END:
            if offset != len(expression) - 1:
                return f"the END at {offset:#x} is not the last byte"
            return None if depth == 1 else f"{depth} values, not one, are left at the END"
        else:
            return f"opcode {opcode:#04x} at {offset:#x} is not a PEI dependency expression opcode"
        offset += 1
    return "the expression has no END"
