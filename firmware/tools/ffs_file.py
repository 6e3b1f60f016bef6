# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A PEIM as an FFS file: EFI_FFS_FILE_HEADER and its sections, by the PI rules."""

import struct

from firmware.tools.image_error import ImageError

EFI_FV_FILETYPE_PEI_CORE = 0x04
EFI_FV_FILETYPE_PEIM = 0x06
EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
EFI_FV_FILETYPE_FFS_PAD = 0xF0
# The PI names of the file types, as a listing shows them.
FILE_TYPE_NAMES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", EFI_FV_FILETYPE_PEI_CORE: "PEI_CORE", 0x05: "DXE_CORE",
    EFI_FV_FILETYPE_PEIM: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER", 0x09: "APPLICATION", 0x0A: "MM",
    EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE", 0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE",
    0x0E: "MM_STANDALONE", 0x0F: "MM_CORE_STANDALONE", EFI_FV_FILETYPE_FFS_PAD: "FFS_PAD",
}
# Ranges the PI rules leave to OEMs, debuggers and later FFS revisions.
FILE_TYPE_RANGES = ((0xC0, 0xDF, "OEM"), (0xE0, 0xEF, "DEBUG"), (0xF1, 0xFF, "FFS"))

# EFI_FFS_FILE_STATE bits, set one after another as a file is written and retired;
# the highest one set says where the file is (the byte as erase polarity 0 has it).
FILE_STATE_BITS = (
    (0x20, "EFI_FILE_HEADER_INVALID", "header invalid"),
    (0x10, "EFI_FILE_DELETED", "deleted"),
    (0x08, "EFI_FILE_MARKED_FOR_UPDATE", "marked for update"),
    (0x04, "EFI_FILE_DATA_VALID", "valid"),
    (0x02, "EFI_FILE_HEADER_VALID", "data under construction"),
    (0x01, "EFI_FILE_HEADER_CONSTRUCTION", "header under construction"),
)

EFI_SECTION_COMPRESSION = 0x01
EFI_SECTION_GUID_DEFINED = 0x02
EFI_SECTION_PE32 = 0x10
EFI_SECTION_TE = 0x12
EFI_SECTION_VERSION = 0x14
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
EFI_SECTION_RAW = 0x19
EFI_SECTION_PEI_DEPEX = 0x1B

# A 64-bit ExtendedSize follows the header (FFS3 volumes): a 32-byte header.
FFS_ATTRIB_LARGE_FILE = 0x01
# PI 1.6: the FFS_ATTRIB_DATA_ALIGNMENT bits select from the larger table.
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
# The file must stay where it is in its volume.
FFS_ATTRIB_FIXED = 0x04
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
# A PEI Foundation's walk of a volume goes past a file by its size where the highest of
# the eight State bits set is one of these (data valid, marked for update: dispatched;
# deleted: skipped). At a file under construction or with an invalid header it steps
# over the header alone and reads the data as more files; at any other it stops.
WALKED_STATE_BITS = (0x04, 0x08, 0x10)


def walked_past(state: int) -> bool:
    """Whether a PEI Foundation's walk goes past a file of this State (as erase polarity 0 has it) by its size."""
    return state != 0 and 1 << (state.bit_length() - 1) in WALKED_STATE_BITS


FILE_HEADER_SIZE = 24
LARGE_FILE_HEADER_SIZE = 32
SECTION_HEADER_SIZE = 4
SECTION_ALIGNMENT = 4
# EFI_VERSION_SECTION: a 16-bit BuildNumber, then the version string.
VERSION_BUILD_NUMBER_SIZE = 2
# Size fields are 24 bits; larger files and sections need the extended headers.
MAX_SIZE = 0xFFFFFF
# EFI_COMMON_SECTION_HEADER2: Size 0xFFFFFF, then a 32-bit ExtendedSize.
EXTENDED_SIZE_MARK = 0xFFFFFF
EXTENDED_SECTION_HEADER_SIZE = 8


def checksum8(data: bytes) -> int:
    """The byte that makes data plus itself sum to zero modulo 256."""
    return -sum(data) & 0xFF


def _size24(size: int) -> bytes:
    if size > MAX_SIZE:
        raise ImageError(f"{size} bytes do not fit a 24-bit size field")
    return size.to_bytes(3, "little")


