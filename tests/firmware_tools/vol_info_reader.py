# SPDX-License-Identifier: BSD-2-Clause-Patent
"""EDK II's VolInfo, built from the EDK II tree (platforms/edk2/base_tools.py),
as a reader of images: what it complains of, and the volumes and files it lists
(platforms/edk2/vol_info.py reads its listing); where its own limits make it
misread an image, the image is not given to it, and what they make it say of one is
named."""

import functools
import pathlib
import re

from firmware.formats.errors import FormatError
from firmware.formats.ffs_file import (EFI_FFS_FILE_HEADER, EFI_FILE_DATA_VALID, EFI_FILE_DELETED,
                                       EFI_FILE_HEADER_INVALID, EFI_FILE_HEADER_VALID, EFI_FILE_MARKED_FOR_UPDATE,
                                       EFI_FV_FILETYPE_FFS_PAD, FFS_ATTRIB_CHECKSUM, FILE_HEADER_SIZE)
from firmware.formats.fv_volume import (EFI_FIRMWARE_VOLUME_EXT_HEADER, EFI_FVH_REVISION_1,
                                        FFS_FIXED_CHECKSUM_REVISION_1, FILE_ALIGNMENT, FfsEntry, Volume, find_volumes)
from firmware.formats.guid import guid_text
from firmware.formats.layout import align_up
from firmware.insert_peim.volume_tree import VolumeWalk
from tests.firmware_tools.readings import Reading, ReaderMissing, SeenFile, SeenVolume
from platforms.edk2.base_tools import BaseTools, Edk2Error, ensure_base_tools
from platforms.edk2.vol_info import run_vol_info, write_guided_section_tools


class VolInfo:
    """EDK II's VolInfo: one run on each top-level volume of the image (VolInfo reads one
    volume; the image's volumes are where the insertion tool's listing places them), LZMA
    sections decoded by LzmaCompress of the same build. It shows no volume's name. A
    missing EDK II tree is an error (ReaderMissing), never a reader left out.

    Not given to it: an image with a volume whose extended header lies outside a pad file
    (VolInfo walks the files from the end of the volume header, where EDK II's GenFv puts
    that pad file, reads a bare extended header as file headers and loops for ever on
    bytes that look like a deleted file of size 0), or with a file whose State VolInfo
    walks otherwise than a PEI Foundation (see _listed). Their files are read by
    UEFIExtract and by the tests' own readers."""

    name = "VolInfo"
    shows_volume_names = False
    lists_extended_header_pad = True
    stops_at_first_error = True
    PREFIX = "EFI_FV_FILETYPE_"
    TIMEOUT = 20.0  # a run takes a fraction of a second, OVMF's LZMA section decoded included

    def available(self) -> bool:
        return True

    def file_type(self, kind: str) -> str:
        return kind.removeprefix(self.PREFIX)

    @staticmethod
    def tools() -> BaseTools:
        try:
            return ensure_base_tools()
        except Edk2Error as error:
            raise ReaderMissing(f"VolInfo: {error}") from None

    def declines(self, image: bytes) -> str | None:
        for volume in _volumes(image) or []:
            if _bare_extended_header(volume):
                return (f"not given to VolInfo: the volume {volume.title} has its extended header outside a pad "
                        "file, which VolInfo reads as file headers")
            state = next((entry.state for entry in volume.files if not _listed(volume, entry)), None)
            if state is not None:
                return (f"not given to VolInfo: the volume {volume.title} holds a file of State {state:#04x}, "
                        "which VolInfo walks otherwise than a PEI Foundation")
        return None

    def read(self, image: pathlib.Path) -> Reading | str:
        tools = self.tools()
        data = image.read_bytes()
        try:
            offsets = [offset for offset, _ in find_volumes(data)]
        except FormatError as error:
            return f"the image's volumes cannot be found for VolInfo: {error}"
        write_guided_section_tools(tools, image.parent)
        messages: set[str] = set()
        volumes: list[SeenVolume] = []
        for offset in offsets:
            try:
                done = run_vol_info(tools, image, offset, self.TIMEOUT)
            except Edk2Error as error:
                return str(error)
            if done.status < 0:
                return f"VolInfo ended by signal {-done.status} on the volume at {offset:#x}"
            messages |= set(done.listing.errors) | {TEMPORARY_FILE.sub("/tmp/file*", line) for line in done.stderr}
            if done.status and not done.listing.errors:
                messages.add(f"exit status {done.status}")
            for volume in done.listing.volumes:
                files = [SeenFile(None if entry.type_name == self.PREFIX + "FFS_PAD" else entry.name,
                                  entry.type_name or f"0x{entry.type:02X}", entry.length, entry.ui_name,
                                  entry.offset)
                         for entry in volume.files]
                volumes.append(SeenVolume(None, volume.size, volume.depth, files))
        explained = {message for volume in _volumes(data) or [] for message in explained_of(volume)}
        return Reading(messages, volumes, explained & messages)


