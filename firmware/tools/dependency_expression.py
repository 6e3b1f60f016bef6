# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The PEIM's dependency expression: what the PEI Foundation must have before it dispatches us."""

from guid import (
    EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID,
    EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
    PCD_PPI_GUID,
    guid_bytes,
)

# PEI dependency expression opcodes.
PUSH = 0x02
AND = 0x03
END = 0x08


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
