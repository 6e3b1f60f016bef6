# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware volumes: EFI_FIRMWARE_VOLUME_HEADER, its extended header, and the FFS
files in it, read from bytes and laid out again the way a volume builder does."""

import dataclasses
import struct
import uuid

import ffs_file

FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_OFFSET = 40
# ZeroVector, FileSystemGuid, FvLength, Signature, Attributes, HeaderLength,
# Checksum, ExtHeaderOffset, Reserved, Revision; the block map follows.
FV_FIXED_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
# The block map holds at least one entry and the {0, 0} end.
MIN_HEADER_LENGTH = FV_FIXED_HEADER.size + 16
EXT_HEADER_SIZE = 20  # FvName, ExtHeaderSize

EFI_FVB2_ERASE_POLARITY = 0x00000800
EFI_FVB2_ALIGNMENT_SHIFT = 16
EFI_FVB2_ALIGNMENT_MASK = 0x1F

EFI_FIRMWARE_FILE_SYSTEM2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
EFI_FIRMWARE_FILE_SYSTEM3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le
# The volume top file: the reset vector sits at the very end of the volume.
EFI_FFS_VOLUME_TOP_FILE_GUID = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09").bytes_le

FILE_ALIGNMENT = 8


class ImageError(ValueError):
    """The image, a volume or a file in it cannot be used as asked; the message says why."""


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
    ext_header_offset: int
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
    def erase_polarity(self) -> int:
        return 1 if self.attributes & EFI_FVB2_ERASE_POLARITY else 0

    @property
    def erased_byte(self) -> int:
        return 0xFF if self.erase_polarity else 0x00

    @property
    def alignment(self) -> int:
        """The alignment of the volume's start that its attributes guarantee."""
        return 1 << ((self.attributes >> EFI_FVB2_ALIGNMENT_SHIFT) & EFI_FVB2_ALIGNMENT_MASK)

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

    def free_space(self) -> tuple[int, int]:
        """Where new files go: after the last file, up to the end. In a volume ending in
        the volume top file, which must stay at the very end, up to that file, over the
        pad files in front of it."""
        files = self.files
        limit = self.length
        if self.has_top_file:
            limit = files[-1].offset
            files = files[:-1]
            while files and files[-1].type == ffs_file.EFI_FV_FILETYPE_FFS_PAD:
                files = files[:-1]
        start = align_up(files[-1].end, FILE_ALIGNMENT) if files else self.first_file_offset
        return start, limit


