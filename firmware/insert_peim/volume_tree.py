# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Finds the volume that holds the PEIMs, wherever it is nested (volumes in FV_IMAGE
files, in firmware-volume-image sections, in LZMA or CRC32 GUID-defined sections),
and puts a changed copy of it back, rebuilding every level above it."""

import dataclasses
import functools
from collections.abc import Iterator

from firmware.formats import crc32_section
from firmware.formats import ffs_file
from firmware.formats import fv_sections
from firmware.formats import lzma_section
from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import Volume, find_volumes, parse_volume
from firmware.formats.guid import guid_text
from firmware.insert_peim.fixed_files import alignment_kept, pinned_files, prelinked_after, run_bases
from firmware.insert_peim.volume_layout import keep_residue, rebuild_file, replace_file

PEI_FILE_TYPES = (ffs_file.EFI_FV_FILETYPE_PEI_CORE, ffs_file.EFI_FV_FILETYPE_PEIM)
# Flash is mapped so that it ends at 4 GiB, where the processor starts.
FLASH_END = 1 << 32
# Sections in volumes in files in sections: no firmware nests deeper.
MAX_NESTING = 32
# Every LZMA section decompressed on the way, together.
MAX_DECOMPRESSED = 512 << 20


class Step:
    """One level between the image and the volume: rebuild() takes the changed bytes of
    the level below and returns this level's bytes."""

    @property
    def description(self) -> str | None:
        return None

    def rebuild(self, inner: bytes) -> bytes:
        raise NotImplementedError


@dataclasses.dataclass
class VolumeInImage(Step):
    image: bytes
    offset: int
    volume: Volume

    @property
    def description(self) -> str:
        return f"volume {self.volume.title} at 0x{self.offset:X} of the image"

    def rebuild(self, inner: bytes) -> bytes:
        if len(inner) != self.volume.length:
            raise FormatError(f"internal: the volume {self.volume.title} changed size")
        return self.image[: self.offset] + inner + self.image[self.offset + len(inner) :]


@dataclasses.dataclass
class FileInVolume(Step):
    volume: Volume
    index: int
    nested: bool  # the volume is inside another one: name it here
    bases: set[int]  # where the volume may run

    @property
    def description(self) -> str:
        name = f"file {guid_text(self.volume.files[self.index].name)}"
        return f"{name} of volume {self.volume.title}" if self.nested else name

    def rebuild(self, inner: bytes) -> bytes:
        entry = self.volume.files[self.index]
        new_raw = rebuild_file(self.volume, entry, inner)
        pinned: dict[int, str] = {}
        constraints = {}
        if len(new_raw) != len(entry.raw):
            pinned = pinned_files(self.volume, self.bases)
            constraints = {index: [keep_residue(later.offset, alignment_kept(later))]
                           for index, later in enumerate(self.volume.files) if index > self.index}
        return replace_file(self.volume, self.index, new_raw, pinned, constraints)


@dataclasses.dataclass
class SectionInStream(Step):
    stream: bytes
    sections: list[fv_sections.Section]
    index: int
    addresses: set[int]  # where the stream may lie when it runs
    where: str

    def rebuild(self, inner: bytes) -> bytes:
        moved = self.sections[self.index + 1 :]
        if moved and len(inner) != len(self.sections[self.index].raw):
            reason = prelinked_after(self.stream, moved[0].offset, self.addresses)
            if reason:
                raise FormatError(f"the section at {self.sections[self.index].offset:#x} of {self.where} changes size, "
                                  f"which would move the section at {moved[0].offset:#x} after it: {reason}")
        return fv_sections.replace_section(self.stream, self.sections, self.index, inner)


@dataclasses.dataclass
class VolumeSection(Step):
    """EFI_SECTION_FIRMWARE_VOLUME_IMAGE: the body is the volume."""

    section: fv_sections.Section

    def rebuild(self, inner: bytes) -> bytes:
        # Bytes of the body after FvLength, if any, stay.
        return fv_sections.rebuild_like(self.section, inner + self.section.body[len(inner) :])


@dataclasses.dataclass
class LzmaSection(Step):
    section: fv_sections.Section
    properties: lzma_section.LzmaProperties

    @property
    def description(self) -> str:
        return "LZMA section"

    def rebuild(self, inner: bytes) -> bytes:
        return fv_sections.rebuild_guid_defined(self.section, lzma_section.compress(inner, self.properties))


