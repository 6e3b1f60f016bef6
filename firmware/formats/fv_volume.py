# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware volumes: EFI_FIRMWARE_VOLUME_HEADER, its extended header, and the FFS
files in it, read from bytes with every field checked before it is used."""

import dataclasses
import struct
import uuid

from firmware.formats import ffs_file
from firmware.formats.errors import ImageError

FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_OFFSET = 40
# ZeroVector, FileSystemGuid, FvLength, Signature, Attributes, HeaderLength,
# Checksum, ExtHeaderOffset, Reserved, Revision; the block map follows.
FV_FIXED_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
# NumBlocks, Length; a {0, 0} entry ends the map.
BLOCK_MAP_ENTRY = struct.Struct("<II")
# The block map holds at least one entry and the {0, 0} end.
MIN_HEADER_LENGTH = FV_FIXED_HEADER.size + 2 * BLOCK_MAP_ENTRY.size
EXT_HEADER_SIZE = 20  # FvName, ExtHeaderSize

# Revision 2 is the PI volume. Revision 1, the volume before it, has no extended
# header (those bytes are reserved), alignment flags in place of EFI_FVB2_ALIGNMENT,
# and its files carry 0x5A where a file without its own data checksum has 0xAA.
EFI_FVH_REVISION = 2
EFI_FVH_REVISION_1 = 1
FFS_FIXED_CHECKSUM_REVISION_1 = 0x5A

EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_ALIGNMENT_SHIFT = 16
EFI_FVB2_ALIGNMENT_MASK = 0x1F

EFI_FIRMWARE_FILE_SYSTEM_GUID = uuid.UUID("7A9354D9-0468-444A-81CE-0BF617D890DF").bytes_le
EFI_FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
EFI_FIRMWARE_FILE_SYSTEM3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le
# The variable store's volume.
EFI_SYSTEM_NV_DATA_FV_GUID = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50").bytes_le
KNOWN_FILE_SYSTEMS = (EFI_FIRMWARE_FILE_SYSTEM_GUID, EFI_FIRMWARE_FILE_SYSTEM2_GUID, EFI_FIRMWARE_FILE_SYSTEM3_GUID,
                      EFI_SYSTEM_NV_DATA_FV_GUID)
# The volume top file: the reset vector sits at the very end of the volume.
EFI_FFS_VOLUME_TOP_FILE_GUID = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09").bytes_le

FILE_ALIGNMENT = 8


def guid_text(raw: bytes) -> str:
    return "{" + str(uuid.UUID(bytes_le=raw)).upper() + "}"


def align_up(value: int, alignment: int) -> int:
    return -(-value // alignment) * alignment


def checksum16(data: bytes) -> int:
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


@dataclasses.dataclass
class FfsEntry:
    """One FFS file of a volume, as stored there (State as the polarity has it)."""

    offset: int
    raw: bytes

    @property
    def name(self) -> bytes:
        return self.raw[:16]

    @property
    def type(self) -> int:
        return self.raw[18]

    @property
    def attributes(self) -> int:
        return self.raw[19]

    @property
    def state(self) -> int:
        return self.raw[23]

    @property
    def header_size(self) -> int:
        return file_header_size(self.raw)

    @property
    def data(self) -> bytes:
        return self.raw[self.header_size :]

    @property
    def end(self) -> int:
        return self.offset + len(self.raw)


def file_header_size(raw: bytes) -> int:
    if raw[19] & ffs_file.FFS_ATTRIB_LARGE_FILE:
        return ffs_file.LARGE_FILE_HEADER_SIZE
    return ffs_file.FILE_HEADER_SIZE


def file_size(raw: bytes) -> int:
    """The size an FFS header declares: the 24-bit Size, or ExtendedSize for a large file."""
    if raw[19] & ffs_file.FFS_ATTRIB_LARGE_FILE:
        if len(raw) < ffs_file.LARGE_FILE_HEADER_SIZE:
            return -1
        return int.from_bytes(raw[24:32], "little")
    return int.from_bytes(raw[20:23], "little")


@dataclasses.dataclass
class Volume:
    """A parsed firmware volume; raw holds exactly FvLength bytes."""

    raw: bytes
    attributes: int
    header_length: int
    revision: int
    ext_header_offset: int  # 0 without an extended header
    files: list[FfsEntry]
    first_file_offset: int

    @property
    def length(self) -> int:
        return len(self.raw)

    @property
    def file_system(self) -> bytes:
        return self.raw[16:32]

    @property
    def has_files(self) -> bool:
        return self.file_system in (EFI_FIRMWARE_FILE_SYSTEM2_GUID, EFI_FIRMWARE_FILE_SYSTEM3_GUID)

    @property
    def holds_large_files(self) -> bool:
        """Files with the 64-bit ExtendedSize exist in FFS3 volumes only."""
        return self.file_system == EFI_FIRMWARE_FILE_SYSTEM3_GUID

    @property
    def erase_polarity(self) -> int:
        return 1 if self.attributes & EFI_FVB2_ERASE_POLARITY else 0

    @property
    def erased_byte(self) -> int:
        return 0xFF if self.erase_polarity else 0x00

    @property
    def alignment(self) -> int:
        """The alignment of the volume's start that its attributes guarantee. A
        revision-1 volume's alignment flags are not a promise about its start: only
        the 8 bytes every file start keeps are taken for granted there."""
        if self.revision == EFI_FVH_REVISION_1:
            return FILE_ALIGNMENT
        return 1 << ((self.attributes >> EFI_FVB2_ALIGNMENT_SHIFT) & EFI_FVB2_ALIGNMENT_MASK)

    @property
    def fixed_file_checksum(self) -> int:
        """IntegrityCheck.Checksum.File of a file without FFS_ATTRIB_CHECKSUM here."""
        if self.revision == EFI_FVH_REVISION_1:
            return FFS_FIXED_CHECKSUM_REVISION_1
        return ffs_file.FFS_FIXED_CHECKSUM

    @property
    def name(self) -> bytes | None:
        """FvName of the extended header, if the volume has one."""
        if not self.ext_header_offset:
            return None
        return self.raw[self.ext_header_offset : self.ext_header_offset + 16]

    @property
    def title(self) -> str:
        return guid_text(self.name) if self.name else "(unnamed)"

    def stored_state(self, state: int) -> int:
        """A State byte as this volume stores it: inverted under erase polarity 1."""
        return state ^ 0xFF if self.erase_polarity else state

    @property
    def has_top_file(self) -> bool:
        return bool(self.files) and self.files[-1].name == EFI_FFS_VOLUME_TOP_FILE_GUID

    def is_free_pad(self, entry: FfsEntry) -> bool:
        """A pad file as a volume builder writes it (no name, not fixed): its place may be
        taken. Any other file, a pad file named or fixed among them, is kept."""
        return (entry.type == ffs_file.EFI_FV_FILETYPE_FFS_PAD and not entry.attributes & ffs_file.FFS_ATTRIB_FIXED
                and entry.name == bytes([self.erased_byte]) * 16)

    def free_space(self) -> tuple[int, int]:
        """Where new files go: after the last file, up to the end. In a volume ending in
        the volume top file, which must stay at the very end, up to that file, over the
        pad files in front of it."""
        files = self.files
        limit = self.length
        if self.has_top_file:
            limit = files[-1].offset
            files = files[:-1]
            while files and self.is_free_pad(files[-1]):
                files = files[:-1]
        start = align_up(files[-1].end, FILE_ALIGNMENT) if files else self.first_file_offset
        return start, limit

    def data_in_free_space(self) -> int | None:
        """The first byte of the free space that is not erased (pad files before a top
        file aside), if any: a walk of the files after new ones would run into it."""
        start, limit = self.free_space()
        erased = bytes([self.erased_byte])
        covered = [(entry.offset, entry.end) for entry in self.files if start <= entry.offset < limit]
        at = start
        for low, high in covered + [(limit, limit)]:
            region = self.raw[at:low]
            stray = len(region) - len(region.lstrip(erased))
            if stray < len(region):
                return at + stray
            at = max(at, high)
        return None


def parse_volume(data: bytes, offset: int, where: str) -> Volume:
    """The volume whose header starts at offset; where names that place in messages."""
    if len(data) - offset < FV_FIXED_HEADER.size:
        raise ImageError(f"truncated: the firmware volume header {where} runs past the end")
    (_, _, length, signature, attributes, header_length, _, ext_offset, _, revision) = FV_FIXED_HEADER.unpack_from(
        data, offset
    )
    if signature != FV_SIGNATURE:
        raise ImageError(f"no firmware volume signature {where}")
    if header_length < MIN_HEADER_LENGTH or header_length % 2 or header_length > length:
        raise ImageError(f"the firmware volume {where} has a bad HeaderLength {header_length:#x}")
    if offset + length > len(data):
        raise ImageError(
            f"truncated: the firmware volume {where} has FvLength {length:#x} "
            f"but only {len(data) - offset:#x} bytes follow"
        )
    raw = bytes(data[offset : offset + length])
    if checksum16(raw[:header_length]):
        raise ImageError(f"the firmware volume header {where} has a bad checksum")
    if revision not in (EFI_FVH_REVISION, EFI_FVH_REVISION_1):
        raise ImageError(f"the firmware volume {where} has revision {revision}, not {EFI_FVH_REVISION} "
                         f"(or {EFI_FVH_REVISION_1}, the volume before PI)")
    if revision == EFI_FVH_REVISION_1:
        ext_offset = 0
    first = header_length
    if ext_offset:
        if ext_offset < header_length or ext_offset + EXT_HEADER_SIZE > length:
            raise ImageError(f"the firmware volume {where} has a bad ExtHeaderOffset {ext_offset:#x}")
        (ext_size,) = struct.unpack_from("<I", raw, ext_offset + 16)
        if ext_size < EXT_HEADER_SIZE or ext_offset + ext_size > length:
            raise ImageError(f"the firmware volume {where} has an extended header of size {ext_size:#x} "
                             f"at {ext_offset:#x}, which does not fit it")
        first = ext_offset + ext_size
    volume = Volume(raw, attributes, header_length, revision, ext_offset, [], align_up(first, FILE_ALIGNMENT))
    if volume.has_files:
        volume.files = _walk_files(volume, where)
    return volume


def _walk_files(volume: Volume, where: str) -> list[FfsEntry]:
    raw = volume.raw
    erased_header = bytes([volume.erased_byte]) * ffs_file.FILE_HEADER_SIZE
    files = []
    offset = volume.first_file_offset
    while offset + ffs_file.FILE_HEADER_SIZE <= len(raw):
        if raw[offset : offset + ffs_file.FILE_HEADER_SIZE] == erased_header:
            break
        size = file_size(raw[offset : offset + ffs_file.LARGE_FILE_HEADER_SIZE])
        if size < file_header_size(raw[offset : offset + 24]) or offset + size > len(raw):
            raise ImageError(
                f"the file {guid_text(raw[offset:offset + 16])} at {offset:#x} of the volume {where} "
                f"has size {size:#x}, past the volume's end"
            )
        files.append(FfsEntry(offset, raw[offset : offset + size]))
        offset = align_up(offset + size, FILE_ALIGNMENT)
    return files


def _block_map_ends_the_header(image: bytes, start: int, header_length: int) -> bool:
    """The block map's entries reach, with the {0, 0} end, exactly to HeaderLength."""
    offset = start + FV_FIXED_HEADER.size
    end = start + header_length
    while offset + BLOCK_MAP_ENTRY.size <= min(end, len(image)):
        blocks, length = BLOCK_MAP_ENTRY.unpack_from(image, offset)
        offset += BLOCK_MAP_ENTRY.size
        if blocks == 0 and length == 0:
            return offset == end and offset > start + FV_FIXED_HEADER.size + BLOCK_MAP_ENTRY.size
        if blocks == 0 or length == 0:
            return False
    return False


