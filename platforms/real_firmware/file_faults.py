# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Faults made in the module's FFS file itself, whatever its image section: what
the faulty-image checks put into the firmware, and what the integrator's loop puts
in as an older build that a PEI Foundation never dispatches."""

from __future__ import annotations

from firmware.formats import fv_sections
from firmware.formats.depex import PUSH
from firmware.formats.errors import FormatError
from firmware.formats.ffs_file import build_file_header
from firmware.formats.fv_sections import EFI_SECTION_PEI_DEPEX
from firmware.formats.fv_volume import read_ffs_file
from firmware.formats.guid import GUID_SIZE, guid_bytes
from platforms.real_firmware.firmware_image import ImageError

# A PPI no PEIM of the test firmware installs: the depex fault pushes it instead of the first PPI.
UNINSTALLED_PPI_GUID = "D4A1E9C6-0F3B-4E55-9A7C-3B21F0C8E6A2"


def broken_depex(ffs: bytes) -> bytes:
    """The file with the first PPI its depex pushes replaced by one nobody installs; checksums again."""
    try:
        entry = read_ffs_file(ffs)
        depex = next(section for section in fv_sections.walk_sections(entry.data, "the FFS file")
                     if section.type == EFI_SECTION_PEI_DEPEX)
    except (FormatError, StopIteration):
        raise ImageError("no readable PEI_DEPEX section in the FFS file") from None
    if depex.body[:1] != bytes([PUSH]):
        raise ImageError("the depex does not start with a PUSH")
    pushed = depex.offset + depex.header_size + 1
    data = entry.data[:pushed] + guid_bytes(UNINSTALLED_PPI_GUID) + entry.data[pushed + GUID_SIZE:]
    return build_file_header(entry.name, entry.type, entry.attributes, data, entry.state) + data
