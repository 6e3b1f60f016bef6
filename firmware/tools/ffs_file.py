# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A PEIM as an FFS file: EFI_FFS_FILE_HEADER and its sections, by the PI rules."""

import struct

EFI_FV_FILETYPE_PEI_CORE = 0x04
EFI_FV_FILETYPE_PEIM = 0x06
EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
EFI_FV_FILETYPE_FFS_PAD = 0xF0

EFI_SECTION_PE32 = 0x10
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_PEI_DEPEX = 0x1B

# A 64-bit ExtendedSize follows the header (FFS3 volumes): a 32-byte header.
FFS_ATTRIB_LARGE_FILE = 0x01
# PI 1.6: the FFS_ATTRIB_DATA_ALIGNMENT bits select from the larger table.
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
# The file data carries its own checksum instead of the fixed 0xAA.
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3
# Byte alignment of the file data for each value of FFS_ATTRIB_DATA_ALIGNMENT.
FFS_DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)
FFS_DATA_ALIGNMENTS_2 = tuple(1 << shift for shift in range(17, 25))

# EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID, as
# a lone file is written; a volume builder inverts it in an erase-polarity-1 volume.
EFI_FILE_DATA_VALID_STATE = 0x07

FILE_HEADER_SIZE = 24
LARGE_FILE_HEADER_SIZE = 32
SECTION_HEADER_SIZE = 4
SECTION_ALIGNMENT = 4
# Size fields are 24 bits; larger files and sections need the extended headers.
MAX_SIZE = 0xFFFFFF


def checksum8(data: bytes) -> int:
    """The byte that makes data plus itself sum to zero modulo 256."""
    return -sum(data) & 0xFF


def _size24(size: int) -> bytes:
    if size > MAX_SIZE:
        raise ValueError(f"{size} bytes do not fit a 24-bit size field")
    return size.to_bytes(3, "little")


def section(section_type: int, body: bytes) -> bytes:
    """EFI_COMMON_SECTION_HEADER (24-bit size including itself, type) and the body."""
    return _size24(SECTION_HEADER_SIZE + len(body)) + bytes([section_type]) + body


def user_interface_section(name: str) -> bytes:
    """The file's name as a NUL-terminated UTF-16 string."""
    return section(EFI_SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def data_alignment_attribute(required: int) -> int:
    """FFS_ATTRIB_DATA_ALIGNMENT for the smallest alignment that is a multiple of required."""
    for value, alignment in enumerate(FFS_DATA_ALIGNMENTS):
        if alignment >= required and alignment % required == 0:
            return value << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT
    raise ValueError(f"no FFS data alignment provides {required} bytes")


def data_alignment(attributes: int) -> int:
    """The byte alignment of the file data that the attributes ask for."""
    table = FFS_DATA_ALIGNMENTS_2 if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 else FFS_DATA_ALIGNMENTS
    return table[(attributes >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 7]


def file_checksum(attributes: int, data: bytes) -> int:
    """IntegrityCheck.Checksum.File: the data's checksum, or 0xAA when it carries none."""
    return checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM


def header_checksum(header: bytes) -> int:
    """IntegrityCheck.Checksum.Header, taken with State and the file checksum as zero."""
    zeroed = bytearray(header)
    zeroed[16] = zeroed[17] = zeroed[23] = 0
    return checksum8(bytes(zeroed))


def file_header(name: bytes, file_type: int, attributes: int, data: bytes, state: int) -> bytes:
    """EFI_FFS_FILE_HEADER (or EFI_FFS_FILE_HEADER2 for a large file) with both checksums."""
    if attributes & FFS_ATTRIB_LARGE_FILE:
        # Size is zero and ExtendedSize holds the size.
        size = bytes(3)
        extended = (LARGE_FILE_HEADER_SIZE + len(data)).to_bytes(8, "little")
    else:
        size = _size24(FILE_HEADER_SIZE + len(data))
        extended = b""
    header = bytearray(name + struct.pack("<BBBB", 0, 0, file_type, attributes) + size + bytes([state]) + extended)
    header[16] = header_checksum(bytes(header))
    header[17] = file_checksum(attributes, data)
    return bytes(header)


def _concatenate(sections: list[bytes]) -> bytes:
    """Each section starts 4-byte aligned from the start of the file data."""
    data = b""
    for item in sections:
        data += bytes(-len(data) % SECTION_ALIGNMENT) + item
    return data


def build_peim_file(file_guid: bytes, depex: bytes, image: bytes, image_alignment: int, name: str) -> bytes:
    """PEI_DEPEX, PE32 and USER_INTERFACE sections under a PEIM file header.

    The file data is aligned so that the image inside its PE32 section keeps
    its own section alignment: placed at its FFS alignment, it can run in place.
    """
    depex_section = section(EFI_SECTION_PEI_DEPEX, depex)
    pe32_section = section(EFI_SECTION_PE32, image)
    data = _concatenate([depex_section, pe32_section, user_interface_section(name)])
    image_offset = data.index(pe32_section) + SECTION_HEADER_SIZE
    if image_offset % image_alignment:
        raise ValueError(f"the image would start at file data offset {image_offset}, not {image_alignment}-aligned")

    attributes = FFS_ATTRIB_CHECKSUM | data_alignment_attribute(image_alignment)
    return file_header(file_guid, EFI_FV_FILETYPE_PEIM, attributes, data, EFI_FILE_DATA_VALID_STATE) + data
