# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Files that must keep their place in a volume: those with FFS_ATTRIB_FIXED, and those
holding an image prelinked to run where it lies (execute in place: a SEC or PEI core,
any image whose ImageBase is its own address). That address is known for a volume in
flash, which ends at 4 GiB; for a volume decompressed into memory, the images of the
volume prelinked there tell it: two or more of them agreeing on the volume's base.
A file whose sections do not read cannot show it may move, and stays too."""

import collections
import dataclasses

from firmware.formats import ffs_file
from firmware.formats import fv_sections
from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import FILE_ALIGNMENT, FfsEntry, Volume, parse_volume
from firmware.formats.lzma_section import LZMA_SECTION_GUID
from firmware.formats.pe_image import linked_base, read_image, run_alignment

# Volumes in files in volumes: deeper than this nobody nests uncompressed volumes.
MAX_DEPTH = 8


@dataclasses.dataclass
class Images:
    """(offset of the image's address 0, ImageBase) of the PE32 and TE images found,
    and whether everything there was read."""

    found: list[tuple[int, int]] = dataclasses.field(default_factory=list)
    complete: bool = True

    def add(self, other: "Images", shift: int) -> None:
        self.found += [(offset + shift, base) for offset, base in other.found]
        self.complete = self.complete and other.complete


def images_in_stream(stream: bytes, depth: int = 0) -> Images:
    """The images of a section stream, also in the uncompressed volumes and GUID-defined
    sections in it, offsets from the stream's start; compressed data runs elsewhere."""
    return _images(fv_sections.read_stream(stream), depth)


def _images(parsed: fv_sections.ParsedStream, depth: int) -> Images:
    images = Images()
    if depth > MAX_DEPTH:
        images.complete = False
        return images
    for section in parsed.sections:
        body = section.offset + section.header_size
        if section.type in (fv_sections.EFI_SECTION_PE32, fv_sections.EFI_SECTION_TE):
            linked = linked_base(section.body)
            if linked:
                images.found.append((body + linked[0], linked[1]))
            else:
                images.complete = False
        elif section.type == fv_sections.EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
            try:
                volume = parse_volume(section.body, 0, "in a volume image section")
            except FormatError:
                images.complete = False
                return images
            images.add(images_in_volume(volume, depth + 1), body)
        elif section.type == fv_sections.EFI_SECTION_GUID_DEFINED:
            fields = section.guid_defined()
            if fields.SectionDefinitionGuid != LZMA_SECTION_GUID \
                    and not fields.Attributes & fv_sections.EFI_GUIDED_SECTION_PROCESSING_REQUIRED:
                images.add(images_in_stream(section.raw[fields.DataOffset:], depth + 1),
                           section.offset + fields.DataOffset)
    images.complete = images.complete and parsed.complete
    return images


def images_in_file(entry: FfsEntry, depth: int = 0) -> Images:
    """As images_in_stream, the offsets from the file's start."""
    images = Images()
    if entry.type in ffs_file.SECTIONED_FILE_TYPES:
        images.add(_images(entry.parsed_sections, depth), entry.header_size)
    return images


def images_in_volume(volume: Volume, depth: int = 0) -> Images:
    """As images_in_stream, the offsets from the volume's start."""
    images = Images()
    for entry in volume.files:
        images.add(images_in_file(entry, depth), entry.offset)
    return images


def run_bases(volume: Volume, addresses: set[int]) -> set[int]:
    """Where the volume may run: the addresses known for it (in flash), and any base
    two or more of its images are prelinked to."""
    counts = collections.Counter(base - offset for offset, base in images_in_volume(volume).found)
    return addresses | {base for base, count in counts.items() if count >= 2}


def pinned_files(volume: Volume, bases: set[int]) -> dict[int, str]:
    """{index: why it must stay} for the files of a volume running at one of bases
    that must not move."""
    pinned = {}
    for index, entry in enumerate(volume.files):
        if volume.is_free_pad(entry):
            continue
        if entry.attributes & ffs_file.FFS_ATTRIB_FIXED:
            pinned[index] = "FFS_ATTRIB_FIXED"
            continue
        images = images_in_file(entry)
        prelinked = [base for offset, base in images.found if base - (entry.offset + offset) in bases]
        if prelinked:
            pinned[index] = f"it holds an image prelinked to run in place at {prelinked[0]:#x}"
        elif not images.complete:
            pinned[index] = "its sections do not read, so it cannot be told that it does not run in place"
    return pinned


def prelinked_after(stream: bytes, start: int, addresses: set[int]) -> str | None:
    """Why the sections from offset start of a stream lying at one of addresses must not
    move, if they hold an image prelinked to run where it lies."""
    images = images_in_stream(stream[start:])
    for offset, base in images.found:
        if base - (start + offset) in addresses:
            return f"it holds an image prelinked to run in place at {base:#x}"
    if addresses and not images.complete:
        return "they do not read, so it cannot be told that they do not run in place"
    return None


def alignment_kept(entry: FfsEntry) -> int:
    """What a move of the file must be a multiple of so that nothing in it loses an
    alignment it had: its FFS data alignment, and the alignment of each image and
    volume directly in its sections (the largest, all powers of two)."""
    alignment = max(FILE_ALIGNMENT, ffs_file.data_alignment(entry.attributes))
    if entry.type not in ffs_file.SECTIONED_FILE_TYPES:
        return alignment
    for section in entry.parsed_sections.sections:
        try:
            if section.type in (fv_sections.EFI_SECTION_PE32, fv_sections.EFI_SECTION_TE):
                needed = run_alignment(read_image(section.body))
            elif section.type == fv_sections.EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
                needed = parse_volume(section.body, 0, "in a volume image section").alignment
            else:
                continue
        except FormatError:
            continue
        alignment = max(alignment, needed)
    return alignment
