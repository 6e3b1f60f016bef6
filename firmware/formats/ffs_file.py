# SPDX-License-Identifier: BSD-2-Clause-Patent
"""FFS files: EFI_FFS_FILE_HEADER and EFI_FFS_FILE_HEADER2, the file types, states
and attributes, and both checksums, by the PI rules."""

import dataclasses

from firmware.formats.errors import FormatError
from firmware.formats.layout import Header, declare, raw, u8, u24, u64


@declare(size=24)
@dataclasses.dataclass(frozen=True)
class EFI_FFS_FILE_HEADER(Header):
    Name: bytes = raw(16)
    IntegrityCheckHeader: int = u8()  # IntegrityCheck.Checksum.Header
    IntegrityCheckFile: int = u8()  # IntegrityCheck.Checksum.File
    Type: int = u8()
    Attributes: int = u8()
    Size: int = u24()  # the whole file, header included; 0 in a large file
    State: int = u8()


@declare(size=32)
@dataclasses.dataclass(frozen=True)
class EFI_FFS_FILE_HEADER2(EFI_FFS_FILE_HEADER):
    """The header of a large file (FFS_ATTRIB_LARGE_FILE), in FFS3 volumes only."""

    ExtendedSize: int = u64()


FILE_HEADER_SIZE = EFI_FFS_FILE_HEADER.SIZE
LARGE_FILE_HEADER_SIZE = EFI_FFS_FILE_HEADER2.SIZE
# A 24-bit Size holds this at most; a larger file needs the large-file header.
MAX_SIZE = 0xFFFFFF

EFI_FV_FILETYPE_RAW = 0x01
EFI_FV_FILETYPE_FREEFORM = 0x02
EFI_FV_FILETYPE_SECURITY_CORE = 0x03
EFI_FV_FILETYPE_PEI_CORE = 0x04
EFI_FV_FILETYPE_DXE_CORE = 0x05
EFI_FV_FILETYPE_PEIM = 0x06
EFI_FV_FILETYPE_DRIVER = 0x07
EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08
EFI_FV_FILETYPE_APPLICATION = 0x09
EFI_FV_FILETYPE_MM = 0x0A
EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C
EFI_FV_FILETYPE_MM_CORE = 0x0D
EFI_FV_FILETYPE_MM_STANDALONE = 0x0E
EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F
EFI_FV_FILETYPE_FFS_PAD = 0xF0
# The PI names of the file types, as a listing shows them.
FILE_TYPE_NAMES = {
    EFI_FV_FILETYPE_RAW: "RAW", EFI_FV_FILETYPE_FREEFORM: "FREEFORM", EFI_FV_FILETYPE_SECURITY_CORE: "SECURITY_CORE",
    EFI_FV_FILETYPE_PEI_CORE: "PEI_CORE", EFI_FV_FILETYPE_DXE_CORE: "DXE_CORE", EFI_FV_FILETYPE_PEIM: "PEIM",
    EFI_FV_FILETYPE_DRIVER: "DRIVER", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER: "COMBINED_PEIM_DRIVER",
    EFI_FV_FILETYPE_APPLICATION: "APPLICATION", EFI_FV_FILETYPE_MM: "MM",
    EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE", EFI_FV_FILETYPE_COMBINED_MM_DXE: "COMBINED_MM_DXE",
    EFI_FV_FILETYPE_MM_CORE: "MM_CORE", EFI_FV_FILETYPE_MM_STANDALONE: "MM_STANDALONE",
    EFI_FV_FILETYPE_MM_CORE_STANDALONE: "MM_CORE_STANDALONE", EFI_FV_FILETYPE_FFS_PAD: "FFS_PAD",
}
# Ranges the PI rules leave to OEMs, debuggers and later FFS revisions.
FILE_TYPE_RANGES = ((0xC0, 0xDF, "OEM"), (0xE0, 0xEF, "DEBUG"), (0xF1, 0xFF, "FFS"))
# The types whose data is a section stream (FREEFORM up to the standalone MM core);
# RAW, OEM, debug and pad files have no sections to read.
SECTIONED_FILE_TYPES = range(EFI_FV_FILETYPE_FREEFORM, EFI_FV_FILETYPE_MM_CORE_STANDALONE + 1)