def _is_volume_header(image: bytes, start: int) -> bool:
    """Whether the "_FVH" found belongs to a volume header, intact or damaged, rather
    than to other data between volumes: its checksum holds, or its file system is one
    firmware uses, or its block map ends where its HeaderLength says. A damaged
    header is then an error, never skipped for what may be found inside its volume."""
    if start < 0 or len(image) - start < FV_FIXED_HEADER.size:
        return False
    fields = FV_FIXED_HEADER.unpack_from(image, start)
    file_system, header_length = fields[1], fields[5]
    if file_system in KNOWN_FILE_SYSTEMS:
        return True
    if header_length < MIN_HEADER_LENGTH or header_length % 2 or start + header_length > len(image):
        return False
    return not checksum16(image[start : start + header_length]) or _block_map_ends_the_header(
        image, start, header_length)


def find_volumes(image: bytes) -> list[tuple[int, Volume]]:
    """The volumes laid end to end in a flash image, with their offsets."""
    volumes = []
    offset = 0
    while True:
        found = image.find(FV_SIGNATURE, offset + FV_SIGNATURE_OFFSET)
        if found < 0:
            break
        start = found - FV_SIGNATURE_OFFSET
        if not _is_volume_header(image, start):
            offset = found + 4 - FV_SIGNATURE_OFFSET
            continue
        volume = parse_volume(image, start, f"at {start:#x} of the image")
        volumes.append((start, volume))
        offset = start + volume.length
    if not volumes:
        raise ImageError("not a firmware image: no firmware volume (\"_FVH\" signature) found")
    return volumes


def file_problems(raw: bytes) -> list[str]:
    """What is wrong with an FFS file on its own: sizes and checksums."""
    if len(raw) < ffs_file.FILE_HEADER_SIZE:
        return [f"{len(raw)} bytes cannot hold an FFS file header"]
    size = file_size(raw)
    if size != len(raw):
        return [f"its header gives size {size:#x} but the file has {len(raw):#x} bytes"]
    header_size = file_header_size(raw)
    problems = []
    if ffs_file.header_checksum(raw[:header_size]) != raw[16]:
        problems.append("bad header checksum")
    if ffs_file.file_checksum(raw[19], raw[header_size:]) != raw[17]:
        problems.append("bad data checksum")
    return problems
