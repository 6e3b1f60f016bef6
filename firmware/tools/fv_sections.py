# SPDX-License-Identifier: BSD-2-Clause-Patent
"""FFS section streams: EFI_COMMON_SECTION_HEADER(2), GUID-defined sections, and
streams laid out again after one section changed."""

import dataclasses
import struct

from fv_volume import ImageError, align_up

EFI_SECTION_COMPRESSION = 0x01
EFI_SECTION_GUID_DEFINED = 0x02
EFI_SECTION_PE32 = 0x10
EFI_SECTION_TE = 0x12
EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17

# The body of the section needs the GUID's decoder before it can be read.
EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01

SECTION_ALIGNMENT = 4
COMMON_HEADER_SIZE = 4
EXTENDED_HEADER_SIZE = 8
EXTENDED_SIZE_MARK = 0xFFFFFF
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
        return EXTENDED_HEADER_SIZE if self.raw[:3] == b"\xff\xff\xff" else COMMON_HEADER_SIZE

    @property
    def body(self) -> bytes:
        return self.raw[self.header_size :]

    def guid_defined(self) -> tuple[bytes, int, int]:
        """(SectionDefinitionGuid, DataOffset, Attributes) of a GUID-defined section."""
        return GUID_DEFINED_FIELDS.unpack_from(self.raw, self.header_size)


def walk_sections(stream: bytes, where: str) -> list[Section]:
    """The sections of a stream, each 4-byte aligned from the stream's start."""
    sections = []
    offset = 0
    while True:
        offset = align_up(offset, SECTION_ALIGNMENT)
        if offset >= len(stream):
            break
        if offset + COMMON_HEADER_SIZE > len(stream):
            raise ImageError(f"the section header at {offset:#x} of {where} runs past its end")
        size = int.from_bytes(stream[offset : offset + 3], "little")
        header_size = COMMON_HEADER_SIZE
        if size == EXTENDED_SIZE_MARK:
            if offset + EXTENDED_HEADER_SIZE > len(stream):
                raise ImageError(f"the section header at {offset:#x} of {where} runs past its end")
            (size,) = struct.unpack_from("<I", stream, offset + 4)
            header_size = EXTENDED_HEADER_SIZE
        if size < header_size or offset + size > len(stream):
            raise ImageError(f"the section at {offset:#x} of {where} has size {size:#x}, past its end")
        section = Section(offset, bytes(stream[offset : offset + size]))
        if section.type == EFI_SECTION_GUID_DEFINED:
            fixed = header_size + GUID_DEFINED_FIELDS.size
            if size < fixed or not fixed <= section.guid_defined()[1] <= size:
                raise ImageError(f"the GUID-defined section at {offset:#x} of {where} has a bad DataOffset")
        sections.append(section)
        offset += size
    return sections


def make_section(section_type: int, body: bytes, extended: bool = False) -> bytes:
    """A section header and the body: the extended header when asked for (to keep the
    form a section was found in) or when the size needs it."""
    if not extended and COMMON_HEADER_SIZE + len(body) < EXTENDED_SIZE_MARK:
        return (COMMON_HEADER_SIZE + len(body)).to_bytes(3, "little") + bytes([section_type]) + body
    return b"\xff\xff\xff" + bytes([section_type]) + struct.pack("<I", EXTENDED_HEADER_SIZE + len(body)) + body


def rebuild_like(section: Section, body: bytes) -> bytes:
    """A section of the same type and header form with a new body."""
    return make_section(section.type, body, extended=section.header_size == EXTENDED_HEADER_SIZE)


def rebuild_guid_defined(section: Section, data: bytes) -> bytes:
    """The GUID-defined section with new data after its DataOffset: GUID, Attributes and
    the bytes between the fields and DataOffset as found, and its header form unless
    the size now needs the extended one."""
    guid, data_offset, attributes = section.guid_defined()
    between = section.raw[section.header_size + GUID_DEFINED_FIELDS.size : data_offset]
    tail_size = GUID_DEFINED_FIELDS.size + len(between) + len(data)
    extended = section.header_size == EXTENDED_HEADER_SIZE or COMMON_HEADER_SIZE + tail_size >= EXTENDED_SIZE_MARK
    header_size = EXTENDED_HEADER_SIZE if extended else COMMON_HEADER_SIZE
    fields = GUID_DEFINED_FIELDS.pack(guid, header_size + GUID_DEFINED_FIELDS.size + len(between), attributes)
    return make_section(EFI_SECTION_GUID_DEFINED, fields + between + data, extended)


def replace_section(stream: bytes, sections: list[Section], index: int, new_raw: bytes) -> bytes:
    """The stream with section index replaced; the sections after it follow, 4-byte aligned."""
    out = bytearray(stream[: sections[index].offset]) + new_raw
    for section in sections[index + 1 :]:
        out += bytes(-len(out) % SECTION_ALIGNMENT) + section.raw
    return bytes(out)