# EFI_FFS_FILE_STATE bits, set one after another as a file is written and retired;
# the highest one set says where the file is (the byte as erase polarity 0 has it).
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_MARKED_FOR_UPDATE = 0x08
EFI_FILE_DELETED = 0x10
EFI_FILE_HEADER_INVALID = 0x20
FILE_STATE_NAMES = (
    (EFI_FILE_HEADER_INVALID, "header invalid"),
    (EFI_FILE_DELETED, "deleted"),
    (EFI_FILE_MARKED_FOR_UPDATE, "marked for update"),
    (EFI_FILE_DATA_VALID, "valid"),
    (EFI_FILE_HEADER_VALID, "data under construction"),
    (EFI_FILE_HEADER_CONSTRUCTION, "header under construction"),
)
# A lone file as it is written, before a volume builder stores it (inverted in an
# erase-polarity-1 volume).
EFI_FILE_DATA_VALID_STATE = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
# A PEI Foundation's walk of a volume goes past a file by its size where the highest
# State bit set is one of these (data valid, marked for update: dispatched; deleted:
# skipped). At a file under construction or with an invalid header it steps over the
# header alone and reads the data as more files; at any other it stops.
WALKED_STATE_BITS = (EFI_FILE_DATA_VALID, EFI_FILE_MARKED_FOR_UPDATE, EFI_FILE_DELETED)

# A 64-bit ExtendedSize follows the header (FFS3 volumes): EFI_FFS_FILE_HEADER2.
FFS_ATTRIB_LARGE_FILE = 0x01
# PI 1.6: the FFS_ATTRIB_DATA_ALIGNMENT bits select from the larger table.
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
# The file must stay where it is in its volume.
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3
FFS_ATTRIB_DATA_ALIGNMENT_MASK = 0x38
# The file data carries its own checksum instead of the fixed 0xAA.
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
# Byte alignment of the file data for each value of FFS_ATTRIB_DATA_ALIGNMENT.
FFS_DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)
FFS_DATA_ALIGNMENTS_2 = tuple(1 << shift for shift in range(17, 25))


def checksum8(data: bytes) -> int:
    """The byte that makes data plus itself sum to zero modulo 256."""
    return -sum(data) & 0xFF


def file_type_name(file_type: int) -> str:
    """The PI name of an FFS file type, or the range it falls in."""
    if file_type in FILE_TYPE_NAMES:
        return FILE_TYPE_NAMES[file_type]
    for low, high, name in FILE_TYPE_RANGES:
        if low <= file_type <= high:
            return f"{name} {file_type:#04x}"
    return f"unknown {file_type:#04x}"


def file_state_name(state: int) -> str:
    """What a State byte (as erase polarity 0 has it) says of its file."""
    for bit, name in FILE_STATE_NAMES:
        if state & bit:
            return name
    return "not begun"


def walked_past(state: int) -> bool:
    """Whether a PEI Foundation's walk goes past a file of this State (as erase polarity 0 has it) by its size."""
    return state != 0 and 1 << (state.bit_length() - 1) in WALKED_STATE_BITS


def data_alignment_attribute(required: int) -> int:
    """FFS_ATTRIB_DATA_ALIGNMENT for the smallest alignment that is a multiple of required."""
    for value, alignment in enumerate(FFS_DATA_ALIGNMENTS):
        if alignment >= required and alignment % required == 0:
            return value << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT
    raise FormatError(f"no FFS data alignment provides {required} bytes")


def data_alignment(attributes: int) -> int:
    """The byte alignment of the file data that the attributes ask for."""
    table = FFS_DATA_ALIGNMENTS_2 if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 else FFS_DATA_ALIGNMENTS
    return table[(attributes & FFS_ATTRIB_DATA_ALIGNMENT_MASK) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT]


def read_file_header(data: bytes, offset: int = 0) -> EFI_FFS_FILE_HEADER:
    """The header of the file at offset: EFI_FFS_FILE_HEADER2 for a large file."""
    header = EFI_FFS_FILE_HEADER.read(data, offset)
    if header.Attributes & FFS_ATTRIB_LARGE_FILE:
        return EFI_FFS_FILE_HEADER2.read(data, offset)
    return header


