# SPDX-License-Identifier: BSD-2-Clause-Patent
"""A minimal firmware volume around one FFS file, laid out as a volume builder does,
so that tools that read only whole volumes can parse the file."""

import struct
import uuid

EFI_FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
FV_SIGNATURE = b"_FVH"
FV_REVISION = 2
BLOCK_SIZE = 0x1000
ERASED = 0xFF

# EFI_FVB2_READ_ENABLED_CAP | READ_STATUS | MEMORY_MAPPED | ERASE_POLARITY, and the
# volume aligned to its block size (EFI_FVB2_ALIGNMENT_4K).
FV_ATTRIBUTES = 0x00000002 | 0x00000004 | 0x00000400 | 0x00000800 | (12 << 16)

# Header up to the block map, then one {NumBlocks, Length} entry and the {0, 0} end.
FV_HEADER_SIZE = 0x38 + 8 + 8
FFS_HEADER_SIZE = 24
FFS_FILE_ALIGNMENT = 8
EFI_FV_FILETYPE_FFS_PAD = 0xF0
FFS_FIXED_CHECKSUM = 0xAA
FFS_DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4096, 32768, 65536)


def _checksum8(data: bytes) -> int:
    return -sum(data) & 0xFF


def _checksum16(data: bytes) -> int:
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


def _in_erase_polarity_1(ffs: bytes) -> bytes:
    """A volume with erase polarity 1 stores every State bit inverted."""
    return ffs[:23] + bytes([ffs[23] ^ 0xFF]) + ffs[24:]


def _pad_file(size: int) -> bytes:
    header = bytearray(16) + struct.pack("<BBBB", 0, FFS_FIXED_CHECKSUM, EFI_FV_FILETYPE_FFS_PAD, 0)
    header += size.to_bytes(3, "little") + b"\0"
    header[16] = _checksum8(bytes(header[:16]) + bytes(2) + header[18:23] + b"\0")
    header[23] = 0x07
    return _in_erase_polarity_1(bytes(header)) + bytes([ERASED]) * (size - FFS_HEADER_SIZE)


def _file_offset(ffs: bytes) -> int:
    """Where the file goes so that its data meets FFS_ATTRIB_DATA_ALIGNMENT."""
    alignment = FFS_DATA_ALIGNMENTS[(ffs[19] >> 3) & 7]
    offset = FV_HEADER_SIZE
    while (offset + FFS_HEADER_SIZE) % alignment:
        offset += FFS_FILE_ALIGNMENT
        # A gap before the file must be able to hold a pad file's header.
        while FV_HEADER_SIZE < offset < FV_HEADER_SIZE + FFS_HEADER_SIZE:
            offset += FFS_FILE_ALIGNMENT
    return offset


def wrap_in_volume(ffs: bytes) -> bytes:
    """An FFS2 volume with erase polarity 1 holding the file, the rest erased."""
    offset = _file_offset(ffs)
    length = -(-(offset + len(ffs)) // BLOCK_SIZE) * BLOCK_SIZE
    header = bytearray(
        bytes(16)
        + EFI_FIRMWARE_FILE_SYSTEM2_GUID
        + struct.pack("<Q4sIHHHBB", length, FV_SIGNATURE, FV_ATTRIBUTES, FV_HEADER_SIZE, 0, 0, 0, FV_REVISION)
        + struct.pack("<IIII", length // BLOCK_SIZE, BLOCK_SIZE, 0, 0)
    )
    struct.pack_into("<H", header, 0x32, _checksum16(bytes(header)))
    body = b"" if offset == FV_HEADER_SIZE else _pad_file(offset - FV_HEADER_SIZE)
    volume = bytes(header) + body + _in_erase_polarity_1(ffs)
    return volume + bytes([ERASED]) * (length - len(volume))


class VolumeFormatError(ValueError):
    """The bytes do not parse as a firmware volume."""


def read_volume(raw: bytes) -> tuple[dict, list[tuple[int, bytes]]]:
    """Header facts of the volume at the start of raw and its files as (offset, bytes).

    Checks the signature, the header checksum and that every file lies inside the
    volume; files are read 8-byte aligned until a header of erased bytes."""
    if len(raw) < 0x38 or raw[40:44] != FV_SIGNATURE:
        raise VolumeFormatError("no _FVH signature at offset 40")
    (length,) = struct.unpack_from("<Q", raw, 32)
    # The signature sits between FvLength and Attributes.
    attributes, header_length, _, ext_offset = struct.unpack_from("<IHHH", raw, 44)
    if length > len(raw) or _checksum16(raw[:header_length]) != 0:
        raise VolumeFormatError("volume length or header checksum wrong")
    erased = 0xFF if attributes & 0x800 else 0x00
    first = header_length
    name = None
    if ext_offset:
        name = uuid.UUID(bytes_le=raw[ext_offset : ext_offset + 16])
        first = ext_offset + struct.unpack_from("<I", raw, ext_offset + 16)[0]
    facts = {"length": length, "attributes": attributes, "erased": erased, "name": name}
    files = []
    offset = -(-first // FFS_FILE_ALIGNMENT) * FFS_FILE_ALIGNMENT
    free = bytes([erased]) * FFS_HEADER_SIZE
    while offset + FFS_HEADER_SIZE <= length and raw[offset : offset + FFS_HEADER_SIZE] != free:
        size = int.from_bytes(raw[offset + 20 : offset + 23], "little")
        if size < FFS_HEADER_SIZE or offset + size > length:
            raise VolumeFormatError(f"file at {offset:#x} of size {size:#x} leaves the volume")
        files.append((offset, raw[offset : offset + size]))
        offset = -(-(offset + size) // FFS_FILE_ALIGNMENT) * FFS_FILE_ALIGNMENT
    if any(b != erased for b in raw[offset:length]):
        raise VolumeFormatError(f"the free space from {offset:#x} is not erased")
    return facts, files
