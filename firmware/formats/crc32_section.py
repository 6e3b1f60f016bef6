# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The CRC32 GUID-defined section: its data unencoded after DataOffset, and the data's
CRC32 (IEEE 802.3, as the firmware's CalculateCrc32) in the 4 bytes that follow the
GUID-defined section's fields."""

import dataclasses
import uuid
import zlib

from firmware.formats.errors import FormatError
from firmware.formats.fv_sections import EFI_GUID_DEFINED_SECTION, Section, rebuild_guid_defined
from firmware.formats.layout import Header, declare, u32

CRC32_SECTION_GUID = uuid.UUID("FC1BCDB0-7D31-49AA-936A-A4600D9DD083").bytes_le


@declare(size=4)
@dataclasses.dataclass(frozen=True)
class EFI_CRC32_GUIDED_SECTION(Header):
    """What follows the GUID-defined section's fields in a CRC32 section."""

    CRC32: int = u32()


def checked_data(section: Section, where: str) -> bytes:
    """The section's data, once its CRC32 holds."""
    data_offset = section.guid_defined().DataOffset
    field = section.header_size + EFI_GUID_DEFINED_SECTION.SIZE
    if data_offset < field + EFI_CRC32_GUIDED_SECTION.SIZE:
        raise FormatError(f"the CRC32 section at {section.offset:#x} of {where} has no room for its CRC32 "
                          f"before DataOffset {data_offset:#x}")
    stored = EFI_CRC32_GUIDED_SECTION.read(section.raw, field).CRC32
    data = section.raw[data_offset:]
    if zlib.crc32(data) != stored:
        raise FormatError(f"the CRC32 section at {section.offset:#x} of {where} has CRC32 {stored:#010x}, "
                          f"its data gives {zlib.crc32(data):#010x}")
    return data


def rebuild(section: Section, data: bytes) -> bytes:
    """The section around new data with the data's CRC32."""
    field = section.header_size + EFI_GUID_DEFINED_SECTION.SIZE
    rest = section.raw[field + EFI_CRC32_GUIDED_SECTION.SIZE : section.guid_defined().DataOffset]
    return rebuild_guid_defined(section, data, EFI_CRC32_GUIDED_SECTION(CRC32=zlib.crc32(data)).pack() + rest)