@dataclasses.dataclass
class Crc32Section(Step):
    section: fv_sections.Section

    @property
    def description(self) -> str:
        return "CRC32 section"

    def rebuild(self, inner: bytes) -> bytes:
        return crc32_section.rebuild(self.section, inner)


@dataclasses.dataclass
class Found:
    """A volume of the image and the levels between the image and it."""

    volume: Volume
    steps: list[Step]  # outermost first
    number: int = 0  # in the walk: depth first, in image order
    parent: int | None = None  # the number of the volume it lies in
    # Where it lies in the image's bytes as they are; None inside compressed data.
    offset_in_image: int | None = None
    addresses: set[int] = dataclasses.field(default_factory=set)  # where it may lie when it runs
    # The GUID-defined section of an encoding this tool cannot redo that it lies in, if any.
    inside_unrebuildable: str | None = None

    @functools.cached_property
    def bases(self) -> set[int]:
        """Where the volume may run: its addresses, and where its images are prelinked to."""
        return run_bases(self.volume, self.addresses)

    @property
    def nesting(self) -> list[str]:
        """The containers of the volume, innermost first; none for a volume of the image."""
        if len(self.steps) == 1:
            return []
        return [description for step in reversed(self.steps) if (description := step.description)]

    @property
    def image_offset(self) -> int | None:
        """The volume's offset in the image, if it lies there uncompressed and not nested."""
        first = self.steps[0]
        return first.offset if len(self.steps) == 1 and isinstance(first, VolumeInImage) else None

    def unrebuildable(self, what: str = "") -> str | None:
        """Why the levels above the volume cannot be rebuilt, if so; what: how the
        message names the volume after its title."""
        if not self.inside_unrebuildable:
            return None
        return (f"the volume {self.volume.title}{what} lies inside {self.inside_unrebuildable}, which this tool "
                "cannot rebuild (it rebuilds LZMA and CRC32 sections)")

    def rebuild(self, new_volume: bytes) -> bytes:
        refusal = self.unrebuildable()
        if refusal:
            raise FormatError(refusal)
        data = new_volume
        for step in reversed(self.steps):
            data = step.rebuild(data)
        return data


def holds_peims(volume: Volume) -> bool:
    return any(entry.type in PEI_FILE_TYPES for entry in volume.files)


@dataclasses.dataclass(frozen=True)
class _Place:
    """Where a stream or a volume being walked lies: what messages call it, its
    addresses when it runs, its offset in the image's bytes (None inside compressed
    data), the volume it lies in, and why its levels cannot be rebuilt."""

    where: str
    addresses: set[int]
    image_offset: int | None
    parent: int | None
    inside_unrebuildable: str | None = None

    def at(self, offset: int) -> tuple[set[int], int | None]:
        return ({address + offset for address in self.addresses},
                None if self.image_offset is None else self.image_offset + offset)


