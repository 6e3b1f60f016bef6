# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Finds the volume that holds the PEIMs, wherever it is nested (volumes in FV_IMAGE
files, in firmware-volume-image sections, in LZMA or plain GUID-defined sections),
and puts a changed copy of it back, rebuilding every level above it."""

import dataclasses

import ffs_file
import fv_sections
import lzma_section
from fv_volume import ImageError, Volume, find_volumes, guid_text, parse_volume, rebuild_file, replace_file

PEI_FILE_TYPES = (ffs_file.EFI_FV_FILETYPE_PEI_CORE, ffs_file.EFI_FV_FILETYPE_PEIM)


class Step:
    """One level between the image and the volume: rebuild() takes the changed bytes of
    the level below and returns this level's bytes."""

    description: str | None = None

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
        assert len(inner) == self.volume.length
        return self.image[: self.offset] + inner + self.image[self.offset + len(inner) :]


@dataclasses.dataclass
class FileInVolume(Step):
    volume: Volume
    index: int
    nested: bool  # the volume is inside another one: name it here

    @property
    def description(self) -> str:
        name = f"file {guid_text(self.volume.files[self.index].name)}"
        return f"{name} of volume {self.volume.title}" if self.nested else name

    def rebuild(self, inner: bytes) -> bytes:
        entry = self.volume.files[self.index]
        return replace_file(self.volume, self.index, rebuild_file(entry, inner))


@dataclasses.dataclass
class SectionInStream(Step):
    stream: bytes
    sections: list[fv_sections.Section]
    index: int

    def rebuild(self, inner: bytes) -> bytes:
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
    description: str = "LZMA section"

    def rebuild(self, inner: bytes) -> bytes:
        return fv_sections.rebuild_guid_defined(self.section, lzma_section.compress(inner, self.properties))


@dataclasses.dataclass
class PlainGuidSection(Step):
    section: fv_sections.Section

    @property
    def description(self) -> str:
        return f"GUID-defined section {guid_text(self.section.guid_defined()[0])}"

    def rebuild(self, inner: bytes) -> bytes:
        return fv_sections.rebuild_guid_defined(self.section, inner)


@dataclasses.dataclass
class Found:
    volume: Volume
    steps: list[Step]  # outermost first

    @property
    def nesting(self) -> list[str]:
        """The containers of the volume, innermost first; none for a volume of the image."""
        if len(self.steps) == 1:
            return []
        return [step.description for step in reversed(self.steps) if step.description]

    @property
    def image_offset(self) -> int | None:
        """The volume's offset in the image, if it lies there uncompressed and not nested."""
        return self.steps[0].offset if len(self.steps) == 1 else None

    def rebuild(self, new_volume: bytes) -> bytes:
        data = new_volume
        for step in reversed(self.steps):
            data = step.rebuild(data)
        return data


def holds_peims(volume: Volume) -> bool:
    return any(entry.type in PEI_FILE_TYPES for entry in volume.files)


def find_pei_volume(image: bytes) -> Found:
    """The first volume, depth first in image order, with a PEIM or the PEI core in it."""
    for offset, volume in find_volumes(image):
        found = _search_volume(volume, [VolumeInImage(image, offset, volume)])
        if found:
            return found
    raise ImageError("no firmware volume in the image holds PEIMs (FFS file type 0x06 or 0x04)")


def _search_volume(volume: Volume, steps: list[Step]) -> Found | None:
    if holds_peims(volume):
        return Found(volume, steps)
    for index, entry in enumerate(volume.files):
        if entry.type != ffs_file.EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
            continue
        step = FileInVolume(volume, index, nested=len(steps) > 1)
        found = _search_stream(entry.data, steps + [step], f"file {guid_text(entry.name)}")
        if found:
            return found
    return None


def _search_stream(stream: bytes, steps: list[Step], where: str) -> Found | None:
    sections = fv_sections.walk_sections(stream, where)
    for index, section in enumerate(sections):
        here = steps + [SectionInStream(stream, sections, index)]
        if section.type == fv_sections.EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
            body = section.body
            volume = parse_volume(body, 0, f"in a volume image section of {where}")
            found = _search_volume(volume, here + [VolumeSection(section)])
            if found:
                return found
        elif section.type == fv_sections.EFI_SECTION_GUID_DEFINED:
            guid, data_offset, attributes = section.guid_defined()
            data = section.raw[data_offset:]
            if guid == lzma_section.LZMA_SECTION_GUID:
                plain, properties = lzma_section.decompress(data)
                found = _search_stream(plain, here + [LzmaSection(section, properties)], f"the LZMA section of {where}")
            elif not attributes & fv_sections.EFI_GUIDED_SECTION_PROCESSING_REQUIRED:
                found = _search_stream(data, here + [PlainGuidSection(section)], f"a GUID-defined section of {where}")
            else:
                continue  # an encoding this tool does not read
            if found:
                return found
    return None

