# SPDX-License-Identifier: BSD-2-Clause-Patent
"""FFS sections: EFI_COMMON_SECTION_HEADER and ...2, the section types, the
GUID-defined, version and user-interface sections, section streams read and laid
out again after one section changed."""

import dataclasses
import functools
from collections.abc import Iterator

from firmware.formats.errors import FormatError
from firmware.formats.layout import Header, align_up, declare, raw, u8, u16, u24, u32


@declare(size=4)
@dataclasses.dataclass(frozen=True)
class EFI_COMMON_SECTION_HEADER(Header):
    Size: int = u24()  # the whole section, header included
    Type: int = u8()


@declare(size=8)
@dataclasses.dataclass(frozen=True)
class EFI_COMMON_SECTION_HEADER2(EFI_COMMON_SECTION_HEADER):
    """The header of a section of 16 MiB or more: Size is 0xFFFFFF."""

    ExtendedSize: int = u32()


@declare(size=20)
@dataclasses.dataclass(frozen=True)
class EFI_GUID_DEFINED_SECTION(Header):
    """EFI_GUID_DEFINED_SECTION after its common header (of either form)."""

    SectionDefinitionGuid: bytes = raw(16)
    DataOffset: int = u16()  # from the section's first byte
    Attributes: int = u16()


@declare(size=2)
@dataclasses.dataclass(frozen=True)
class EFI_VERSION_SECTION(Header):
    """EFI_VERSION_SECTION after its common header; the version string follows."""

    BuildNumber: int = u16()


SECTION_HEADER_SIZE = EFI_COMMON_SECTION_HEADER.SIZE
EXTENDED_SECTION_HEADER_SIZE = EFI_COMMON_SECTION_HEADER2.SIZE
# Size 0xFFFFFF: the 32-bit ExtendedSize of EFI_COMMON_SECTION_HEADER2 holds the size.
EXTENDED_SIZE_MARK = 0xFFFFFF
# Each section starts 4-byte aligned from the start of its stream.
SECTION_ALIGNMENT = 4
VERSION_BUILD_NUMBER_SIZE = EFI_VERSION_SECTION.SIZE

# Encapsulation sections.
EFI_SECTION_COMPRESSION = 0x01
EFI_SECTION_GUID_DEFINED = 0x02
EFI_SECTION_DISPOSABLE = 0x03
# Leaf sections.
EFI_SECTION_PE32 = 0x10
EFI_SECTION_PIC = 0x11
EFI_SECTION_TE = 0x12
EFI_SECTION_DXE_DEPEX = 0x13
EFI_SECTION_VERSION = 0x14
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_COMPATIBILITY16 = 0x16
EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18
EFI_SECTION_RAW = 0x19
EFI_SECTION_PEI_DEPEX = 0x1B
EFI_SECTION_MM_DEPEX = 0x1C
SECTION_TYPE_NAMES = {
    EFI_SECTION_COMPRESSION: "COMPRESSION", EFI_SECTION_GUID_DEFINED: "GUID_DEFINED",
    EFI_SECTION_DISPOSABLE: "DISPOSABLE", EFI_SECTION_PE32: "PE32", EFI_SECTION_PIC: "PIC", EFI_SECTION_TE: "TE",
    EFI_SECTION_DXE_DEPEX: "DXE_DEPEX", EFI_SECTION_VERSION: "VERSION", EFI_SECTION_USER_INTERFACE: "USER_INTERFACE",
    EFI_SECTION_COMPATIBILITY16: "COMPATIBILITY16", EFI_SECTION_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE",
    EFI_SECTION_FREEFORM_SUBTYPE_GUID: "FREEFORM_SUBTYPE_GUID", EFI_SECTION_RAW: "RAW",
    EFI_SECTION_PEI_DEPEX: "PEI_DEPEX", EFI_SECTION_MM_DEPEX: "MM_DEPEX",
}

# EFI_GUID_DEFINED_SECTION Attributes: the body needs the GUID's decoder before it
# can be read; the section carries authentication status.
EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01
EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02


@dataclasses.dataclass
class Section:
    offset: int  # in its stream
    raw: bytes

    @functools.cached_property
    def header(self) -> EFI_COMMON_SECTION_HEADER:
        header = EFI_COMMON_SECTION_HEADER.read(self.raw)
        if header.Size == EXTENDED_SIZE_MARK:
            return EFI_COMMON_SECTION_HEADER2.read(self.raw)
        return header

    @property
    def type(self) -> int:
        return self.header.Type

    @property
    def header_size(self) -> int:
        """The common header: 4 bytes, or 8 with the extended 32-bit size."""
        return self.header.SIZE

    @property
    def extended(self) -> bool:
        return isinstance(self.header, EFI_COMMON_SECTION_HEADER2)

    @property
    def body(self) -> bytes:
        return self.raw[self.header_size :]

    def guid_defined(self) -> EFI_GUID_DEFINED_SECTION:
        """The fields of a GUID-defined section."""
        return EFI_GUID_DEFINED_SECTION.read(self.raw, self.header_size)


