# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Laying FFS files out in a volume the way a volume builder does: each file 8-byte
aligned from the volume's start, a pad file in front where an alignment needs one,
and files that must stay where they are left there."""

import dataclasses

from firmware.formats import ffs_file
from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import EFI_FFS_VOLUME_TOP_FILE_GUID, FILE_ALIGNMENT, FfsEntry, Volume
from firmware.formats.guid import GUID_SIZE, guid_text
from firmware.formats.layout import align_up

# The largest pad file with a 24-bit size that keeps the next file 8-byte aligned.
MAX_PAD_FILE = ffs_file.MAX_SIZE & ~(FILE_ALIGNMENT - 1)


def pad_files(volume: Volume, size: int) -> bytes:
    """Pad files filling size bytes: no name (erased bytes), attributes 0, erased data;
    more than one where one would outgrow its 24-bit size."""
    if size < ffs_file.FILE_HEADER_SIZE:
        raise FormatError(f"cannot make a pad file of {size:#x} bytes in the volume {volume.title}")
    erased_name = bytes([volume.erased_byte]) * GUID_SIZE
    named = next((entry for entry in volume.files if entry.name == erased_name and not volume.is_free_pad(entry)),
                 None)
    if named:
        raise FormatError(f"the file at {named.offset:#x} of the volume {volume.title} is named "
                          f"{guid_text(erased_name)} like a pad file; a new pad file would share its name")
    out = b""
    while size:
        piece = size
        if piece > MAX_PAD_FILE:
            # Leave the last piece room for a header of its own.
            piece = min(MAX_PAD_FILE, (size - ffs_file.FILE_HEADER_SIZE) & ~(FILE_ALIGNMENT - 1))
        erased = bytes([volume.erased_byte])
        data = erased * (piece - ffs_file.FILE_HEADER_SIZE)
        state = volume.stored_state(ffs_file.EFI_FILE_DATA_VALID_STATE)
        out += ffs_file.build_file_header(erased_name, ffs_file.EFI_FV_FILETYPE_FFS_PAD, 0, data, state,
                                          volume.fixed_file_checksum) + data
        size -= piece
    return out


@dataclasses.dataclass(frozen=True)
class Constraint:
    """The byte at offset_in_file must sit at a multiple of alignment (a power of two)
    from the volume's start."""

    offset_in_file: int
    alignment: int


def keep_residue(offset: int, alignment: int) -> Constraint:
    """Whatever the file's bytes needed at offset, they keep at a move by a multiple of alignment."""
    return Constraint(-offset % alignment, alignment)


def find_place(start: int, constraints: list[Constraint]) -> int | None:
    """The first 8-aligned offset from start meeting every constraint, leaving either no
    gap or one that a pad file's header fits in; None if there is none. The alignments
    are powers of two, so the largest one decides and the others must agree with it."""
    rules = sorted(constraints + [Constraint(0, FILE_ALIGNMENT)], key=lambda c: c.alignment, reverse=True)
    for rule in rules:
        if rule.alignment <= 0 or rule.alignment & (rule.alignment - 1):
            raise FormatError(f"internal: alignment {rule.alignment:#x} is not a power of two")
    modulus = rules[0].alignment
    residue = -rules[0].offset_in_file % modulus
    if any((residue + rule.offset_in_file) % rule.alignment for rule in rules[1:]):
        return None
    candidate = start + (residue - start) % modulus
    while 0 < candidate - start < ffs_file.FILE_HEADER_SIZE:
        candidate += modulus
    return candidate


def _name(raw: bytes) -> str:
    return guid_text(ffs_file.EFI_FFS_FILE_HEADER.read(raw).Name)


def _unalignable(raw: bytes, constraints: list[Constraint]) -> FormatError:
    wanted = ", ".join(f"offset {c.offset_in_file:#x} at a multiple of {c.alignment:#x}" for c in constraints)
    return FormatError(f"the file {_name(raw)} cannot be aligned: no 8-byte aligned place puts its {wanted}")