@dataclasses.dataclass
class VolumeWalk:
    """Every volume of an image, depth first in image order, read as they are met, with
    what the walk has spent and what it could not read. Stopping early reads no further."""

    image: bytes
    decompressed: int = 0
    unread: list[str] = dataclasses.field(default_factory=list)
    count: int = 0

    def __iter__(self) -> Iterator[Found]:
        flash_base = FLASH_END - len(self.image)
        for offset, volume in find_volumes(self.image):
            addresses = {flash_base + offset} if flash_base >= 0 else set()
            yield from self._volume(volume, [VolumeInImage(self.image, offset, volume)],
                                    _Place(f"at 0x{offset:X} of the image", addresses, offset, None), 0)

    def _volume(self, volume: Volume, steps: list[Step], place: _Place, depth: int) -> Iterator[Found]:
        number = self.count
        self.count += 1
        found = Found(volume, steps, number, place.parent, place.image_offset, place.addresses,
                      place.inside_unrebuildable)
        yield found
        bases = found.bases
        for index, entry in enumerate(volume.files):
            if entry.type != ffs_file.EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            step = FileInVolume(volume, index, len(steps) > 1, bases)
            data_at = entry.offset + entry.header_size
            inner = _Place(f"file {guid_text(entry.name)}", {base + data_at for base in bases},
                           None if place.image_offset is None else place.image_offset + data_at, number,
                           place.inside_unrebuildable)
            yield from self._stream(entry.data, steps + [step], inner, depth + 1,
                                    f"file {guid_text(entry.name)} of volume {volume.title} ({place.where})",
                                    entry.parsed_sections)

    def _stream(self, stream: bytes, steps: list[Step], place: _Place, depth: int, named: str,
                parsed: fv_sections.ParsedStream | None = None) -> Iterator[Found]:
        """named: the stream's place with its volume, for the messages that name it whole;
        parsed: the stream's sections where they have been read already."""
        where = place.where
        if depth > MAX_NESTING:
            raise FormatError(f"{where} is nested more than {MAX_NESTING} levels deep")
        # A stream that does not read is read again, for the message that says where.
        sections = parsed.sections if parsed and parsed.complete else fv_sections.walk_sections(stream, where)
        for index, section in enumerate(sections):
            here = steps + [SectionInStream(stream, sections, index, place.addresses, where)]
            addresses, image_offset = place.at(section.offset)
            if section.type == fv_sections.EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
                volume = parse_volume(section.body, 0, f"in a volume image section of {where}")
                body_addresses, body_offset = place.at(section.offset + section.header_size)
                yield from self._volume(volume, here + [VolumeSection(section)],
                                        dataclasses.replace(place, where=f"in a volume image section of {where}",
                                                            addresses=body_addresses, image_offset=body_offset),
                                        depth + 1)
            elif section.type == fv_sections.EFI_SECTION_GUID_DEFINED:
                yield from self._guid_defined(section, here, dataclasses.replace(
                    place, addresses=addresses, image_offset=image_offset), depth + 1, named)
            elif section.type == fv_sections.EFI_SECTION_COMPRESSION:
                self.unread.append(f"the compression section of {where}")

    def _guid_defined(self, section: fv_sections.Section, steps: list[Step], place: _Place, depth: int,
                      named: str) -> Iterator[Found]:
        where = place.where
        fields = section.guid_defined()
        guid, data_offset = fields.SectionDefinitionGuid, fields.DataOffset
        data_addresses, data_image_offset = place.at(data_offset)
        if guid == lzma_section.LZMA_SECTION_GUID:
            try:
                plain, properties = lzma_section.decompress(section.raw[data_offset:],
                                                            MAX_DECOMPRESSED - self.decompressed)
            except lzma_section.NotDecompressed as error:
                in_image = "" if place.image_offset is None else f", 0x{place.image_offset:X} in the image,"
                raise FormatError(f"the LZMA section at {section.offset:#x} of {named}{in_image} {error}") from None
            self.decompressed += len(plain)
            inner = f"the LZMA section of {where}"
            yield from self._stream(plain, steps + [LzmaSection(section, properties)],
                                    dataclasses.replace(place, where=inner, addresses=set(), image_offset=None),
                                    depth, f"the LZMA section at {section.offset:#x} of {named}")
            return
        if guid == crc32_section.CRC32_SECTION_GUID:
            data = crc32_section.checked_data(section, where)
            yield from self._stream(data, steps + [Crc32Section(section)],
                                    dataclasses.replace(place, where=f"the CRC32 section of {where}",
                                                        addresses=data_addresses, image_offset=data_image_offset),
                                    depth, f"the CRC32 section at {section.offset:#x} of {named}")
            return
        if fields.Attributes & fv_sections.EFI_GUIDED_SECTION_PROCESSING_REQUIRED:
            self.unread.append(f"the GUID-defined section {guid_text(guid)} of {where}")
            return
        # Readable without its GUID's processing, but what that processing checks
        # (a signature, a digest) this tool cannot make again.
        inner = f"a GUID-defined section {guid_text(guid)} of {where}"
        yield from self._stream(section.raw[data_offset:], steps,
                                dataclasses.replace(place, where=inner, addresses=data_addresses,
                                                    image_offset=data_image_offset,
                                                    inside_unrebuildable=f"the GUID-defined section "
                                                                         f"{guid_text(guid)} of {where}"),
                                depth, f"the GUID-defined section {guid_text(guid)} at {section.offset:#x} of {named}")

    def not_read(self) -> str:
        """What the walk could not read, for a message: empty when it read everything."""
        if not self.unread:
            return ""
        shown = self.unread[:3] + (["..."] if len(self.unread) > 3 else [])
        return f"not read, in an encoding this tool does not know: {', '.join(shown)}"


def find_pei_volume(image: bytes) -> Found:
    """The first volume, depth first in image order, with a PEIM or the PEI core in it."""
    walk = VolumeWalk(image)
    for found in walk:
        if holds_peims(found.volume):
            refusal = found.unrebuildable(" that holds the PEIMs")
            if refusal:
                raise FormatError(refusal)
            return found
    unread = walk.not_read()
    raise FormatError(f"no firmware volume in the image holds PEIMs (FFS file type 0x06 or 0x04)"
                      f"{'; ' + unread if unread else ''}")