@functools.lru_cache(maxsize=4)  # declines() and read() walk the same image
def _volumes(image: bytes) -> tuple[Volume, ...] | None:
    """Every volume of the image, nested ones too, as the insertion tool's walk reads them; None where it
    cannot (read() says what VolInfo makes of it)."""
    try:
        return tuple(found.volume for found in VolumeWalk(image))
    except FormatError:
        return None


# What VolInfo says of a volume in which it finds no file: it takes that for an error.
NO_FIRST_FILE = "VolInfo: ERROR 0003: error parsing FV image cannot find the first file in the FV image"


def explained_of(volume: Volume) -> set[str]:
    """What VolInfo says of the volume that its own limits account for, each fact checked otherwise:
    - of the files of a revision-1 volume that carry no data checksum of their own: VolInfo, built for the
      PI's volumes, takes 0xAA for their fixed value, where a revision-1 volume's files carry 0x5A, as
      UEFIExtract reads them (the tool's pad files there among them);
    - of a volume that holds no file (not even the pad file around an extended header): that it finds none."""
    explained = set()
    if volume.revision == EFI_FVH_REVISION_1:
        explained |= {f"VolInfo: ERROR 0003: error parsing FFS file FFS file with Guid {guid_text(entry.name)[1:-1]} "
                      "has invalid header checksum -- not set to fixed value of 0xAA"
                      for entry in volume.files if not entry.attributes & FFS_ATTRIB_CHECKSUM
                      and entry.header.IntegrityCheckFile == FFS_FIXED_CHECKSUM_REVISION_1}
    if volume.has_files and not volume.files and not volume.ext_header_offset:
        explained.add(NO_FIRST_FILE)
    return explained


def _listed(volume: Volume, entry: FfsEntry) -> bool:
    """VolInfo lists a file whose header and data are valid and which is neither marked for update nor
    deleted; it skips those two (a PEI Foundation dispatches one marked for update) and steps through the
    data of any other in search of file headers."""
    state = volume.stored_state(entry.state)
    return state & (EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_HEADER_INVALID | EFI_FILE_MARKED_FOR_UPDATE
                    | EFI_FILE_DELETED) == EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID


# The files VolInfo hands a section's tool are named like this (mkstemp): the same complaint of two
# images names two of them.
TEMPORARY_FILE = re.compile(r"/tmp/file\w{6}")


def _bare_extended_header(volume: Volume) -> bool:
    """The volume's extended header does not lie in the data of a pad file right after its header."""
    if not volume.ext_header_offset:
        return False
    start = align_up(volume.header_length, FILE_ALIGNMENT)
    if len(volume.raw) < start + FILE_HEADER_SIZE:
        return True
    pad = EFI_FFS_FILE_HEADER.read(volume.raw, start)
    extended = EFI_FIRMWARE_VOLUME_EXT_HEADER.read(volume.raw, volume.ext_header_offset)
    end = volume.ext_header_offset + extended.ExtHeaderSize
    return not (pad.Type == EFI_FV_FILETYPE_FFS_PAD and start + FILE_HEADER_SIZE <= volume.ext_header_offset
                and end <= start + pad.Size)