def parse_volume(data: bytes, offset: int, where: str) -> Volume:
    """The volume whose header starts at offset; where names that place in messages."""
    if len(data) - offset < FV_FIXED_HEADER.size:
        raise ImageError(f"truncated: the firmware volume header {where} runs past the end")
    (_, _, length, signature, attributes, header_length, _, ext_offset, _, _) = FV_FIXED_HEADER.unpack_from(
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
    first = header_length
    if ext_offset:
        if ext_offset < header_length or ext_offset + EXT_HEADER_SIZE > length:
            raise ImageError(f"the firmware volume {where} has a bad ExtHeaderOffset {ext_offset:#x}")
        (ext_size,) = struct.unpack_from("<I", raw, ext_offset + 16)
        first = ext_offset + max(ext_size, EXT_HEADER_SIZE)
    volume = Volume(raw, attributes, header_length, ext_offset, [], align_up(first, FILE_ALIGNMENT))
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


def _plausible_header(image: bytes, start: int) -> bool:
    """The "_FVH" found sits in a volume header (revision 1 or 2, a header length
    that holds a block map) rather than in other data between volumes."""
    if start < 0 or len(image) - start < FV_FIXED_HEADER.size:
        return start >= 0
    fields = FV_FIXED_HEADER.unpack_from(image, start)
    header_length, revision = fields[5], fields[9]
    return revision in (1, 2) and MIN_HEADER_LENGTH <= header_length <= 0x1000


def find_volumes(image: bytes) -> list[tuple[int, Volume]]:
    """The volumes laid end to end in a flash image, with their offsets."""
    volumes = []
    offset = 0
    while True:
        found = image.find(FV_SIGNATURE, offset + FV_SIGNATURE_OFFSET)
        if found < 0:
            break
        start = found - FV_SIGNATURE_OFFSET
        if not _plausible_header(image, start):
            offset = found + 4 - FV_SIGNATURE_OFFSET
            continue
        volume = parse_volume(image, start, f"at {start:#x} of the image")
        volumes.append((start, volume))
        offset = start + volume.length
    if not volumes:
        raise ImageError("not a firmware image: no firmware volume (\"_FVH\" signature) found")
    return volumes


def pad_file(volume: Volume, size: int) -> bytes:
    """A pad file of size bytes: no name (erased bytes), attributes 0, erased data."""
    if size < ffs_file.FILE_HEADER_SIZE or size > ffs_file.MAX_SIZE:
        raise ImageError(f"cannot make a pad file of {size:#x} bytes in the volume {volume.title}")
    erased = bytes([volume.erased_byte])
    data = erased * (size - ffs_file.FILE_HEADER_SIZE)
    state = volume.stored_state(ffs_file.EFI_FILE_DATA_VALID_STATE)
    return ffs_file.file_header(erased * 16, ffs_file.EFI_FV_FILETYPE_FFS_PAD, 0, data, state) + data


@dataclasses.dataclass(frozen=True)
class Constraint:
    """The byte at offset_in_file must sit at a multiple of alignment from the volume's start."""

    offset_in_file: int
    alignment: int


def find_place(start: int, constraints: list[Constraint]) -> int | None:
    """The first 8-aligned offset from start meeting every constraint, leaving either no
    gap or one that a pad file's header fits in; None if there is none."""
    largest = max([FILE_ALIGNMENT] + [c.alignment for c in constraints])
    candidate = align_up(start, FILE_ALIGNMENT)
    last = candidate + ffs_file.FILE_HEADER_SIZE + largest
    while candidate <= last:
        gap = candidate - start
        if (gap == 0 or gap >= ffs_file.FILE_HEADER_SIZE) and all(
            (candidate + c.offset_in_file) % c.alignment == 0 for c in constraints
        ):
            return candidate
        candidate += FILE_ALIGNMENT
    return None


def data_constraint(raw: bytes) -> Constraint:
    return Constraint(file_header_size(raw), ffs_file.data_alignment(raw[19]))


class VolumeWriter:
    """Appends files to a volume's free space, each behind a pad file where needed."""

    def __init__(self, volume: Volume, start: int | None = None):
        self.volume = volume
        free_start, self.limit = volume.free_space()
        self.start = free_start if start is None else start
        self.chunks: list[tuple[int, bytes]] = []

    def append(self, raw: bytes, constraints: list[Constraint]) -> tuple[int, int]:
        """Places raw (State already as the volume stores it); returns (offset, pad bytes)."""
        offset = find_place(self.start, constraints)
        if offset is None:
            wanted = ", ".join(f"offset {c.offset_in_file:#x} at a multiple of {c.alignment:#x}" for c in constraints)
            raise ImageError(f"the file {guid_text(raw[:16])} cannot be aligned: no 8-byte aligned place puts its {wanted}")
        if offset + len(raw) > self.limit:
            raise ImageError(
                f"no room: the volume {self.volume.title} has {max(0, self.limit - self.start):#x} bytes free, "
                f"the file {guid_text(raw[:16])} needs {offset + len(raw) - self.start:#x}"
            )
        pad = offset - self.start
        if pad:
            self.chunks.append((self.start, pad_file(self.volume, pad)))
        self.chunks.append((offset, raw))
        self.start = align_up(offset + len(raw), FILE_ALIGNMENT)
        return offset, pad

    def volume_bytes(self, keep_up_to: int | None = None) -> bytes:
        """The volume with the appended files. With keep_up_to, the bytes from there to
        the limit are erased first (files moved away); without, the free space written
        must be erased already."""
        out = bytearray(self.volume.raw)
        erased = self.volume.erased_byte
        top_file = self.volume.has_top_file
        if keep_up_to is None and top_file:
            keep_up_to = self.volume.free_space()[0]  # the pad files before the top file go
        if keep_up_to is not None:
            out[keep_up_to : self.limit] = bytes([erased]) * (self.limit - keep_up_to)
        elif self.chunks:
            first, end = self.volume.free_space()[0], self.start
            dirty = next((at for at in range(first, min(end, self.limit)) if out[at] != erased), None)
            if dirty is not None:
                raise ImageError(f"the free space of the volume {self.volume.title} holds data at {dirty:#x}")
        for offset, raw in self.chunks:
            out[offset : offset + len(raw)] = raw
        if top_file and self.start < self.limit:
            # No erased gap before the top file: a walk of the files would end there.
            gap = self.limit - self.start
            if gap < ffs_file.FILE_HEADER_SIZE:
                raise ImageError(
                    f"no room: {gap} bytes would be left before the volume top file of {self.volume.title}, "
                    "too few for a pad file"
                )
            out[self.start : self.limit] = pad_file(self.volume, gap)
        return bytes(out)


def replace_file(volume: Volume, index: int, new_raw: bytes) -> bytes:
    """The volume with file index replaced by new_raw (at the same offset); the files after
    it are laid out again behind it, with new pad files, when its size changed."""
    old = volume.files[index]
    if len(new_raw) == len(old.raw):
        out = bytearray(volume.raw)
        out[old.offset : old.end] = new_raw
        return bytes(out)
    following = [f for f in volume.files[index + 1 :] if f.type != ffs_file.EFI_FV_FILETYPE_FFS_PAD]
    if following and following[-1].name == EFI_FFS_VOLUME_TOP_FILE_GUID:
        following = following[:-1]  # stays at the volume's end
    writer = VolumeWriter(volume, start=old.offset)
    writer.limit = volume.free_space()[1]
    if old.offset + len(new_raw) > writer.limit:
        raise ImageError(
            f"no room: the file {guid_text(old.name)} grows to {len(new_raw):#x} bytes, "
            f"more than the volume {volume.title} can hold"
        )
    writer.chunks.append((old.offset, new_raw))
    writer.start = align_up(old.offset + len(new_raw), FILE_ALIGNMENT)
    for entry in following:
        writer.append(entry.raw, [data_constraint(entry.raw)])
    return writer.volume_bytes(keep_up_to=old.offset)


def rebuild_file(entry: FfsEntry, data: bytes) -> bytes:
    """The file with new data: sizes and checksums again, State and all else as stored."""
    attributes = entry.attributes
    header_size = entry.header_size
    if not attributes & ffs_file.FFS_ATTRIB_LARGE_FILE and header_size + len(data) > ffs_file.MAX_SIZE:
        raise ImageError(f"no room: the file {guid_text(entry.name)} would outgrow a 24-bit size")
    header = ffs_file.file_header(entry.name, entry.type, attributes, data, entry.state)
    return header + data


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
