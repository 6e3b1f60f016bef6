# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What an image holds, as the insertion tool reads it: every volume (depth first, in
image order) and its files, with the volume new files would go to marked; as records
for JSON and as text."""

import dataclasses

from firmware.formats import ffs_file
from firmware.formats import fv_sections
from firmware.formats.fv_volume import FfsEntry, Volume
from firmware.formats.guid import registry_text
from firmware.insert_peim.fixed_files import pinned_files
from firmware.insert_peim.volume_choice import VolumeChoice, chosen_volume, file_system_name
from firmware.insert_peim.volume_tree import Found, VolumeWalk, holds_peims


@dataclasses.dataclass
class FileRecord:
    guid: str
    type: str
    type_code: int
    offset: int  # in its volume
    size: int
    state: int  # as erase polarity 0 has it
    state_name: str
    fixed: bool  # FFS_ATTRIB_FIXED
    stays: str | None  # why a move would be refused, if it would
    data_alignment: int
    name: str | None  # the USER_INTERFACE section's string
    version: str | None  # the VERSION section's string
    build_number: int | None
    sections_read: bool


@dataclasses.dataclass
class VolumeRecord:
    number: int
    guid: str | None  # FvName
    offset: int | None  # in the image, where it lies there as it is; None inside compressed data
    parent: int | None  # the number of the volume it lies in
    nesting: list[str]  # its containers, innermost first
    size: int
    file_system: str
    revision: int
    erase_polarity: int
    alignment: int
    holds_peims: bool
    free_space: int | None  # bytes after the last file (before a volume top file)
    target: bool  # the volume new files go to
    files: list[FileRecord]


@dataclasses.dataclass
class Listing:
    image_size: int
    target: int | None  # the number of the volume new files go to
    note: str | None  # why none is, or what was not read
    volumes: list[VolumeRecord]


def _file(volume: Volume, entry: FfsEntry, stays: str | None) -> FileRecord:
    name = version = build_number = None
    read = True
    if entry.type in ffs_file.SECTIONED_FILE_TYPES:
        for section in entry.parsed_sections.sections:
            if section.type == fv_sections.EFI_SECTION_USER_INTERFACE and name is None:
                name = fv_sections.ucs2_string(section.body)
            elif section.type == fv_sections.EFI_SECTION_VERSION and version is None:
                found = fv_sections.version_of(section.body)
                if found:
                    build_number, version = found
        read = entry.parsed_sections.complete
    state = volume.stored_state(entry.state)
    return FileRecord(registry_text(entry.name), ffs_file.file_type_name(entry.type), entry.type, entry.offset,
                      len(entry.raw), state, ffs_file.file_state_name(state),
                      bool(entry.attributes & ffs_file.FFS_ATTRIB_FIXED), stays,
                      ffs_file.data_alignment(entry.attributes), name, version, build_number, read)


def _volume(found: Found, target: bool) -> VolumeRecord:
    volume = found.volume
    free = None
    if volume.has_files:
        start, limit = volume.free_space()
        free = max(0, limit - start)
    pinned = pinned_files(volume, found.bases)
    files = [_file(volume, entry, pinned.get(index)) for index, entry in enumerate(volume.files)]
    return VolumeRecord(found.number, registry_text(volume.name) if volume.name else None, found.offset_in_image,
                        found.parent, found.nesting, volume.length, file_system_name(volume), volume.revision,
                        volume.erase_polarity, volume.alignment, holds_peims(volume), free, target, files)


def list_image(image: bytes, choice: VolumeChoice | None) -> Listing:
    """Every volume of the image and its files; the target is the chosen volume or the
    first one holding PEIMs."""
    walk = VolumeWalk(image)
    found_all = list(walk)
    note = None
    target: int | None = None
    if choice is not None:
        target = chosen_volume(found_all, choice, walk.not_read).number
    else:
        first = next((found for found in found_all if holds_peims(found.volume)), None)
        if first is None:
            note = "no volume holds PEIMs (FFS file type 0x06 or 0x04)"
        elif first.unrebuildable(" that holds the PEIMs"):
            note = first.unrebuildable(" that holds the PEIMs")
        else:
            target = first.number
    unread = walk.not_read()
    if unread:
        note = f"{note}; {unread}" if note else unread
    return Listing(len(image), target, note, [_volume(found, found.number == target) for found in found_all])


def _hex(value: int) -> str:
    return f"0x{value:X}"


def describe(listing: Listing) -> str:
    """The listing as text: a line per volume, a table of its files."""
    lines = [f"image: {_hex(listing.image_size)} bytes, {len(listing.volumes)} volumes"
             + (f"; {listing.note}" if listing.note else "")]
    for volume in listing.volumes:
        name = "{" + volume.guid + "}" if volume.guid else "(unnamed)"
        where = f"at {_hex(volume.offset)} of the image" if volume.offset is not None else ""
        if volume.nesting:
            where = (f"(in volume {volume.parent}) inside the " + " of ".join(volume.nesting)
                     + (f", {where}" if where else ""))
        free = f", {_hex(volume.free_space)} bytes free" if volume.free_space is not None else ""
        mark = "; new files go here" if volume.target else ""
        lines.append(f"volume {volume.number} {name} {where}: {_hex(volume.size)} bytes, {volume.file_system}, "
                     f"revision {volume.revision}, erase polarity {volume.erase_polarity}{free}{mark}")
        for entry in volume.files:
            details = [f'"{entry.name}"'] if entry.name else []
            if entry.version is not None:
                details.append(f'version "{entry.version}" build {entry.build_number}')
            if entry.stays:
                details.append(f"stays: {entry.stays}")
            if not entry.sections_read:
                details.append("its sections do not read")
            lines.append(f"  {_hex(entry.offset):>9} {_hex(entry.size):>9}  {entry.type:<21} {entry.state_name:<9} "
                         f"{{{entry.guid}}}" + (f"  {', '.join(details)}" if details else ""))
    return "\n".join(lines)