def file_header_size(data: bytes, offset: int = 0) -> int:
    """24 bytes, or 32 for a large file, as the Attributes of the header at offset say."""
    if EFI_FFS_FILE_HEADER.read(data, offset).Attributes & FFS_ATTRIB_LARGE_FILE:
        return LARGE_FILE_HEADER_SIZE
    return FILE_HEADER_SIZE


def file_size(data: bytes, offset: int = 0) -> int:
    """The size the header at offset declares: Size, or ExtendedSize for a large file
    (-1 when the data ends before ExtendedSize)."""
    header = EFI_FFS_FILE_HEADER.read(data, offset)
    if not header.Attributes & FFS_ATTRIB_LARGE_FILE:
        return header.Size
    if len(data) - offset < LARGE_FILE_HEADER_SIZE:
        return -1
    return EFI_FFS_FILE_HEADER2.read(data, offset).ExtendedSize


def file_checksum(attributes: int, data: bytes, fixed: int = FFS_FIXED_CHECKSUM) -> int:
    """IntegrityCheck.Checksum.File: the data's checksum, or the fixed value (0xAA; a
    revision-1 volume has its own) when it carries none."""
    return checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else fixed


def header_checksum(header: EFI_FFS_FILE_HEADER) -> int:
    """IntegrityCheck.Checksum.Header, taken with itself, State and the file checksum as zero."""
    return checksum8(dataclasses.replace(header, IntegrityCheckHeader=0, IntegrityCheckFile=0, State=0).pack())


def build_file_header(name: bytes, file_type: int, attributes: int, data: bytes, state: int,
                      fixed_checksum: int = FFS_FIXED_CHECKSUM) -> bytes:
    """EFI_FFS_FILE_HEADER (or EFI_FFS_FILE_HEADER2 for a large file) with both checksums;
    fixed_checksum stands for the file checksum of data that carries none."""
    header: EFI_FFS_FILE_HEADER
    if attributes & FFS_ATTRIB_LARGE_FILE:
        # Size is zero and ExtendedSize holds the size.
        header = EFI_FFS_FILE_HEADER2(Name=name, IntegrityCheckHeader=0, IntegrityCheckFile=0, Type=file_type,
                                      Attributes=attributes, Size=0, State=state,
                                      ExtendedSize=LARGE_FILE_HEADER_SIZE + len(data))
    else:
        size = FILE_HEADER_SIZE + len(data)
        if size > MAX_SIZE:
            raise FormatError(f"{size} bytes do not fit a 24-bit size field")
        header = EFI_FFS_FILE_HEADER(Name=name, IntegrityCheckHeader=0, IntegrityCheckFile=0, Type=file_type,
                                     Attributes=attributes, Size=size, State=state)
    return dataclasses.replace(header, IntegrityCheckHeader=header_checksum(header),
                               IntegrityCheckFile=file_checksum(attributes, data, fixed_checksum)).pack()


def with_state(raw: bytes, state: int) -> bytes:
    """The file with its State byte replaced, every other byte as it is."""
    header = EFI_FFS_FILE_HEADER.read(raw)
    return dataclasses.replace(header, State=state).pack() + raw[FILE_HEADER_SIZE:]


def file_problems(raw: bytes) -> list[str]:
    """What is wrong with an FFS file on its own: sizes and checksums."""
    if len(raw) < FILE_HEADER_SIZE:
        return [f"{len(raw)} bytes cannot hold an FFS file header"]
    if EFI_FFS_FILE_HEADER.read(raw).Attributes & FFS_ATTRIB_LARGE_FILE and len(raw) < LARGE_FILE_HEADER_SIZE:
        return [f"{len(raw)} bytes cannot hold the large-file header (FFS_ATTRIB_LARGE_FILE: "
                f"{LARGE_FILE_HEADER_SIZE} bytes with ExtendedSize)"]
    size = file_size(raw)
    if size != len(raw):
        return [f"its header gives size {size:#x} but the file has {len(raw):#x} bytes"]
    header = read_file_header(raw)
    problems = []
    if header_checksum(header) != header.IntegrityCheckHeader:
        problems.append("bad header checksum")
    if file_checksum(header.Attributes, raw[header.SIZE :]) != header.IntegrityCheckFile:
        problems.append("bad data checksum")
    return problems
