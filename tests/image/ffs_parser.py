# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A reader of one FFS file: EFI_FFS_FILE_HEADER and its leaf sections."""

import dataclasses
import struct

FILE_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)


class FfsFormatError(ValueError):
    """The bytes do not parse as an FFS file."""


@dataclasses.dataclass(frozen=True)
class FfsSection:
    offset: int  # from the start of the file
    type: int
    size: int    # header included
    body: bytes


@dataclasses.dataclass(frozen=True)
class FfsFile:
    raw: bytes
    name: bytes
    header_checksum: int
    file_checksum: int
    type: int
    attributes: int
    size: int
    state: int
    sections: tuple[FfsSection, ...]
    padding: bytes  # every byte between sections

    @property
    def data(self) -> bytes:
        return self.raw[FILE_HEADER_SIZE:]

    @property
    def data_alignment(self) -> int:
        return DATA_ALIGNMENTS[(self.attributes >> 3) & 7]

    def header_sum(self) -> int:
        """Sum of the header taken with State and the file checksum as zero."""
        header = bytearray(self.raw[:FILE_HEADER_SIZE])
        header[17] = header[23] = 0
        return sum(header) & 0xFF


def parse_ffs(raw: bytes) -> FfsFile:
    if len(raw) < FILE_HEADER_SIZE:
        raise FfsFormatError(f"{len(raw)} bytes cannot hold a file header")
    name = raw[:16]
    header_checksum, file_checksum, file_type, attributes = struct.unpack_from("<BBBB", raw, 16)
    size = int.from_bytes(raw[20:23], "little")
    state = raw[23]
    if attributes & FFS_ATTRIB_LARGE_FILE:
        raise FfsFormatError("large-file header not expected for a file this small")
    if size != len(raw):
        raise FfsFormatError(f"header Size {size} but the file has {len(raw)} bytes")
    sections, padding = [], b""
    offset = FILE_HEADER_SIZE
    while offset < size:
        gap = -(offset - FILE_HEADER_SIZE) % 4
        padding += raw[offset : offset + gap]
        offset += gap
        if offset >= size:
            break
        if offset + SECTION_HEADER_SIZE > size:
            raise FfsFormatError(f"section header at {offset:#x} runs past the file")
        section_size = int.from_bytes(raw[offset : offset + 3], "little")
        if section_size == 0xFFFFFF or section_size < SECTION_HEADER_SIZE or offset + section_size > size:
            raise FfsFormatError(f"section at {offset:#x} has size {section_size:#x}")
        sections.append(FfsSection(offset, raw[offset + 3], section_size,
                                   raw[offset + SECTION_HEADER_SIZE : offset + section_size]))
        offset += section_size
    return FfsFile(raw, name, header_checksum, file_checksum, file_type, attributes, size, state,
                   tuple(sections), padding)