class VolumeWriter:
    """Appends files to a volume's free space, each behind a pad file where needed."""

    def __init__(self, volume: Volume, start: int | None = None):
        self.volume = volume
        free_start, self.limit = volume.free_space()
        self.start = free_start if start is None else start
        self.chunks: list[tuple[int, bytes]] = []

    def append(self, raw: bytes, constraints: list[Constraint], no_room: str | None = None) -> tuple[int, int]:
        """Places raw (State already as the volume stores it); returns (offset, pad bytes).
        Where it does not fit, the error is no_room, or else says what is free."""
        offset = find_place(self.start, constraints)
        if offset is None:
            raise _unalignable(raw, constraints)
        if offset + len(raw) > self.limit:
            raise FormatError(no_room or (
                f"no room: the volume {self.volume.title} has {max(0, self.limit - self.start):#x} bytes free, "
                f"the file {_name(raw)} needs {offset + len(raw) - self.start:#x}"
            ))
        pad = offset - self.start
        self.put(offset, raw)
        return offset, pad

    def put(self, offset: int, raw: bytes) -> None:
        """raw at offset (at or after the end of what is there), a pad file filling the gap."""
        pad = offset - self.start
        if pad:
            self.chunks.append((self.start, pad_files(self.volume, pad)))
        self.chunks.append((offset, raw))
        self.start = align_up(offset + len(raw), FILE_ALIGNMENT)

    def volume_bytes(self, keep_up_to: int | None = None) -> bytes:
        """The volume with the appended files. With keep_up_to, the bytes from there to
        the limit are erased first (files moved away); without, the free space written
        must be erased already."""
        out = bytearray(self.volume.raw)
        erased = self.volume.erased_byte
        top_file = self.volume.has_top_file
        if keep_up_to is None and top_file:
            keep_up_to = self.volume.free_space()[0]  # the pad files before the top file go
        dirty = self.volume.data_in_free_space()
        if dirty is not None:
            raise FormatError(f"the free space of the volume {self.volume.title} holds data at {dirty:#x}")
        if keep_up_to is not None:
            out[keep_up_to : self.limit] = bytes([erased]) * (self.limit - keep_up_to)
        for offset, raw in self.chunks:
            out[offset : offset + len(raw)] = raw
        if top_file and self.start < self.limit:
            # No erased gap before the top file: a walk of the files would end there.
            gap = self.limit - self.start
            if gap < ffs_file.FILE_HEADER_SIZE:
                raise FormatError(
                    f"no room: {gap} bytes would be left before the volume top file of {self.volume.title}, "
                    "too few for a pad file"
                )
            out[self.start : self.limit] = pad_files(self.volume, gap)
        return bytes(out)


def replace_file(volume: Volume, index: int, new_raw: bytes, pinned: dict[int, str],
                 constraints: dict[int, list[Constraint]]) -> bytes:
    """The volume with file index replaced by new_raw (at the same offset). When its size
    changed, the files after it are laid out again behind it, with new pad files, each
    moved by a multiple of what it asks for (constraints, by index, for every later file); the files in pinned
    (index: why it must stay) keep their offsets, or nothing is written."""
    old = volume.files[index]
    if len(new_raw) == len(old.raw):
        out = bytearray(volume.raw)
        out[old.offset : old.end] = new_raw
        return bytes(out)
    following = [(at, entry) for at, entry in enumerate(volume.files[index + 1 :], start=index + 1)
                 if not volume.is_free_pad(entry)]
    if following and following[-1][1].name == EFI_FFS_VOLUME_TOP_FILE_GUID:
        following = following[:-1]  # stays at the volume's end
    writer = VolumeWriter(volume, start=old.offset)
    writer.limit = volume.free_space()[1]
    if old.offset + len(new_raw) > writer.limit:
        raise FormatError(
            f"no room: the file {guid_text(old.name)} grows to {len(new_raw):#x} bytes, "
            f"more than the volume {volume.title} can hold"
        )
    writer.put(old.offset, new_raw)
    for at, entry in following:
        if at in pinned:
            gap = entry.offset - writer.start
            if gap < 0 or 0 < gap < ffs_file.FILE_HEADER_SIZE:
                raise FormatError(
                    f"no room: the file {guid_text(old.name)} of the volume {volume.title} grows to "
                    f"{len(new_raw):#x} bytes, which would move the file {guid_text(entry.name)} at "
                    f"{entry.offset:#x}; it must stay where it is ({pinned[at]})"
                )
            writer.put(entry.offset, entry.raw)
            continue
        writer.append(entry.raw, constraints[at],
                      no_room=f"no room: the file {guid_text(old.name)} grows to {len(new_raw):#x} bytes, and the "
                              f"files after it no longer fit the volume {volume.title}")
    return writer.volume_bytes(keep_up_to=old.offset)


def rebuild_file(volume: Volume, entry: FfsEntry, data: bytes) -> bytes:
    """The file with new data: sizes and checksums again, State and all else as stored."""
    attributes = entry.attributes
    header_size = entry.header_size
    if not attributes & ffs_file.FFS_ATTRIB_LARGE_FILE and header_size + len(data) > ffs_file.MAX_SIZE:
        raise FormatError(f"no room: the file {guid_text(entry.name)} would outgrow a 24-bit size")
    header = ffs_file.build_file_header(entry.name, entry.type, attributes, data, entry.state,
                                        volume.fixed_file_checksum)
    return header + data
