# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Where each module of a firmware image lies in memory, read from the image
a run uses with the insertion tool's volume reader: the PEIMs of the PEI
volume (run in place from its RAM copy on an S3 resume, so at the copy's
address plus the image's offset in the volume) and the modules that run from
flash (SEC), at their flash addresses. It names the firmware's S3 resume
module, whose dead loop is where a resume without a waking vector ends."""

from __future__ import annotations

import dataclasses
import functools
import pathlib

from firmware.formats import fv_sections
from firmware.formats.ffs_file import EFI_FV_FILETYPE_FFS_PAD
from firmware.formats.fv_sections import EFI_SECTION_PE32, EFI_SECTION_TE, EFI_SECTION_USER_INTERFACE
from firmware.formats.errors import FormatError as VolumeError
from firmware.formats.fv_volume import Volume, find_volumes
from firmware.formats.guid import guid_text, registry_text
from firmware.insert_peim.volume_tree import FLASH_END, find_pei_volume
from platforms.real_firmware.firmware_image import ImageError
from platforms.real_firmware.loaded_image import size_in_memory

# EDK II's S3 resume PEIM: its UI name, and its file GUID for an image built without UI sections.
S3_RESUME_NAME = "S3Resume2Pei"
S3_RESUME_FILE_GUID = "{89E549B0-7CFE-449D-9BA3-10D8B2312D71}"


@dataclasses.dataclass(frozen=True)
class ModuleImage:
    name: str  # the UI name, else the file GUID
    file_guid: str
    offset: int  # of the image in the PEI volume; for a module in flash, its address
    size: int  # bytes from there that the image spans in memory
    form: str  # "PE32" | "TE"


@dataclasses.dataclass(frozen=True)
class Location:
    module: ModuleImage
    offset: int  # of the address in the module's image

    def __str__(self) -> str:
        return f"{self.module.name}+0x{self.offset:X}"


@dataclasses.dataclass(frozen=True)
class FirmwareMap:
    pei_volume_guid: str
    pei_modules: tuple[ModuleImage, ...]
    flash_modules: tuple[ModuleImage, ...]

    @property
    def s3_resume(self) -> ModuleImage:
        found = [module for module in self.pei_modules
                 if module.name == S3_RESUME_NAME or module.file_guid == S3_RESUME_FILE_GUID]
        if len(found) != 1:
            raise ImageError(f"the PEI volume holds {len(found)} files named {S3_RESUME_NAME} "
                             f"or {S3_RESUME_FILE_GUID}, not one")
        return found[0]

    def module(self, file_guid: str) -> ModuleImage:
        wanted = "{" + file_guid.strip("{}").upper() + "}"
        for module in self.pei_modules:
            if module.file_guid == wanted:
                return module
        raise ImageError(f"the PEI volume holds no file {wanted}")

    def address(self, module: ModuleImage, volume_address: int) -> int:
        return module.offset + volume_address

    def locate(self, address: int, volume_address: int) -> Location | None:
        """The module whose image in memory holds address (PEI volume copy at volume_address)."""
        for module in self.pei_modules:
            start = volume_address + module.offset
            if start <= address < start + module.size:
                return Location(module, address - start)
        for module in self.flash_modules:
            if module.offset <= address < module.offset + module.size:
                return Location(module, address - module.offset)
        return None

    def describe(self, address: int, volume_address: int) -> str:
        location = self.locate(address, volume_address)
        if location is None:
            return f"0x{address:X}, outside every module of the PEI volume (at 0x{volume_address:X}) and of the flash"
        return f"0x{address:X} ({location})"


def _ui_name(sections: list[fv_sections.Section]) -> str | None:
    for section in sections:
        if section.type == EFI_SECTION_USER_INTERFACE:
            return section.body.decode("utf-16-le", "replace").rstrip("\0")
    return None


def _modules(volume: Volume, base: int, where: str) -> list[ModuleImage]:
    """The PE32 and TE images of the volume's files, at base + their offset in the volume."""
    modules = []
    for entry in volume.files:
        if entry.type == EFI_FV_FILETYPE_FFS_PAD:
            continue
        try:
            sections = fv_sections.walk_sections(entry.data, f"file {guid_text(entry.name)} of {where}")
        except VolumeError:
            continue  # not a section stream (raw files): no image to place
        name = guid_text(entry.name)
        for section in sections:
            if section.type not in (EFI_SECTION_PE32, EFI_SECTION_TE):
                continue
            offset = entry.offset + entry.header_size + section.offset + section.header_size
            form = "PE32" if section.type == EFI_SECTION_PE32 else "TE"
            try:
                size = size_in_memory(section.body)
            except VolumeError:
                size = len(section.body)
            modules.append(ModuleImage(_ui_name(sections) or name, name, base + offset, size, form))
    return modules


@functools.cache
def read_map(image_path: pathlib.Path) -> FirmwareMap:
    try:
        image = image_path.read_bytes()
        found = find_pei_volume(image)
        if found.volume.name is None:
            raise ImageError(f"the PEI volume of {image_path} has no name GUID to find its RAM copy by")
        pei = tuple(_modules(found.volume, 0, "the PEI volume"))
        flash = []
        for offset, volume in find_volumes(image):
            flash += _modules(volume, FLASH_END - len(image) + offset, f"the volume at 0x{offset:X}")
    except (VolumeError, OSError) as error:
        raise ImageError(f"{image_path}: {error}") from None
    return FirmwareMap(registry_text(found.volume.name), pei, tuple(flash))
