# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What another firmware tool says of an image, as the checks compare it with the
insertion tool's listing and with what it said of the image before an edit: its
complaints, and the volumes and files it sees in its own order (depth first, in image
order); and the interface each such reader offers (image_readers.READERS)."""

import collections
import dataclasses
import pathlib
from typing import Protocol


@dataclasses.dataclass
class SeenFile:
    guid: str | None  # upper case, no braces; None for a pad file
    kind: str  # the reader's own name of its type
    size: int
    name: str | None  # the UI name it shows
    offset: int | None = None  # in its volume, where the reader shows it


@dataclasses.dataclass
class SeenVolume:
    guid: str | None  # FvName, or for an unnamed volume what the reader shows (its file system)
    size: int
    depth: int  # the reader's own count of the levels above it
    files: list[SeenFile]


@dataclasses.dataclass
class Reading:
    """What a reader said of one image."""

    messages: set[str]  # its complaints and notes, one per line
    volumes: list[SeenVolume]
    # Of its messages, those its own limits account for in this image (each such fact checked otherwise).
    explained: set[str] = dataclasses.field(default_factory=set)

    def file_counts(self) -> collections.Counter:
        """How many files of each name it sees in the whole image (pad files aside)."""
        return collections.Counter(file.guid for volume in self.volumes for file in volume.files if file.guid)


@dataclasses.dataclass(frozen=True)
class NotGiven:
    """An image a reader is not given, where a limit of its own would make it misread it."""

    reason: str


class ReaderMissing(RuntimeError):
    """A reader the checks need cannot run here: why, in one line."""


class Reader(Protocol):
    name: str
    shows_volume_names: bool  # False: SeenVolume.guid is always None
    # True: it lists, as the first file of a volume with an extended header, the pad file that holds that
    # header (a PEI Foundation walks the files from the extended header's end and never sees it).
    lists_extended_header_pad: bool
    # True: it stops walking a volume at the first file it cannot read (and says so), so that what it
    # counts of an image it complains of is not all there is.
    stops_at_first_error: bool

    def available(self) -> bool: ...

    def declines(self, image: bytes) -> str | None:
        """Why the image is not given to the reader, where a limit of its own would make it misread it; None
        when it is."""
        ...

    def file_type(self, kind: str) -> str:
        """The PI's name (PEIM, FFS_PAD, ...) of a file type as the reader names it."""
        ...

    def read(self, image: pathlib.Path) -> Reading | str:
        """What it says of the image at image (a scratch copy it may write beside), or why it said nothing;
        given only what it does not decline."""
        ...
