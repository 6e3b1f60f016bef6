# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware volumes: EFI_FIRMWARE_VOLUME_HEADER with its block map, the extended
header, and the FFS files in it, read from bytes with every field checked before it
is used."""

import dataclasses
import functools
import struct
import uuid

from firmware.formats import ffs_file
from firmware.formats import fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.guid import GUID_SIZE, guid_text
from firmware.formats.layout import Header, align_up, declare, raw, u8, u16, u32, u64


@declare(size=56)
@dataclasses.dataclass(frozen=True)
class EFI_FIRMWARE_VOLUME_HEADER(Header):
    """The header up to its block map, which follows it."""

    ZeroVector: bytes = raw(16)
    FileSystemGuid: bytes = raw(16)
    FvLength: int = u64()
    Signature: bytes = raw(4)
    Attributes: int = u32()
    HeaderLength: int = u16()  # the block map included
    Checksum: int = u16()
    ExtHeaderOffset: int = u16()  # 0 without an extended header
    Reserved: int = u8()
    Revision: int = u8()


@declare(size=8)
@dataclasses.dataclass(frozen=True)
class EFI_FV_BLOCK_MAP_ENTRY(Header):
    """One run of blocks of one size; an entry of zeros ends the map."""

    NumBlocks: int = u32()
    Length: int = u32()


@declare(size=20)
@dataclasses.dataclass(frozen=True)
class EFI_FIRMWARE_VOLUME_EXT_HEADER(Header):
    FvName: bytes = raw(16)
    ExtHeaderSize: int = u32()  # its entries included


FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_OFFSET = EFI_FIRMWARE_VOLUME_HEADER.offset_of("Signature")
# The block map holds at least one entry and the {0, 0} end.
MIN_HEADER_LENGTH = EFI_FIRMWARE_VOLUME_HEADER.SIZE + 2 * EFI_FV_BLOCK_MAP_ENTRY.SIZE
EXT_HEADER_SIZE = EFI_FIRMWARE_VOLUME_EXT_HEADER.SIZE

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

# Each file starts 8-byte aligned from the volume's start.
FILE_ALIGNMENT = 8


def checksum16(data: bytes) -> int:
    """The 16-bit word that makes the words of data plus itself sum to zero modulo 2^16."""
    return -sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


@dataclasses.dataclass
class FfsEntry:
    """One FFS file of a volume, as stored there (State as the polarity has it)."""

    offset: int
    raw: bytes

    @functools.cached_property
    def header(self) -> ffs_file.EFI_FFS_FILE_HEADER:
        return ffs_file.read_file_header(self.raw)

    @property
    def name(self) -> bytes:
        return self.header.Name

    @property
    def type(self) -> int:
        return self.header.Type

    @property
    def attributes(self) -> int:
        return self.header.Attributes

    @property
    def state(self) -> int:
        return self.header.State

    @property
    def header_size(self) -> int:
        return self.header.SIZE

    @property
    def data(self) -> bytes:
        return self.raw[self.header_size :]

    @property
    def end(self) -> int:
        return self.offset + len(self.raw)

    @functools.cached_property
    def parsed_sections(self) -> fv_sections.ParsedStream:
        """The sections of the file's data (of a type that has them), read once for every
        reader of the file."""
        return fv_sections.read_stream(self.data)


def read_ffs_file(raw: bytes) -> FfsEntry:
    """An FFS file on its own, as the packer writes one; FormatError unless its sizes and
    checksums hold."""
    problems = ffs_file.file_problems(raw)
    if problems:
        raise FormatError("; ".join(problems))
    return FfsEntry(0, raw)


@dataclasses.dataclass
class Volume:
    """A parsed firmware volume; raw holds exactly FvLength bytes."""

    raw: bytes
    header: EFI_FIRMWARE_VOLUME_HEADER
    ext_header_offset: int  # 0 without an extended header (always so in a revision-1 volume)
    files: list[FfsEntry]
    first_file_offset: int

    @property
    def attributes(self) -> int:
        return self.header.Attributes

    @property
    def header_length(self) -> int:
        return self.header.HeaderLength

    @property
    def revision(self) -> int:
        return self.header.Revision

    @property
    def length(self) -> int:
        return len(self.raw)

    @property
    def file_system(self) -> bytes:
        return self.header.FileSystemGuid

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
        return EFI_FIRMWARE_VOLUME_EXT_HEADER.read(self.raw, self.ext_header_offset).FvName

    @property
    def title(self) -> str:
        return guid_text(self.name) if self.name else "(unnamed)"

    def stored_state(self, state: int) -> int:
        """A State byte as this volume stores it: inverted under erase polarity 1."""
        return state ^ 0xFF if self.erase_polarity else state

    def stored_file(self, lone: bytes) -> bytes:
        """A lone FFS file as this volume stores it: its State inverted under erase polarity 1."""
        return ffs_file.with_state(lone, self.stored_state(ffs_file.EFI_FFS_FILE_HEADER.read(lone).State))

    @property
    def has_top_file(self) -> bool:
        return bool(self.files) and self.files[-1].name == EFI_FFS_VOLUME_TOP_FILE_GUID

    def is_free_pad(self, entry: FfsEntry) -> bool:
        """A pad file as a volume builder writes it (no name, not fixed): its place may be
        taken. Any other file, a pad file named or fixed among them, is kept."""
        return (entry.type == ffs_file.EFI_FV_FILETYPE_FFS_PAD and not entry.attributes & ffs_file.FFS_ATTRIB_FIXED
                and entry.name == bytes([self.erased_byte]) * GUID_SIZE)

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
    if len(data) - offset < EFI_FIRMWARE_VOLUME_HEADER.SIZE:
        raise FormatError(f"truncated: the firmware volume header {where} runs past the end")
    header = EFI_FIRMWARE_VOLUME_HEADER.read(data, offset)
    length, header_length = header.FvLength, header.HeaderLength
    if header.Signature != FV_SIGNATURE:
        raise FormatError(f"no firmware volume signature {where}")
    if header_length < MIN_HEADER_LENGTH or header_length % 2 or header_length > length:
        raise FormatError(f"the firmware volume {where} has a bad HeaderLength {header_length:#x}")
    if offset + length > len(data):
        raise FormatError(
            f"truncated: the firmware volume {where} has FvLength {length:#x} "
            f"but only {len(data) - offset:#x} bytes follow"
        )
    raw = bytes(data[offset : offset + length])
    if checksum16(raw[:header_length]):
        raise FormatError(f"the firmware volume header {where} has a bad checksum")
    if header.Revision not in (EFI_FVH_REVISION, EFI_FVH_REVISION_1):
        raise FormatError(f"the firmware volume {where} has revision {header.Revision}, not {EFI_FVH_REVISION} "
                          f"(or {EFI_FVH_REVISION_1}, the volume before PI)")
    ext_offset = 0 if header.Revision == EFI_FVH_REVISION_1 else header.ExtHeaderOffset
    first = header_length
    if ext_offset:
        if ext_offset < header_length or ext_offset + EXT_HEADER_SIZE > length:
            raise FormatError(f"the firmware volume {where} has a bad ExtHeaderOffset {ext_offset:#x}")
        ext_size = EFI_FIRMWARE_VOLUME_EXT_HEADER.read(raw, ext_offset).ExtHeaderSize
        if ext_size < EXT_HEADER_SIZE or ext_offset + ext_size > length:
            raise FormatError(f"the firmware volume {where} has an extended header of size {ext_size:#x} "
                              f"at {ext_offset:#x}, which does not fit it")
        first = ext_offset + ext_size
    volume = Volume(raw, header, ext_offset, [], align_up(first, FILE_ALIGNMENT))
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
        # A size that does not cover the header would leave the walk where it is.
        size = ffs_file.file_size(raw, offset)
        if size < ffs_file.file_header_size(raw, offset) or offset + size > len(raw):
            name = ffs_file.EFI_FFS_FILE_HEADER.read(raw, offset).Name
            raise FormatError(f"the file {guid_text(name)} at {offset:#x} of the volume {where} "
                              f"has size {size:#x}, past the volume's end")
        files.append(FfsEntry(offset, raw[offset : offset + size]))
        offset = align_up(offset + size, FILE_ALIGNMENT)
    return files


def _block_map_ends_the_header(image: bytes, start: int, header_length: int) -> bool:
    """The block map's entries reach, with the {0, 0} end, exactly to HeaderLength."""
    first = start + EFI_FIRMWARE_VOLUME_HEADER.SIZE
    offset = first
    end = start + header_length
    while offset + EFI_FV_BLOCK_MAP_ENTRY.SIZE <= min(end, len(image)):
        entry = EFI_FV_BLOCK_MAP_ENTRY.read(image, offset)
        offset += EFI_FV_BLOCK_MAP_ENTRY.SIZE
        if entry.NumBlocks == 0 and entry.Length == 0:
            return offset == end and offset > first + EFI_FV_BLOCK_MAP_ENTRY.SIZE
        if entry.NumBlocks == 0 or entry.Length == 0:
            return False
    return False


def _is_volume_header(image: bytes, start: int) -> bool:
    """Whether the "_FVH" found belongs to a volume header, intact or damaged, rather
    than to other data between volumes: its checksum holds, or its file system is one
    firmware uses, or its block map ends where its HeaderLength says. A damaged
    header is then an error, never skipped for what may be found inside its volume."""
    if start < 0 or len(image) - start < EFI_FIRMWARE_VOLUME_HEADER.SIZE:
        return False
    header = EFI_FIRMWARE_VOLUME_HEADER.read(image, start)
    if header.FileSystemGuid in KNOWN_FILE_SYSTEMS:
        return True
    header_length = header.HeaderLength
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
            offset = found + len(FV_SIGNATURE) - FV_SIGNATURE_OFFSET
            continue
        volume = parse_volume(image, start, f"at {start:#x} of the image")
        volumes.append((start, volume))
        offset = start + volume.length
    if not volumes:
        raise FormatError("not a firmware image: no firmware volume (\"_FVH\" signature) found")
    return volumes
