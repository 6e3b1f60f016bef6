# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Replacing and removing one FFS file of a volume the way a volume builder lays files
out, changing as few bytes as it can: a file that fits the place of the one it
replaces takes it, a pad file behind it; a removed file leaves a pad file, or free
space at the volume's end. Files after it keep their offsets where they can; those
that must move are each moved by a multiple of every alignment they keep, and those
that must not move (fixed, prelinked to run in place) stay, or nothing is written."""

import dataclasses

from firmware.formats import ffs_file
from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import FILE_ALIGNMENT, FfsEntry, Volume
from firmware.formats.guid import GUID_SIZE, guid_text
from firmware.formats.layout import align_up
from firmware.insert_peim.fixed_files import alignment_kept
from firmware.insert_peim.volume_layout import Constraint, VolumeWriter, find_place, keep_residue

# Candidate places tried for a new file within the old one's place: with 8-byte
# steps the gap behind it is 0 or a pad file's size within three of them.
MAX_CANDIDATES = 64


@dataclasses.dataclass(frozen=True)
class Move:
    """A file an edit moved within its volume."""

    name: bytes
    old_offset: int
    new_offset: int


@dataclasses.dataclass
class Edit:
    """A volume after one edit: its bytes, the files moved, and what a removal left."""

    volume_bytes: bytes
    moved: list[Move] = dataclasses.field(default_factory=list)
    left: str = ""  # what a removed file left: "a pad file" or "free space"


def find_file(volume: Volume, name: bytes, what: str) -> int:
    """The index of the one file named name, or FormatError naming what the caller asked
    for (what: "to replace", "to remove")."""
    if name == bytes([volume.erased_byte]) * GUID_SIZE:
        raise FormatError(f"{guid_text(name)} is the name of the pad files of the volume {volume.title}, "
                          f"not of a file {what}")
    found = [index for index, entry in enumerate(volume.files) if entry.name == name]
    if not found:
        raise FormatError(f"the volume {volume.title} holds no file {guid_text(name)} {what}")
    if len(found) > 1:
        places = ", ".join(f"{volume.files[index].offset:#x}" for index in found)
        raise FormatError(f"the volume {volume.title} holds {len(found)} files named {guid_text(name)} (at {places}); "
                          f"which one is {what} cannot be told")
    if volume.has_top_file and found[0] == len(volume.files) - 1:
        raise FormatError(f"the file {guid_text(name)} is the volume top file of {volume.title}, which holds the reset "
                          "vector at the volume's end; this tool neither replaces nor removes it")
    return found[0]


def pad_run_start(volume: Volume, index: int) -> int:
    """Where the pad files a volume builder put right in front of file index begin (the
    file's own offset when there are none)."""
    start = volume.files[index].offset
    for entry in reversed(volume.files[:index]):
        if not volume.is_free_pad(entry) or align_up(entry.end, FILE_ALIGNMENT) != start:
            break
        start = entry.offset
    return start


def _following(volume: Volume, index: int) -> list[tuple[int, FfsEntry]]:
    """The files after file index that are kept as files: not pad files a builder made,
    not the volume top file (which stays at the end)."""
    later = [(at, entry) for at, entry in enumerate(volume.files[index + 1 :], start=index + 1)
             if not volume.is_free_pad(entry)]
    if later and volume.has_top_file and later[-1][0] == len(volume.files) - 1:
        later = later[:-1]
    return later


def _stays(start: int, offset: int) -> bool:
    """A file at offset can stay there behind what ends at start: no gap, or one a pad file fills."""
    gap = offset - start
    return gap == 0 or gap >= ffs_file.FILE_HEADER_SIZE


def _fit(volume: Volume, start: int, constraints: list[Constraint], size: int, end: int) -> int | None:
    """The first place from start meeting constraints where a file of size bytes ends
    before end with no gap behind it, or one a pad file fills; None if there is none."""
    place = find_place(start, constraints)
    for _ in range(MAX_CANDIDATES):
        if place is None or place + size > end:
            return None
        if _stays(align_up(place + size, FILE_ALIGNMENT), end) or (end == volume.free_space()[1]
                                                                   and not volume.has_top_file):
            return place
        place = find_place(place + 1, constraints)
    return None


def _written(writer: VolumeWriter, start: int, stop: int) -> bytes:
    """The volume with what the writer holds from start, a pad file filling the space up
    to stop (a file that stays), or free space up to its end."""
    if stop != writer.limit:
        writer.limit = stop
        writer.put(stop, b"")
    return writer.volume_bytes(keep_up_to=start)


def remove(volume: Volume, index: int) -> Edit:
    """The volume without file index: it and the pad files in front of it become one pad
    file, or free space when no file follows."""
    start = pad_run_start(volume, index)
    later = _following(volume, index)
    writer = VolumeWriter(volume, start=start)
    if later:
        return Edit(_written(writer, start, later[0][1].offset), left="a pad file")
    return Edit(_written(writer, start, writer.limit), left="free space")


def replace(volume: Volume, index: int, new_raw: bytes, constraints: list[Constraint],
            pinned: dict[int, str]) -> Edit:
    """The volume with new_raw (State as the volume stores it) in place of file index.
    pinned: {index: why it must stay} for the files that must not move; a pinned file
    replaced is replaced where it lies, or refused."""
    old = volume.files[index]
    title = guid_text(old.name)
    later = _following(volume, index)
    writer = VolumeWriter(volume, start=old.offset)
    end = later[0][1].offset if later else writer.limit
    if index in pinned:
        if find_place(old.offset, constraints) != old.offset:
            raise FormatError(f"the file {title} at {old.offset:#x} of the volume {volume.title} must stay where it "
                              f"is ({pinned[index]}), and the new file cannot be aligned there")
        tries = [(old.offset, True)]
    else:
        tries = [(old.offset, True), (pad_run_start(volume, index), False)]
    # In the old file's place (or the pad files' before it) where it fits: nothing else
    # moves. First exactly where the old file began, so that the pad files before it stay.
    for start, exactly in tries:
        place = _fit(volume, start, constraints, len(new_raw), end)
        if place is not None and (place == old.offset or not exactly):
            writer = VolumeWriter(volume, start=start)
            writer.put(place, new_raw)
            return Edit(_written(writer, start, end))
    start = tries[-1][0]
    writer = VolumeWriter(volume, start=start)
    grows = (f"no room: the file {title} of the volume {volume.title} is replaced by one of {len(new_raw):#x} "
             + ("bytes, and the files after it no longer fit" if later else
                f"bytes, more than the {writer.limit - start:#x} there are from its place to the volume's end"))
    if index in pinned:
        if old.offset + len(new_raw) > writer.limit:
            raise FormatError(grows)
        writer.put(old.offset, new_raw)
    else:
        writer.append(new_raw, constraints, no_room=grows)
    moved = []
    stop = writer.limit
    for at, entry in later:
        if entry.offset >= writer.start and _stays(writer.start, entry.offset):
            stop = entry.offset
            break
        if at in pinned:
            raise FormatError(f"no room: the file {title} of the volume {volume.title} is replaced by one of "
                              f"{len(new_raw):#x} bytes, which would move the file {guid_text(entry.name)} at "
                              f"{entry.offset:#x}; it must stay where it is ({pinned[at]})")
        offset, _ = writer.append(entry.raw, [keep_residue(entry.offset, alignment_kept(entry))], no_room=grows)
        moved.append(Move(entry.name, entry.offset, offset))
    return Edit(_written(writer, start, stop), moved)
