# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Finds the volume that holds the PEIMs, wherever it is nested (volumes in FV_IMAGE
files, in firmware-volume-image sections, in LZMA or CRC32 GUID-defined sections),
and puts a changed copy of it back, rebuilding every level above it."""

import dataclasses

from firmware.tools import crc32_section
from firmware.tools import ffs_file
from firmware.tools import fv_sections
from firmware.tools import lzma_section
from firmware.tools.fixed_files import alignment_kept, pinned_files, prelinked_after, run_bases
from firmware.tools.fv_volume import Volume, find_volumes, guid_text, parse_volume
from firmware.tools.image_error import ImageError
from firmware.tools.volume_layout import keep_residue, rebuild_file, replace_file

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
            raise ImageError(f"internal: the volume {self.volume.title} changed size")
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
                raise ImageError(f"the section at {self.sections[self.index].offset:#x} of {self.where} changes size, "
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
    volume: Volume
    steps: list[Step]  # outermost first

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

    def rebuild(self, new_volume: bytes) -> bytes:
        data = new_volume
        for step in reversed(self.steps):
            data = step.rebuild(data)
        return data


def holds_peims(volume: Volume) -> bool:
    return any(entry.type in PEI_FILE_TYPES for entry in volume.files)


@dataclasses.dataclass
class _Search:
    """What a search has spent and what it could not read."""

    decompressed: int = 0
    unread: list[str] = dataclasses.field(default_factory=list)

    def volume(self, volume: Volume, steps: list[Step], addresses: set[int], depth: int) -> Found | None:
        if holds_peims(volume):
            return Found(volume, steps)
        bases = run_bases(volume, addresses)
        for index, entry in enumerate(volume.files):
            if entry.type != ffs_file.EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            step = FileInVolume(volume, index, len(steps) > 1, bases)
            where = f"file {guid_text(entry.name)}"
            data_at = {base + entry.offset + entry.header_size for base in bases}
            found = self.stream(entry.data, steps + [step], where, data_at, depth + 1)
            if found:
                return found
        return None

    def stream(self, stream: bytes, steps: list[Step], where: str, addresses: set[int], depth: int) -> Found | None:
        if depth > MAX_NESTING:
            raise ImageError(f"{where} is nested more than {MAX_NESTING} levels deep")
        sections = fv_sections.walk_sections(stream, where)
        for index, section in enumerate(sections):
            here = steps + [SectionInStream(stream, sections, index, addresses, where)]
            at = {address + section.offset for address in addresses}
            found = None
            if section.type == ffs_file.EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
                volume = parse_volume(section.body, 0, f"in a volume image section of {where}")
                found = self.volume(volume, here + [VolumeSection(section)], {a + section.header_size for a in at},
                                    depth + 1)
            elif section.type == ffs_file.EFI_SECTION_GUID_DEFINED:
                found = self.guid_defined(section, here, where, at, depth + 1)
            elif section.type == ffs_file.EFI_SECTION_COMPRESSION:
                self.unread.append(f"the compression section of {where}")
            if found:
                return found
        return None

    def guid_defined(self, section: fv_sections.Section, steps: list[Step], where: str, addresses: set[int],
                     depth: int) -> Found | None:
        guid, data_offset, attributes = section.guid_defined()
        if guid == lzma_section.LZMA_SECTION_GUID:
            plain, properties = lzma_section.decompress(section.raw[data_offset:],
                                                        MAX_DECOMPRESSED - self.decompressed)
            self.decompressed += len(plain)
            return self.stream(plain, steps + [LzmaSection(section, properties)], f"the LZMA section of {where}",
                               set(), depth)
        if guid == crc32_section.CRC32_SECTION_GUID:
            data = crc32_section.checked_data(section, where)
            return self.stream(data, steps + [Crc32Section(section)], f"the CRC32 section of {where}",
                               {address + data_offset for address in addresses}, depth)
        if attributes & fv_sections.EFI_GUIDED_SECTION_PROCESSING_REQUIRED:
            self.unread.append(f"the GUID-defined section {guid_text(guid)} of {where}")
            return None
        # Readable without its GUID's processing, but what that processing checks
        # (a signature, a digest) this tool cannot make again.
        inner = f"a GUID-defined section {guid_text(guid)} of {where}"
        found = self.stream(section.raw[data_offset:], steps, inner, {address + data_offset for address in addresses},
                            depth)
        if found:
            raise ImageError(f"the volume {found.volume.title} that holds the PEIMs lies inside the GUID-defined "
                             f"section {guid_text(guid)} of {where}, which this tool cannot rebuild "
                             "(it rebuilds LZMA and CRC32 sections)")
        return None


def find_pei_volume(image: bytes) -> Found:
    """The first volume, depth first in image order, with a PEIM or the PEI core in it."""
    search = _Search()
    flash_base = FLASH_END - len(image)
    for offset, volume in find_volumes(image):
        addresses = {flash_base + offset} if flash_base >= 0 else set()
        found = search.volume(volume, [VolumeInImage(image, offset, volume)], addresses, 0)
        if found:
            return found
    unread = ""
    if search.unread:
        shown = search.unread[:3] + (["..."] if len(search.unread) > 3 else [])
        unread = f"; not read, in an encoding this tool does not know: {', '.join(shown)}"
    raise ImageError(f"no firmware volume in the image holds PEIMs (FFS file type 0x06 or 0x04){unread}")
