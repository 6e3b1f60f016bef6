# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The PEIM's dependency expression: what the PEI Foundation must have before it dispatches us."""

from firmware.formats.depex import AND, END, PUSH
from firmware.formats.guid import guid_bytes

# The PPIs the module needs installed before it can run.
EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
PCD_PPI_GUID = "06E81C58-4AD7-44BC-8390-F10265F72480"
EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID = "F894643D-C449-42D1-8EA8-85BDD8C65BDE"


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
