# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Whether what the insertion tool wrote or listed is right, by two kinds of reader: the
tool's own (the volume found again, every file it held where it was or where the tool
says it moved it, the new files where the tool says, aligned, all else as it was) and
the other firmware tools of image_readers (nothing they say of the new image that they
did not say of the old, one file more of each name added, one less of each removed,
as many of each replaced)."""

import json
import pathlib
import struct
import uuid

from firmware.formats.fv_volume import FfsEntry, Volume, find_volumes, guid_text
from firmware.formats.errors import FormatError
from firmware.insert_peim.volume_choice import VolumeChoice, target_volume
from firmware.insert_peim.volume_tree import FileInVolume, Found, VolumeInImage
from tests.firmware_tools.image_readers import complaints

# What UEFIExtract says where its reading falls short, set aside only once checked here (VolInfo's
# are its reader's: vol_info_reader.explained_of):
# in a volume of erase polarity 0 it takes the zeros of free space and pad files for
# data (it says so of an empty polarity-0 volume as well);
POLARITY_0_PAD = "parsePadFileBody: non-UEFI data found in padding file"
# in a flash image ending in a volume top file it expects every TE image prelinked at
# its flash address, and the tool stores the PEIMs as built.
TE_NOT_PRELINKED = "checkTeImageBase: TE image base is neither zero, nor original, nor adjusted, nor top-swapped"
PAD_FILE = 0xF0
SECTIONED_FILE_TYPES = range(0x02, 0x10)
FFS_ATTRIB_LARGE_FILE, FFS_ATTRIB_FIXED = 0x01, 0x04
EFI_FIRMWARE_FILE_SYSTEM3_GUID = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A").bytes_le


def _stored(lone: bytes, polarity: int) -> bytes:
    return lone[:23] + bytes([lone[23] ^ 0xFF if polarity else lone[23]]) + lone[24:]


def _fixed_or_prelinked(image: bytes) -> dict[int, FfsEntry]:
    """{offset in the image: file} of the files of the top-level volumes that must not
    move: FFS_ATTRIB_FIXED, or a file of sections starting with a PE32 section whose
    ImageBase is its own address in flash."""
    flash = (1 << 32) - len(image)
    pinned = {}
    for offset, volume in find_volumes(image):
        for entry in volume.files:
            at = offset + entry.offset
            if entry.attributes & FFS_ATTRIB_FIXED:
                pinned[at] = entry
                continue
            data = entry.data
            if entry.type in SECTIONED_FILE_TYPES and len(data) > 0x44 and data[3] == 0x10 and data[4:6] == b"MZ":
                pe = 4 + struct.unpack_from("<I", data, 4 + 0x3C)[0]
                if pe + 24 + 32 > len(data):
                    continue
                # ImageBase: 64 bits at 24 in a PE32+ optional header, 32 at 28 in a PE32 one.
                wide = struct.unpack_from("<H", data, pe + 24)[0] == 0x20B
                (base,) = struct.unpack_from("<Q", data, pe + 48) if wide else struct.unpack_from("<I", data, pe + 52)
                if base == flash + at + entry.header_size + 4:
                    pinned[at] = entry
    return pinned


def _records(stdout: str, count: int, what: str) -> list[dict] | str:
    try:
        records = [json.loads(line) for line in stdout.splitlines()]
    except ValueError:
        return f"--json printed lines that are not JSON: {stdout[:200]!r}"
    if len(records) != count or not all(isinstance(record, dict) for record in records):
        return f"{len(records)} records reported for {count} files {what}"
    return records


def _volumes(image: bytes, out: bytes, choice: VolumeChoice | None) -> tuple[Found, Found] | str:
    """The volume the tool worked on, before and after: after, the volume of the same number
    (the first one holding PEIMs may be another once PEIMs are removed)."""
    before = target_volume(image, choice)
    try:
        return before, target_volume(out, VolumeChoice(number=before.number))
    except FormatError as error:
        return f"the tool's reader does not take the new image: {error}"


def _edited(image: bytes, out: bytes, stdout: str, count: int, what: str,
            choice: VolumeChoice | None) -> tuple[list[dict], Found, Found] | str:
    """The tool's records of the count files it says it what, and the volume it worked on before and after;
    or the first thing that makes out unreadable as the same image edited."""
    records = _records(stdout, count, what)
    if isinstance(records, str):
        return records
    if len(out) != len(image):
        return f"the image changed size from {len(image):#x} to {len(out):#x}"
    found = _volumes(image, out, choice)
    if isinstance(found, str):
        return found
    return (records, *found)


def _around(before: Found, image: bytes, out: bytes) -> list[str]:
    """What changed outside the top-level volume that holds the volume edited, and the files of
    the top-level volumes that must not move and did."""
    problems = []
    first = before.steps[0]
    if not isinstance(first, VolumeInImage):
        return ["the volume is not reached from a volume of the image"]
    start, length = first.offset, first.volume.length
    if out[:start] != image[:start] or out[start + length :] != image[start + length :]:
        problems.append("bytes outside the volume that holds the volume edited changed")
    # The file that holds a nested volume keeps its place; its data changed.
    container = before.steps[1] if len(before.steps) > 1 else None
    rebuilt = start + container.volume.files[container.index].offset if isinstance(container, FileInVolume) else None
    pinned_after = _fixed_or_prelinked(out)
    edited = {start + entry.offset for entry in before.volume.files} if len(before.steps) == 1 else set()
    for at, entry in _fixed_or_prelinked(image).items():
        kept = pinned_after.get(at)
        if at in edited:
            continue  # the edited volume's own files are judged by the caller
        if kept is None or (kept.raw != entry.raw if at != rebuilt else kept.name != entry.name):
            problems.append(f"the file at {at:#x} of the image, fixed or prelinked to run there, moved or changed")
    return problems


def _kept(old: Volume, new: Volume, changed: set[bytes], moved: dict[bytes, int]) -> list[str]:
    """Every file of old not named in changed, in new as it was, where it was or where moved says."""
    problems = []
    at = {(entry.name, entry.offset): entry.raw for entry in new.files}
    for entry in old.files:
        if entry.type == PAD_FILE or entry.name in changed:
            continue
        offset = moved.get(entry.name, entry.offset)
        if at.get((entry.name, offset)) != entry.raw:
            problems.append(f"the file {guid_text(entry.name)} at {entry.offset:#x} of the volume is not at "
                            f"{offset:#x} as it was")
    return problems


def judge_success(scratch: pathlib.Path, image: bytes, ffs: list[bytes], out: bytes, stdout: str,
                  choice: VolumeChoice | None = None) -> list[str]:
    """What is wrong with out, the image the tool wrote from image and the files ffs."""
    edited = _edited(image, out, stdout, len(ffs), "placed", choice)
    if isinstance(edited, str):
        return [edited]
    records, before, after = edited
    problems = []
    old, new = before.volume, after.volume
    if (old.name, old.length, old.raw[:old.header_length]) != (new.name, new.length, new.raw[:new.header_length]):
        problems.append("the volume found in the new image is not the old one")
    placed = {entry.offset: entry.raw for entry in new.files}
    for entry in old.files:
        if entry.type != PAD_FILE and placed.get(entry.offset) != entry.raw:
            problems.append(f"the file at {entry.offset:#x} of the volume moved or changed")
    problems += _placed(new, ffs, records)
    problems += _around(before, image, out)
    problems += complaints(image, out, {_name(lone): 1 for lone in ffs}, _explained(out, ffs, new))
    return problems


def _placed(new: Volume, ffs: list[bytes], records: list[dict]) -> list[str]:
    problems = []
    placed = {entry.offset: entry.raw for entry in new.files}
    for lone, record in zip(ffs, records):
        offset = record.get("volume_offset")
        if not isinstance(offset, int) or placed.get(offset) != _stored(lone, new.erase_polarity):
            problems.append(f"the new file is not at {offset} as stored, as the tool says")
            continue
        large = lone[19] & FFS_ATTRIB_LARGE_FILE
        if large and new.file_system != EFI_FIRMWARE_FILE_SYSTEM3_GUID:
            problems.append(f"the new file at {offset:#x} has the large-file header, which a PEI Foundation skips "
                            "outside an FFS3 volume")
        header = 32 if large else 24
        if (offset + header) % record["data_alignment"] or record["image_offset_in_volume"] % record["alignment"]:
            problems.append(f"the new file at {offset:#x} is not aligned as it asks")
    return problems


def judge_replace(image: bytes, ffs: list[bytes], out: bytes, stdout: str,
                  choice: VolumeChoice | None) -> list[str]:
    """What is wrong with out, the image the tool wrote from image with each of ffs in place of the
    file of its name."""
    edited = _edited(image, out, stdout, len(ffs), "replaced", choice)
    if isinstance(edited, str):
        return [edited]
    records, before, after = edited
    old, new = before.volume, after.volume
    problems = _placed(new, ffs, records)
    names = {_name_bytes(lone) for lone in ffs}
    olds = {(entry.name, entry.offset) for entry in old.files}
    for lone, record in zip(ffs, records):
        replaced = record.get("replaced") or {}
        if (_name_bytes(lone), replaced.get("volume_offset")) not in olds:
            problems.append(f"the file {_name(lone)} replaced was not at {replaced.get('volume_offset')}")
    moved = {uuid.UUID(move["file_guid"]).bytes_le: move["to"] for record in records for move in record["moved"]}
    problems += _kept(old, new, names, moved)
    problems += _around(before, image, out)
    problems += complaints(image, out, {_name(lone): 0 for lone in ffs}, _explained(out, ffs, new))
    return problems


def judge_remove(image: bytes, names: list[bytes], out: bytes, stdout: str, choice: VolumeChoice | None) -> list[str]:
    """What is wrong with out, the image the tool wrote from image without the files names."""
    edited = _edited(image, out, stdout, len(names), "removed", choice)
    if isinstance(edited, str):
        return [edited]
    _, before, after = edited
    old, new = before.volume, after.volume
    problems = [f"the volume still holds {guid_text(name)}" for name in names
                if any(entry.name == name for entry in new.files)]
    problems += _kept(old, new, set(names), {})
    problems += _around(before, image, out)
    problems += complaints(image, out, {guid_text(name)[1:-1]: -1 for name in names}, _explained(out, [], new))
    return problems


def judge_listing(image: bytes, stdout: str) -> list[str]:
    """What is wrong with a --list --json of image: one object, its volumes and files laid
    out as volumes hold them, the target marked where the listing says."""
    lines = stdout.splitlines()
    if len(lines) != 1:
        return [f"--list --json printed {len(lines)} lines"]
    try:
        listing = json.loads(lines[0])
        problems = []
        if listing["image_size"] != len(image):
            problems.append(f"the image size listed is {listing['image_size']}, not {len(image)}")
        target = listing["target"]
        for number, volume in enumerate(listing["volumes"]):
            if volume["number"] != number or volume["target"] != (number == target):
                problems.append(f"volume {number} is numbered or marked wrong")
            end = 0
            for entry in volume["files"]:
                if entry["offset"] < end or entry["size"] < 24 or entry["offset"] + entry["size"] > volume["size"]:
                    problems.append(f"the file at {entry['offset']} of volume {number} overlaps or leaves it")
                end = entry["offset"] + entry["size"]
        if target is not None and not 0 <= target < len(listing["volumes"]):
            problems.append(f"the target {target} is no volume listed")
    except (ValueError, KeyError, TypeError) as error:
        return [f"--list --json printed no listing: {error!r}"]
    return problems


def _name(lone: bytes) -> str:
    return str(uuid.UUID(bytes_le=lone[:16])).upper()


def _name_bytes(lone: bytes) -> bytes:
    return lone[:16]


def _explained(out: bytes, ffs: list[bytes], edited: Volume) -> set[str]:
    """The UEFIExtract messages its own limits account for in this image."""
    explained = set()
    volumes = [volume for _, volume in find_volumes(out)] + [edited]
    zeroed = [volume for volume in volumes if not volume.erase_polarity]
    pads = [entry for volume in zeroed for entry in volume.files if entry.type == PAD_FILE]
    if zeroed and all(not any(entry.data) for entry in pads):
        explained.add(POLARITY_0_PAD)
    if any(b"\x12VZ" in lone for lone in ffs):
        explained.add(TE_NOT_PRELINKED)
    return explained
