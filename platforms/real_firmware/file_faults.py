# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Faults made in the module's FFS file itself, whatever its image section: what
the faulty-image checks put into the firmware, and what the integrator's loop puts
in as an older build that a PEI Foundation never dispatches."""

from __future__ import annotations

from firmware.formats.depex import PUSH
from firmware.formats.fv_sections import SECTION_HEADER_SIZE
from firmware.formats.guid import guid_bytes
from tests.image.faults import refresh_checksums
from tests.image.ffs_parser import FfsFormatError, parse_ffs
from tests.image.module_facts import EFI_SECTION_PEI_DEPEX
from platforms.real_firmware.firmware_image import ImageError

# A PPI no PEIM of the test firmware installs: the depex fault pushes it instead of the first PPI.
UNINSTALLED_PPI_GUID = "D4A1E9C6-0F3B-4E55-9A7C-3B21F0C8E6A2"


def broken_depex(ffs: bytes) -> bytes:
    """The file with the first PPI its depex pushes replaced by one nobody installs; checksums again."""
    try:
        depex = next(section for section in parse_ffs(ffs).sections if section.type == EFI_SECTION_PEI_DEPEX)
    except (FfsFormatError, StopIteration):
        raise ImageError("no readable PEI_DEPEX section in the FFS file") from None
    if depex.body[:1] != bytes([PUSH]):
        raise ImageError("the depex does not start with a PUSH")
    body = depex.offset + SECTION_HEADER_SIZE
    return refresh_checksums(ffs[:body + 1] + guid_bytes(UNINSTALLED_PPI_GUID) + ffs[body + 17:])