def iterate_sections(stream: bytes, where: str) -> Iterator[Section]:
    """The sections of a stream, each 4-byte aligned from the stream's start; FormatError
    where one is malformed."""
    offset = 0
    while True:
        offset = align_up(offset, SECTION_ALIGNMENT)
        if offset >= len(stream):
            return
        if offset + SECTION_HEADER_SIZE > len(stream):
            raise FormatError(f"the section header at {offset:#x} of {where} runs past its end")
        header = EFI_COMMON_SECTION_HEADER.read(stream, offset)
        size = header.Size
        if size == EXTENDED_SIZE_MARK:
            if offset + EXTENDED_SECTION_HEADER_SIZE > len(stream):
                raise FormatError(f"the section header at {offset:#x} of {where} runs past its end")
            header = EFI_COMMON_SECTION_HEADER2.read(stream, offset)
            size = header.ExtendedSize
        if size < header.SIZE or offset + size > len(stream):
            raise FormatError(f"the section at {offset:#x} of {where} has size {size:#x}, past its end")
        section = Section(offset, bytes(stream[offset : offset + size]))
        if header.Type == EFI_SECTION_GUID_DEFINED:
            fixed = header.SIZE + EFI_GUID_DEFINED_SECTION.SIZE
            if size < fixed or not fixed <= section.guid_defined().DataOffset <= size:
                raise FormatError(f"the GUID-defined section at {offset:#x} of {where} has a bad DataOffset")
        yield section
        offset += size


def walk_sections(stream: bytes, where: str) -> list[Section]:
    """The sections of a stream, all of them well-formed."""
    return list(iterate_sections(stream, where))


@dataclasses.dataclass(frozen=True)
class ParsedStream:
    """A stream's sections as far as they read: all of them when complete, else the ones
    before the first that does not (walk_sections of the stream says why)."""

    sections: list[Section]
    complete: bool


def read_stream(stream: bytes) -> ParsedStream:
    """The stream's sections as far as they read."""
    sections: list[Section] = []
    try:
        for section in iterate_sections(stream, "a section stream"):
            sections.append(section)
    except FormatError:
        return ParsedStream(sections, False)
    return ParsedStream(sections, True)


def build_section(section_type: int, body: bytes, extended: bool = False) -> bytes:
    """EFI_COMMON_SECTION_HEADER (24-bit size including itself, type) and the body; the
    header with the 32-bit ExtendedSize when asked for (to keep the form a section was
    found in) or when the size needs it."""
    if not extended and SECTION_HEADER_SIZE + len(body) < EXTENDED_SIZE_MARK:
        return EFI_COMMON_SECTION_HEADER(Size=SECTION_HEADER_SIZE + len(body), Type=section_type).pack() + body
    size = EXTENDED_SECTION_HEADER_SIZE + len(body)
    if size > 0xFFFFFFFF:
        raise FormatError(f"{size:#x} bytes do not fit a section's 32-bit ExtendedSize")
    return EFI_COMMON_SECTION_HEADER2(Size=EXTENDED_SIZE_MARK, Type=section_type, ExtendedSize=size).pack() + body


def section_stream(sections: list[bytes]) -> bytes:
    """The sections one after the other, each 4-byte aligned from the stream's start."""
    data = b""
    for item in sections:
        data += bytes(-len(data) % SECTION_ALIGNMENT) + item
    return data


def ucs2_string(body: bytes) -> str:
    """A NUL-terminated UTF-16 string (USER_INTERFACE, VERSION), up to its NUL."""
    return body.decode("utf-16-le", "replace").split("\0", 1)[0]


def _ucs2(text: str) -> bytes:
    return (text + "\0").encode("utf-16-le")


def user_interface_section(name: str) -> bytes:
    """EFI_USER_INTERFACE_SECTION: the file's name as a NUL-terminated UTF-16 string."""
    return build_section(EFI_SECTION_USER_INTERFACE, _ucs2(name))


def version_section(version: str, build_number: int) -> bytes:
    """EFI_VERSION_SECTION: the 16-bit BuildNumber, then the version as a NUL-terminated UTF-16 string."""
    if not 0 <= build_number <= 0xFFFF:
        raise FormatError(f"build number {build_number} does not fit the Version section's 16 bits")
    return build_section(EFI_SECTION_VERSION, EFI_VERSION_SECTION(BuildNumber=build_number).pack() + _ucs2(version))


def version_of(body: bytes) -> tuple[int, str] | None:
    """(BuildNumber, version string) of an EFI_VERSION_SECTION body; None if too short."""
    if len(body) < EFI_VERSION_SECTION.SIZE:
        return None
    return EFI_VERSION_SECTION.read(body).BuildNumber, ucs2_string(body[EFI_VERSION_SECTION.SIZE :])


def rebuild_like(section: Section, body: bytes) -> bytes:
    """A section of the same type and header form with a new body."""
    return build_section(section.type, body, extended=section.extended)


def rebuild_guid_defined(section: Section, data: bytes, between: bytes | None = None) -> bytes:
    """The GUID-defined section with new data after its DataOffset: GUID, Attributes and
    the bytes between the fields and DataOffset as found (or between, when given), and
    its header form unless the size now needs the extended one."""
    fields = section.guid_defined()
    if between is None:
        between = section.raw[section.header_size + EFI_GUID_DEFINED_SECTION.SIZE : fields.DataOffset]
    tail_size = EFI_GUID_DEFINED_SECTION.SIZE + len(between) + len(data)
    extended = section.extended or SECTION_HEADER_SIZE + tail_size >= EXTENDED_SIZE_MARK
    header_size = EXTENDED_SECTION_HEADER_SIZE if extended else SECTION_HEADER_SIZE
    new_fields = dataclasses.replace(fields, DataOffset=header_size + EFI_GUID_DEFINED_SECTION.SIZE + len(between))
    return build_section(EFI_SECTION_GUID_DEFINED, new_fields.pack() + between + data, extended)


def replace_section(stream: bytes, sections: list[Section], index: int, new_raw: bytes) -> bytes:
    """The stream with section index replaced; the sections after it follow, 4-byte aligned."""
    out = bytearray(stream[: sections[index].offset]) + new_raw
    for item in sections[index + 1 :]:
        out += bytes(-len(out) % SECTION_ALIGNMENT) + item.raw
    return bytes(out)