def section(section_type: int, body: bytes, extended: bool = False) -> bytes:
    """EFI_COMMON_SECTION_HEADER (24-bit size including itself, type) and the body; the
    header with the 32-bit ExtendedSize when asked for (to keep the form a section was
    found in) or when the size needs it."""
    if not extended and SECTION_HEADER_SIZE + len(body) < EXTENDED_SIZE_MARK:
        return (SECTION_HEADER_SIZE + len(body)).to_bytes(3, "little") + bytes([section_type]) + body
    size = EXTENDED_SECTION_HEADER_SIZE + len(body)
    if size > 0xFFFFFFFF:
        raise ImageError(f"{size:#x} bytes do not fit a section's 32-bit ExtendedSize")
    return EXTENDED_SIZE_MARK.to_bytes(3, "little") + bytes([section_type]) + struct.pack("<I", size) + body


def user_interface_section(name: str) -> bytes:
    """The file's name as a NUL-terminated UTF-16 string."""
    return section(EFI_SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def version_section(version: str, build_number: int) -> bytes:
    """EFI_VERSION_SECTION: the 16-bit BuildNumber, then the version as a NUL-terminated UTF-16 string."""
    if not 0 <= build_number <= 0xFFFF:
        raise ImageError(f"build number {build_number} does not fit the Version section's 16 bits")
    return section(EFI_SECTION_VERSION, build_number.to_bytes(2, "little") + (version + "\0").encode("utf-16-le"))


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
    for bit, _, name in FILE_STATE_BITS:
        if state & bit:
            return name
    return "not begun"


def ucs2_string(body: bytes) -> str:
    """A NUL-terminated UTF-16 string (USER_INTERFACE, VERSION), up to its NUL."""
    return body.decode("utf-16-le", "replace").split("\0", 1)[0]


def version_of(body: bytes) -> tuple[int, str] | None:
    """(BuildNumber, version string) of an EFI_VERSION_SECTION body; None if too short."""
    if len(body) < VERSION_BUILD_NUMBER_SIZE:
        return None
    return int.from_bytes(body[:VERSION_BUILD_NUMBER_SIZE], "little"), ucs2_string(body[VERSION_BUILD_NUMBER_SIZE:])


def data_alignment_attribute(required: int) -> int:
    """FFS_ATTRIB_DATA_ALIGNMENT for the smallest alignment that is a multiple of required."""
    for value, alignment in enumerate(FFS_DATA_ALIGNMENTS):
        if alignment >= required and alignment % required == 0:
            return value << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT
    raise ImageError(f"no FFS data alignment provides {required} bytes")


def data_alignment(attributes: int) -> int:
    """The byte alignment of the file data that the attributes ask for."""
    table = FFS_DATA_ALIGNMENTS_2 if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2 else FFS_DATA_ALIGNMENTS
    return table[(attributes >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) & 7]


def file_checksum(attributes: int, data: bytes, fixed: int = FFS_FIXED_CHECKSUM) -> int:
    """IntegrityCheck.Checksum.File: the data's checksum, or the fixed value (0xAA; a
    revision-1 volume has its own) when it carries none."""
    return checksum8(data) if attributes & FFS_ATTRIB_CHECKSUM else fixed


def header_checksum(header: bytes) -> int:
    """IntegrityCheck.Checksum.Header, taken with State and the file checksum as zero."""
    zeroed = bytearray(header)
    zeroed[16] = zeroed[17] = zeroed[23] = 0
    return checksum8(bytes(zeroed))


def file_header(name: bytes, file_type: int, attributes: int, data: bytes, state: int,
                fixed_checksum: int = FFS_FIXED_CHECKSUM) -> bytes:
    """EFI_FFS_FILE_HEADER (or EFI_FFS_FILE_HEADER2 for a large file) with both checksums;
    fixed_checksum stands for the file checksum of data that carries none."""
    if attributes & FFS_ATTRIB_LARGE_FILE:
        # Size is zero and ExtendedSize holds the size.
        size = bytes(3)
        extended = (LARGE_FILE_HEADER_SIZE + len(data)).to_bytes(8, "little")
    else:
        size = _size24(FILE_HEADER_SIZE + len(data))
        extended = b""
    header = bytearray(name + struct.pack("<BBBB", 0, 0, file_type, attributes) + size + bytes([state]) + extended)
    header[16] = header_checksum(bytes(header))
    header[17] = file_checksum(attributes, data, fixed_checksum)
    return bytes(header)


def _concatenate(sections: list[bytes]) -> bytes:
    """Each section starts 4-byte aligned from the start of the file data."""
    data = b""
    for item in sections:
        data += bytes(-len(data) % SECTION_ALIGNMENT) + item
    return data


def _peim_file(file_guid: bytes, data: bytes, data_alignment: int) -> bytes:
    """The PEIM file header over the section data, with both checksums."""
    attributes = FFS_ATTRIB_CHECKSUM | data_alignment_attribute(data_alignment)
    return file_header(file_guid, EFI_FV_FILETYPE_PEIM, attributes, data, EFI_FILE_DATA_VALID_STATE) + data


def build_peim_file(file_guid: bytes, depex: bytes, image: bytes, image_alignment: int, name: str,
                    version: bytes = b"") -> bytes:
    """PEI_DEPEX, PE32 and USER_INTERFACE sections under a PEIM file header,
    and the VERSION section when one is given (from version_section).

    The file data is aligned so that the image inside its PE32 section keeps
    its own section alignment: placed at its FFS alignment, it can run in place.
    The Version section comes last, as EDK II's rules put it: after the image,
    it moves nothing that needs alignment.
    """
    depex_section = section(EFI_SECTION_PEI_DEPEX, depex)
    pe32_section = section(EFI_SECTION_PE32, image)
    data = _concatenate([depex_section, pe32_section, user_interface_section(name)] + ([version] if version else []))
    image_offset = data.index(pe32_section) + SECTION_HEADER_SIZE
    if image_offset % image_alignment:
        raise ImageError(f"the image would start at file data offset {image_offset}, not {image_alignment}-aligned")
    return _peim_file(file_guid, data, image_alignment)


def build_te_peim_file(file_guid: bytes, depex: bytes, te_image: bytes, stripped_size: int,
                       image_alignment: int, name: str, version: bytes = b"") -> bytes:
    """PEI_DEPEX, TE and USER_INTERFACE sections under a PEIM file header, with
    a RAW section between the first two where the TE image needs it, and the
    VERSION section last when one is given.

    A TE image runs with its address 0 at its TE header + 40 - StrippedSize, and
    that address, not the header, must keep the image's section alignment. The
    TE section follows the dependency expression, and section headers fall on
    4-byte boundaries only, so the offset of the TE header is fixed by the
    expression's length and rarely the right one. Leaving bytes unaccounted
    between sections is not allowed (a reader would take them for a section
    header), and the dependency expression ends with its END opcode, so it
    cannot carry the padding either; but a file may hold EFI_SECTION_RAW leaf
    sections, which the PEI Foundation passes over when it looks for the
    PEI_DEPEX and TE sections. So a RAW section of 4 bytes or more moves the TE
    section to where its image base meets the alignment, once the file data
    sits at the FFS data alignment the header asks for (the smallest multiple
    of the section alignment the FFS attribute can express). For this image:
    expression section 58 bytes, TE header at data offset 60 + 4 = 64 without
    padding, image base at 64 + 40 - 368 = -264, 8 bytes short of a multiple
    of 32; a RAW section of 8 bytes (4 of header, 4 of zeros) makes it -256.
    """
    depex_section = section(EFI_SECTION_PEI_DEPEX, depex)
    te_section = section(EFI_SECTION_TE, te_image)
    ui_section = user_interface_section(name)
    start = len(depex_section) + -len(depex_section) % SECTION_ALIGNMENT
    # Data offset of the image's address 0 if the TE section came right here.
    gap = -(start + SECTION_HEADER_SIZE + 40 - stripped_size) % image_alignment
    if gap % SECTION_ALIGNMENT:
        raise ImageError(f"StrippedSize {stripped_size} leaves a gap of {gap} bytes, which no section can fill")
    sections = [depex_section] + ([section(EFI_SECTION_RAW, bytes(gap - SECTION_HEADER_SIZE))] if gap else [])
    data = _concatenate(sections + [te_section, ui_section] + ([version] if version else []))
    image_base = data.index(te_section) + SECTION_HEADER_SIZE + 40 - stripped_size
    if image_base % image_alignment:
        raise ImageError(f"the TE image base would lie at file data offset {image_base}, not {image_alignment}-aligned")
    return _peim_file(file_guid, data, image_alignment)
