# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Dependency expressions (the body of a PEI_DEPEX section): postfix opcodes, each
PUSH followed by the 16 bytes of the GUID it pushes, ended by END."""

from firmware.formats.guid import GUID_SIZE

# The opcodes; BEFORE, AFTER and SOR are DXE's and have no meaning in PEI.
BEFORE = 0x00
AFTER = 0x01
PUSH = 0x02
AND = 0x03
OR = 0x04
NOT = 0x05
TRUE = 0x06
FALSE = 0x07
END = 0x08
SOR = 0x09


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
