# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware tools other than ours that read the images the insertion tool writes, each
behind one small interface (readings.Reader): UEFIExtract and EDK II's VolInfo. Each
image is read once per process; the checks ask what a reader says of an image after an
edit that it did not say before, and how many files of each name it sees.

VolInfo is built from the EDK II tree: a step whose checks read images calls
require_readers() first, which names the places it looked for the tree when there is
none."""

import concurrent.futures
import hashlib
import os
import pathlib
import tempfile
import threading

from tests.firmware_tools.readings import NotGiven, Reader, ReaderMissing, Reading
from tests.firmware_tools.uefiextract_reader import UefiExtract
from tests.firmware_tools.vol_info_reader import VolInfo

READERS: list[Reader] = [UefiExtract(), VolInfo()]
# What a reader made of an image: a reading, why it said nothing, or why it was not given the image.
Said = Reading | str | NotGiven


def require_readers() -> str | None:
    """Why a reader the checks need cannot run here (one line), or None; VolInfo's tools built if need be."""
    try:
        VolInfo.tools()
    except ReaderMissing as error:
        return str(error)
    return None


# What each reader said of each image read in this process, by the image's SHA-256:
# an image checked twice (before one edit, after another) is read once.
_READ: dict[tuple[str, bytes], Said] = {}
_READ_LOCK = threading.Lock()


def reading(reader: Reader, image: bytes) -> Said:
    """What reader says of image, read once per process."""
    key = (reader.name, hashlib.sha256(image).digest())
    with _READ_LOCK:
        if key in _READ:
            return _READ[key]
    declined = reader.declines(image)
    if declined:
        said: Said = NotGiven(declined)
    else:
        with tempfile.TemporaryDirectory(prefix="image-readers-") as scratch:
            (pathlib.Path(scratch) / "image.fd").write_bytes(image)
            said = reader.read(pathlib.Path(scratch) / "image.fd")
    with _READ_LOCK:
        _READ[key] = said
    return said


def read_ahead(images: list[bytes]) -> None:
    """Every installed reader's reading of each image, made side by side for the checks after."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(os.sched_getaffinity(0)))) as pool:
        for future in [pool.submit(reading, reader, image) for reader in READERS if reader.available()
                       for image in images]:
            future.result()


def read_both(before: bytes, after: bytes) -> list[tuple[Reader, Said, Said]]:
    """(reader, its reading of before, its reading of after) for every reader installed."""
    return [(reader, reading(reader, before), reading(reader, after)) for reader in READERS if reader.available()]


def complaints(before: bytes, after: bytes, counts: dict[str, int],
               explained: frozenset[str] | set[str] = frozenset()) -> list[str]:
    """What the readers say of after that they did not say of before (explained aside),
    and each file count that is not as expected: counts is {GUID: how many more files of
    that name after than before} (1 for a file added, -1 removed, 0 replaced)."""
    problems = []
    for reader, old, new in read_both(before, after):
        name = reader.name
        if isinstance(old, NotGiven) or isinstance(new, NotGiven):
            continue  # what it would misread is the other readers' to judge
        if isinstance(new, str):
            if not isinstance(old, str):
                problems.append(f"{name} reads the old image but not the new one: {new}")
            continue
        said_before = old.messages if not isinstance(old, str) else set()
        if reader.stops_at_first_error and said_before:
            # What it did not reach in the old image it may reach in the new one: of an image it complains
            # of, it says nothing the new one can be held to (UEFIExtract and the tool's own readers do).
            continue
        problems += [f"{name} says of the new image only: {message}"
                     for message in sorted(new.messages - said_before - explained - new.explained)]
        if isinstance(old, str) or (reader.stops_at_first_error and new.messages):
            continue  # it did not walk every file of both: the counts are the other readers'
        old_counts, new_counts = old.file_counts(), new.file_counts()
        for guid, change in counts.items():
            if new_counts[guid] - old_counts[guid] != change:
                problems.append(f"{name} sees {new_counts[guid]} files {guid} in the new image, "
                                f"{old_counts[guid]} in the old one (expected {change:+d})")
    return problems


def unread(*images: bytes) -> list[str]:
    """What each reader installed did not read of the images (it was not given one, or said nothing of it), one
    line each: for the checks that every reader read what they hold it to."""
    return [f"{reader.name} read nothing of image {index}: {said.reason if isinstance(said, NotGiven) else said}"
            for reader in READERS if reader.available() for index, image in enumerate(images)
            if not isinstance(said := reading(reader, image), Reading)]
