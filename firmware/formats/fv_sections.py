# SPDX-License-Identifier: BSD-2-Clause-Patent
"""FFS section streams: EFI_COMMON_SECTION_HEADER(2), GUID-defined sections, and
streams laid out again after one section changed."""

import dataclasses
import struct
from collections.abc import Iterator

from firmware.formats import ffs_file
from firmware.formats.fv_volume import align_up
from firmware.formats.errors import ImageError

# The body of the section needs the GUID's decoder before it can be read.
EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01
# SectionDefinitionGuid, DataOffset, Attributes after the common header.
GUID_DEFINED_FIELDS = struct.Struct("<16sHH")


@dataclasses.dataclass
class Section:
    offset: int  # in its stream
    raw: bytes

    @property
    def type(self) -> int:
        return self.raw[3]

    @property
    def header_size(self) -> int:
        """The common header: 4 bytes, or 8 with the extended 32-bit size."""
        if int.from_bytes(self.raw[:3], "little") == ffs_file.EXTENDED_SIZE_MARK:
            return ffs_file.EXTENDED_SECTION_HEADER_SIZE
        return ffs_file.SECTION_HEADER_SIZE

    @property
    def extended(self) -> bool:
        return self.header_size == ffs_file.EXTENDED_SECTION_HEADER_SIZE

    @property
    def body(self) -> bytes:
        return self.raw[self.header_size :]

    def guid_defined(self) -> tuple[bytes, int, int]:
        """(SectionDefinitionGuid, DataOffset, Attributes) of a GUID-defined section."""
        guid, data_offset, attributes = GUID_DEFINED_FIELDS.unpack_from(self.raw, self.header_size)
        return guid, data_offset, attributes


def iterate_sections(stream: bytes, where: str) -> Iterator[Section]:
    """The sections of a stream, each 4-byte aligned from the stream's start; ImageError
    where one is malformed."""
    offset = 0
    while True:
        offset = align_up(offset, ffs_file.SECTION_ALIGNMENT)
        if offset >= len(stream):
            return
        if offset + ffs_file.SECTION_HEADER_SIZE > len(stream):
            raise ImageError(f"the section header at {offset:#x} of {where} runs past its end")
        size = int.from_bytes(stream[offset : offset + 3], "little")
        header_size = ffs_file.SECTION_HEADER_SIZE
        if size == ffs_file.EXTENDED_SIZE_MARK:
            header_size = ffs_file.EXTENDED_SECTION_HEADER_SIZE
            if offset + header_size > len(stream):
                raise ImageError(f"the section header at {offset:#x} of {where} runs past its end")
            (size,) = struct.unpack_from("<I", stream, offset + 4)
        if size < header_size or offset + size > len(stream):
            raise ImageError(f"the section at {offset:#x} of {where} has size {size:#x}, past its end")
        section = Section(offset, bytes(stream[offset : offset + size]))
        if section.type == ffs_file.EFI_SECTION_GUID_DEFINED:
            fixed = header_size + GUID_DEFINED_FIELDS.size
            if size < fixed or not fixed <= section.guid_defined()[1] <= size:
                raise ImageError(f"the GUID-defined section at {offset:#x} of {where} has a bad DataOffset")
        yield section
        offset += size


def walk_sections(stream: bytes, where: str) -> list[Section]:
    """The sections of a stream, all of them well-formed."""
    return list(iterate_sections(stream, where))


def rebuild_like(section: Section, body: bytes) -> bytes:
    """A section of the same type and header form with a new body."""
    return ffs_file.section(section.type, body, extended=section.extended)


def rebuild_guid_defined(section: Section, data: bytes, between: bytes | None = None) -> bytes:
    """The GUID-defined section with new data after its DataOffset: GUID, Attributes and
    the bytes between the fields and DataOffset as found (or between, when given), and
    its header form unless the size now needs the extended one."""
    guid, data_offset, attributes = section.guid_defined()
    if between is None:
        between = section.raw[section.header_size + GUID_DEFINED_FIELDS.size : data_offset]
    tail_size = GUID_DEFINED_FIELDS.size + len(between) + len(data)
    extended = section.extended or ffs_file.SECTION_HEADER_SIZE + tail_size >= ffs_file.EXTENDED_SIZE_MARK
    header_size = ffs_file.EXTENDED_SECTION_HEADER_SIZE if extended else ffs_file.SECTION_HEADER_SIZE
    fields = GUID_DEFINED_FIELDS.pack(guid, header_size + GUID_DEFINED_FIELDS.size + len(between), attributes)
    return ffs_file.section(ffs_file.EFI_SECTION_GUID_DEFINED, fields + between + data, extended)


def replace_section(stream: bytes, sections: list[Section], index: int, new_raw: bytes) -> bytes:
    """The stream with section index replaced; the sections after it follow, 4-byte aligned."""
    out = bytearray(stream[: sections[index].offset]) + new_raw
    for section in sections[index + 1 :]:
        out += bytes(-len(out) % ffs_file.SECTION_ALIGNMENT) + section.raw
    return bytes(out)
