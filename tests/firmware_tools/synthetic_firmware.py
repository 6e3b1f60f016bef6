# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Small firmware images for the insertion tool's tests, built here from the PI
layouts (not with the tool's own code): PEIM FFS files with PE32 or TE images,
volumes of either erase polarity, and a PEI volume nested in an LZMA GUID-defined
section of an FV_IMAGE file of an outer volume."""

import dataclasses
import lzma
import struct
import uuid
import zlib

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
FFS3 = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le
LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le
CRC32_GUID = uuid.UUID("FC1BCDB0-7D31-49AA-936A-A4600D9DD083").bytes_le
# A GUID-defined section of an encoding nobody here knows (a signed section, say).
OTHER_GUID = uuid.UUID("0F5A3C21-8E4B-4D6A-9C3B-2E8F1A7D5B60").bytes_le
PEI_VOLUME_NAME = uuid.UUID("6938079B-B503-4E3D-9D24-B28337A25806")
OUTER_VOLUME_NAME = uuid.UUID("48DB5E17-707C-472D-91CD-1613E7EF51B0")
SEC_VOLUME_NAME = uuid.UUID("763BED0D-DE9F-48F5-81F1-3E90E1B1A015")
FV_IMAGE_FILE = uuid.UUID("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792")

PEIM, PEI_CORE, DRIVER, RAW, FV_IMAGE, PAD, SEC_CORE = 0x06, 0x04, 0x07, 0x01, 0x0B, 0xF0, 0x03
SECTION_RAW, SECTION_PE32, SECTION_TE, SECTION_DEPEX, SECTION_FV, SECTION_GUID = 0x19, 0x10, 0x12, 0x1B, 0x17, 0x02
ATTRIB_LARGE_FILE, ATTRIB_FIXED, ATTRIB_CHECKSUM = 0x01, 0x04, 0x40
ALIGNMENT_VALUES = {1: 0, 16: 1, 128: 2, 512: 3, 1024: 4, 4096: 5, 32768: 6, 65536: 7}
LONE_STATE = 0x07


def guid(number: int) -> bytes:
    return uuid.UUID(int=(0x1234_0000_0000_4000_8000_0000_0000_0000 | number)).bytes_le


def _sum8(data: bytes) -> int:
    return -sum(data) & 0xFF


def _sum16(data: bytes) -> int:
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


def fake_pe32(section_alignment: int, size: int = 0x140, image_base: int = 0) -> bytes:
    """Enough of a PE32 image for its headers to be read: MZ, PE, a COFF header (no
    sections, a 224-byte optional header) and the optional header's Magic,
    ImageBase, SectionAlignment and 16 data directories."""
    image = bytearray(max(size, 0x138))
    image[:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIH", image, 0x44, 0x14C, 0, 0, 0, 0, 0xE0)
    struct.pack_into("<HI", image, 0x58, 0x10B, 0)
    struct.pack_into("<I", image, 0x58 + 28, image_base)
    struct.pack_into("<I", image, 0x58 + 92, 16)
    struct.pack_into("<I", image, 0x58 + 0x20, section_alignment)
    image[0x138:] = bytes((i * 7) & 0xFF for i in range(len(image) - 0x138))
    return bytes(image)


def fake_te(virtual_addresses: list[int], stripped_size: int) -> bytes:
    header = struct.pack("<2sHBBHIIQ16s", b"VZ", 0x14C, len(virtual_addresses), 11, stripped_size, 0, 0, 0, bytes(16))
    sections = b"".join(struct.pack("<8sII24s", b".text", 0x40, address, bytes(24)) for address in virtual_addresses)
    return header + sections + bytes(range(64))


def section(kind: int, body: bytes, extended: bool = False) -> bytes:
    """A section; extended: the 8-byte header with Size 0xFFFFFF and a 32-bit ExtendedSize."""
    if extended:
        return b"\xff\xff\xff" + bytes([kind]) + struct.pack("<I", 8 + len(body)) + body
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def sections(*items: bytes) -> bytes:
    data = b""
    for item in items:
        data += bytes(-len(data) % 4) + item
    return data


def ffs(name: bytes, kind: int, data: bytes, alignment: int = 1, attributes: int = ATTRIB_CHECKSUM,
        state: int = LONE_STATE, fixed_checksum: int = 0xAA) -> bytes:
    """A lone FFS file: both checksums, State as given; with ATTRIB_LARGE_FILE in
    attributes the 32-byte header, Size 0 and the size in ExtendedSize."""
    attributes |= ALIGNMENT_VALUES[alignment] << 3
    if attributes & ATTRIB_LARGE_FILE:
        size = bytes(3) + b"\0" + (32 + len(data)).to_bytes(8, "little")
    else:
        size = (24 + len(data)).to_bytes(3, "little") + b"\0"
    header = bytearray(name + bytes([0, 0, kind, attributes]) + size)
    header[16] = _sum8(bytes(header))
    header[17] = _sum8(data) if attributes & ATTRIB_CHECKSUM else fixed_checksum
    header[23] = state
    return bytes(header) + data


def peim(name: bytes, image: bytes, alignment: int = 128, te: bool = False, depex_size: int = 54,
         attributes: int = ATTRIB_CHECKSUM) -> bytes:
    """A PEIM: a dependency expression, its image (PE32 or TE), 4-byte section alignment."""
    # TRUE, then TRUE AND pairs, END: an expression of any even size a PEI Foundation evaluates.
    if depex_size % 2 or depex_size < 2:
        raise ValueError(f"no such expression has {depex_size} bytes")
    depex = section(SECTION_DEPEX, bytes([0x06] + [0x06, 0x03] * ((depex_size - 2) // 2) + [0x08]))
    return ffs(name, PEIM, sections(depex, section(SECTION_TE if te else SECTION_PE32, image)), alignment, attributes)


@dataclasses.dataclass
class VolumeSpec:
    name: uuid.UUID
    length: int
    polarity: int = 1
    alignment_log2: int = 7
    revision: int = 2  # 1: no extended header, 0x5A in the pad files
    file_system: bytes = FFS2
    # Where the extended header of a revision-2 volume lies: as the data of a pad file right after the header,
    # as EDK II's GenFv lays it out ("in a pad file"), or right after the header on its own ("bare"), as the PI
    # allows; a PEI Foundation walks the files from its end either way.
    extended_header: str = "in a pad file"


EXTENDED_HEADER_SIZE = 20
VOLUME_HEADER_SIZE = 0x48


def volume(spec: VolumeSpec, files: list[bytes], top_file: bytes | None = None) -> bytes:
    """An FFS2 volume with an extended header naming it, the files placed in order, each
    8-byte aligned with a pad file in front where its data alignment needs one; a
    volume top file ends at the volume's end, a pad file filling the space before it."""
    # Read, write and lock capabilities and status, memory mapped; polarity and alignment as asked.
    attributes = 0xF6FF | (spec.alignment_log2 << 16) | (0x800 if spec.polarity else 0)
    erased = 0xFF if spec.polarity else 0x00
    in_pad = spec.extended_header == "in a pad file"
    ext_header = 0 if spec.revision != 2 else VOLUME_HEADER_SIZE + 24 if in_pad else VOLUME_HEADER_SIZE
    header = bytearray(bytes(16) + spec.file_system + struct.pack("<Q4sIHHHBB", spec.length, b"_FVH", attributes,
                                                                  VOLUME_HEADER_SIZE, 0, ext_header, 0, spec.revision)
                       + struct.pack("<IIII", spec.length // 0x1000, 0x1000, 0, 0))
    struct.pack_into("<H", header, 50, _sum16(bytes(header)))
    out = bytearray(header)
    pad_checksum = 0xAA if spec.revision == 2 else 0x5A

    def store(raw: bytes) -> bytes:
        return raw[:23] + bytes([raw[23] ^ 0xFF if spec.polarity else raw[23]]) + raw[24:]

    if ext_header:
        extended = spec.name.bytes_le + struct.pack("<I", EXTENDED_HEADER_SIZE)
        out += store(ffs(bytes([erased]) * 16, PAD, extended, attributes=0, fixed_checksum=pad_checksum)) \
            if in_pad else extended

    for raw in files:
        out += bytes([erased]) * (-len(out) % 8)
        alignment = [1, 16, 128, 512, 1024, 4096, 32768, 65536][(raw[19] >> 3) & 7]
        gap = 0
        while (len(out) + gap + 24) % alignment or 0 < gap < 24:
            gap += 8
        if gap:
            out += store(ffs(bytes([erased]) * 16, PAD, bytes([erased]) * (gap - 24), attributes=0,
                             fixed_checksum=pad_checksum))
        out += store(raw)
    if top_file is not None:
        out += bytes([erased]) * (-len(out) % 8)
        gap = spec.length - len(top_file) - len(out)
        while gap:
            # A pad file's size has 24 bits: a larger gap takes several.
            piece = gap if gap <= 0xFFFFF8 else 0xFFFFF8 if gap - 0xFFFFF8 >= 24 else 0xFFFFF8 - 24
            out += store(ffs(bytes([erased]) * 16, PAD, bytes([erased]) * (piece - 24), attributes=0,
                             fixed_checksum=pad_checksum))
            gap -= piece
        out += store(top_file)
    if len(out) > spec.length:
        raise ValueError("the files do not fit the volume")
    return bytes(out) + bytes([erased]) * (spec.length - len(out))


VOLUME_TOP_FILE_NAME = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09").bytes_le


def volume_top_file() -> bytes:
    """A raw file ending in a reset vector's jump; 72 bytes, so that ending at the
    volume's end it starts 8-byte aligned with its data 16-byte aligned."""
    return ffs(VOLUME_TOP_FILE_NAME, RAW, bytes(range(46)) + b"\xeb\xfe", alignment=16)


def lzma_alone(plain: bytes) -> bytes:
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20, "lc": 3, "lp": 0, "pb": 2}]
    packed = bytearray(lzma.compress(plain, format=lzma.FORMAT_ALONE, filters=filters))
    struct.pack_into("<Q", packed, 5, len(plain))
    return bytes(packed)


def guid_defined_lzma(plain: bytes, extended: bool = False) -> bytes:
    """GUID-defined section: header, GUID, DataOffset (24, or 28 after the extended
    header), PROCESSING_REQUIRED."""
    data_offset = 28 if extended else 24
    return section(SECTION_GUID, LZMA_GUID + struct.pack("<HH", data_offset, 1) + lzma_alone(plain), extended)


def guid_defined_crc32(plain: bytes, extended: bool = False) -> bytes:
    """The CRC32 GUID-defined section: the data's CRC32 after the fields, DataOffset
    past it, AUTH_STATUS_VALID."""
    data_offset = 32 if extended else 28
    return section(SECTION_GUID, CRC32_GUID + struct.pack("<HHI", data_offset, 2, zlib.crc32(plain)) + plain, extended)


def guid_defined_other(plain: bytes, attributes: int) -> bytes:
    """A GUID-defined section of OTHER_GUID: 8 bytes of its own after the fields."""
    return section(SECTION_GUID, OTHER_GUID + struct.pack("<HH", 32, attributes) + bytes(range(8)) + plain)


CONTAINERS = {
    "no": lambda plain, extended=False: plain,
    "lzma": guid_defined_lzma,
    "crc32": guid_defined_crc32,
    "other, readable": lambda plain, extended=False: guid_defined_other(plain, 0),
    "other, processing required": lambda plain, extended=False: guid_defined_other(plain, 1),
}


DEFAULT_PEI_FILES = (
    ffs(guid(1), PEI_CORE, sections(section(SECTION_PE32, fake_pe32(32))), alignment=16),
    peim(guid(2), fake_pe32(32), alignment=16, depex_size=10),
)


def pei_volume(polarity: int = 1, length: int = 0x4000, files: tuple[bytes, ...] = DEFAULT_PEI_FILES,
               alignment_log2: int = 7, top_file: bytes | None = None, extended_header: str = "in a pad file") -> bytes:
    return volume(VolumeSpec(PEI_VOLUME_NAME, length, polarity, alignment_log2, extended_header=extended_header),
                  list(files), top_file)


def trailing_file() -> bytes:
    """A file after the FV_IMAGE file in the outer volume, asking for 128-byte data alignment."""
    return ffs(guid(9), RAW, bytes(range(200)), alignment=128)


def nested_image(polarity: int = 1, pei: bytes | None = None, outer_length: int = 0x8000,
                 extended: bool = False, container: str = "lzma", after: list[bytes] | None = None,
                 outer_revision: int = 2) -> bytes:
    """Outer volume [FV_IMAGE file [LZMA [raw section, FV section [PEI volume]]], a raw
    file], then a second top-level volume with one more file. extended: the LZMA and
    FV sections with extended headers; container: the GUID-defined section around the
    PEI volume (CONTAINERS); after: the files after the FV_IMAGE file instead."""
    pei = pei_volume(polarity) if pei is None else pei
    stream = sections(section(SECTION_RAW, bytes(12)), section(SECTION_FV, pei, extended))
    fv_file = ffs(FV_IMAGE_FILE.bytes_le, FV_IMAGE, CONTAINERS[container](stream, extended))
    outer_spec = VolumeSpec(OUTER_VOLUME_NAME, outer_length, polarity, 4, outer_revision)
    outer = volume(outer_spec, [fv_file] + ([trailing_file()] if after is None else after))
    # A SEC core's data is sections, as every file type but RAW and pad files holds them.
    sec_core = ffs(guid(10), SEC_CORE, section(SECTION_RAW, bytes(96)))
    sec = volume(VolumeSpec(SEC_VOLUME_NAME, 0x1000, polarity, 12), [sec_core])
    return outer + sec


def flash_address(image: bytes, offset: int) -> int:
    """Where a byte of an image lies in the processor's address space: flash ends at 4 GiB."""
    return (1 << 32) - len(image) + offset


def prelinked_sec_core(image_base: int, alignment: int = 16) -> bytes:
    """A SEC core file whose PE32 image is linked to run at image_base."""
    return ffs(guid(11), SEC_CORE, sections(section(SECTION_PE32, fake_pe32(32, image_base=image_base))), alignment)


def with_prelinked_sec_core(polarity: int = 1, alignment: int = 16) -> bytes:
    """nested_image with a SEC core after the FV_IMAGE file, prelinked to run where it
    lies in flash (its PE32 image right after its file header and section header)."""
    draft = nested_image(polarity, after=[prelinked_sec_core(0, alignment)])
    at = draft.index(guid(11))
    image = nested_image(polarity, after=[prelinked_sec_core(flash_address(draft, at + 24 + 4), alignment)])
    if image.index(guid(11)) != at:
        raise ValueError("the SEC core moved when its ImageBase changed")
    return image
