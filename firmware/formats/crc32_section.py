# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The CRC32 GUID-defined section: its data unencoded after DataOffset, and the data's
CRC32 (IEEE 802.3, as the firmware's CalculateCrc32) in the 4 bytes that follow the
GUID-defined section's fields."""

import struct
import uuid
import zlib

from firmware.formats.fv_sections import GUID_DEFINED_FIELDS, Section, rebuild_guid_defined
from firmware.formats.errors import ImageError

CRC32_SECTION_GUID = uuid.UUID("FC1BCDB0-7D31-49AA-936A-A4600D9DD083").bytes_le
CRC32_FIELD = struct.Struct("<I")


def checked_data(section: Section, where: str) -> bytes:
    """The section's data, once its CRC32 holds."""
    _, data_offset, _ = section.guid_defined()
    field = section.header_size + GUID_DEFINED_FIELDS.size
    if data_offset < field + CRC32_FIELD.size:
        raise ImageError(f"the CRC32 section at {section.offset:#x} of {where} has no room for its CRC32 "
                         f"before DataOffset {data_offset:#x}")
    (stored,) = CRC32_FIELD.unpack_from(section.raw, field)
    data = section.raw[data_offset:]
    if zlib.crc32(data) != stored:
        raise ImageError(f"the CRC32 section at {section.offset:#x} of {where} has CRC32 {stored:#010x}, "
                         f"its data gives {zlib.crc32(data):#010x}")
    return data


def rebuild(section: Section, data: bytes) -> bytes:
    """The section around new data with the data's CRC32."""
    _, data_offset, _ = section.guid_defined()
    field = section.header_size + GUID_DEFINED_FIELDS.size
    rest = section.raw[field + CRC32_FIELD.size : data_offset]
    return rebuild_guid_defined(section, data, CRC32_FIELD.pack(zlib.crc32(data)) + rest)
