# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The volume a run works on: the first one holding PEIMs, or the one the user names by
its name GUID, its offset in the image or its number in the listing (depth first, in
image order, from 0). Only an FFS2 or FFS3 volume can take PEIMs."""

import dataclasses
from collections.abc import Callable, Iterable

from firmware.formats.errors import FormatError
from firmware.formats.fv_volume import (EFI_FIRMWARE_FILE_SYSTEM_GUID, EFI_FIRMWARE_FILE_SYSTEM2_GUID,
                                        EFI_FIRMWARE_FILE_SYSTEM3_GUID, EFI_SYSTEM_NV_DATA_FV_GUID, Volume)
from firmware.formats.guid import guid_text
from firmware.insert_peim.volume_tree import Found, VolumeWalk, find_pei_volume

FILE_SYSTEM_NAMES = {
    EFI_FIRMWARE_FILE_SYSTEM_GUID: "FFS1",
    EFI_FIRMWARE_FILE_SYSTEM2_GUID: "FFS2",
    EFI_FIRMWARE_FILE_SYSTEM3_GUID: "FFS3",
    EFI_SYSTEM_NV_DATA_FV_GUID: "NV data",
}
# How many of the volumes a refusal names.
SHOWN = 8


def file_system_name(volume: Volume) -> str:
    return FILE_SYSTEM_NAMES.get(volume.file_system, guid_text(volume.file_system))


@dataclasses.dataclass(frozen=True)
class VolumeChoice:
    """One of: name (FvName, EFI byte order), offset (in the image), number (in the listing)."""

    name: bytes | None = None
    offset: int | None = None
    number: int | None = None

    def matches(self, found: Found) -> bool:
        if self.name is not None:
            return found.volume.name == self.name
        if self.offset is not None:
            return found.offset_in_image == self.offset
        return found.number == self.number

    @property
    def text(self) -> str:
        if self.name is not None:
            return f"named {guid_text(self.name)}"
        if self.offset is not None:
            return f"at {self.offset:#x} of the image"
        return f"number {self.number}"


def _described(found: Found) -> str:
    where = f"at 0x{found.offset_in_image:X} of the image" if found.offset_in_image is not None else \
        f"in volume {found.parent}"
    return f"{found.number} {found.volume.title} {where}"


def chosen_volume(volumes: Iterable[Found], choice: VolumeChoice, not_read: Callable[[], str]) -> Found:
    """The one volume of volumes (a walk's, read as far as needed) that choice names, or
    FormatError saying which there are; not_read: what the walk could not read."""
    seen: list[Found] = []
    matched: list[Found] = []
    for found in volumes:
        seen.append(found)
        if choice.matches(found):
            matched.append(found)
            if choice.name is None:
                break
    if len(matched) > 1:
        numbers = ", ".join(str(found.number) for found in matched)
        raise FormatError(f"{len(matched)} volumes of the image are {choice.text} (numbers {numbers}); choose one by "
                          "--volume-number or --volume-offset")
    if not matched:
        shown = "; ".join(_described(found) for found in seen[:SHOWN]) + ("; ..." if len(seen) > SHOWN else "")
        unread = not_read()
        raise FormatError(f"no volume of the image is {choice.text}; the image's volumes, by number: {shown}"
                          + (f"; {unread}" if unread else ""))
    return usable(matched[0], choice)


def usable(found: Found, choice: VolumeChoice) -> Found:
    """The chosen volume, once it is seen to take PEIMs and its levels above to be rebuilt."""
    volume = found.volume
    if not volume.has_files:
        raise FormatError(f"the volume {volume.title} ({choice.text}) is not an FFS2 or FFS3 volume but "
                          f"{file_system_name(volume)}: it cannot hold PEIMs")
    refusal = found.unrebuildable(f" ({choice.text})")
    if refusal:
        raise FormatError(refusal)
    return found


def target_volume(image: bytes, choice: VolumeChoice | None) -> Found:
    """The volume to work on: the chosen one, able to take PEIMs and to be rebuilt, or the
    first one holding PEIMs."""
    if choice is None:
        return find_pei_volume(image)
    walk = VolumeWalk(image)
    return chosen_volume(walk, choice, walk.not_read)
