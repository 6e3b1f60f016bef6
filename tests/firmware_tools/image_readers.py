# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware tools other than ours that read the images the insertion tool writes, each
behind one small interface (READERS), so that another reader goes in beside
UEFIExtract without touching the checks: what it complains of, and the volumes and
files it sees, in its own order (depth first, in image order)."""

import collections
import concurrent.futures
import dataclasses
import hashlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
from typing import Protocol

READER_TIMEOUT = 120


@dataclasses.dataclass
class SeenFile:
    guid: str | None  # upper case, no braces; None for a pad file
    kind: str  # the reader's own name of its type
    size: int
    name: str | None  # the UI name it shows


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

    def file_counts(self) -> collections.Counter:
        """How many files of each name it sees in the whole image (pad files aside)."""
        return collections.Counter(file.guid for volume in self.volumes for file in volume.files if file.guid)


class Reader(Protocol):
    name: str

    def available(self) -> bool: ...

    def read(self, image: pathlib.Path) -> Reading | str:
        """What it says of the image at image (a scratch copy it may write beside), or why it said nothing."""
        ...


class UefiExtract:
    """UEFITool's UEFIExtract (Debian's uefitool-cli): its messages and its report."""

    name = "UEFIExtract"

    def available(self) -> bool:
        return shutil.which("UEFIExtract") is not None

    def read(self, image: pathlib.Path) -> Reading | str:
        try:
            done = subprocess.run(["UEFIExtract", image.name, "report"], cwd=image.parent, capture_output=True,
                                  text=True, errors="replace", check=False, timeout=READER_TIMEOUT)
        except subprocess.TimeoutExpired:
            return f"UEFIExtract ran longer than {READER_TIMEOUT} s"
        report = image.parent / f"{image.name}.report.txt"
        if done.returncode < 0 or not report.is_file():
            return f"UEFIExtract ended with status {done.returncode} and no report"
        text = report.read_text(errors="replace")
        report.unlink()
        messages = {line.strip() for line in (done.stdout + done.stderr).splitlines() if line.strip()}
        return Reading(messages, _report_volumes(text))


def _report_volumes(report: str) -> list[SeenVolume]:
    """The Volume and File rows of a UEFIExtract report: Type | Subtype | Base | Size | CRC32 | Name,
    the name after as many dashes as the row is deep, a file's UI name after another bar; each
    file belongs to the nearest volume above it that is less deep."""
    volumes: list[SeenVolume] = []
    open_volumes: list[SeenVolume] = []
    for line in report.splitlines()[1:]:
        cells = [cell.strip() for cell in line.split("|")]
        if len(cells) < 6 or cells[0] not in ("Volume", "File"):
            continue
        dashes, _, name = cells[5].partition(" ")
        try:
            size = int(cells[3], 16)
        except ValueError:
            continue
        depth = len(dashes)
        while open_volumes and open_volumes[-1].depth >= depth:
            open_volumes.pop()
        if cells[0] == "Volume":
            volume = SeenVolume(_guid_or_none(name), size, depth, [])
            volumes.append(volume)
            open_volumes.append(volume)
        elif open_volumes:
            ui_name = cells[6] if len(cells) > 6 and cells[6] else None
            open_volumes[-1].files.append(SeenFile(_guid_or_none(name), cells[1], size, ui_name))
    return volumes


def _guid_or_none(text: str) -> str | None:
    text = text.strip()
    return text.upper() if len(text) == 36 and text.count("-") == 4 else None


READERS: list[Reader] = [UefiExtract()]


# What each reader said of each image read in this process, by the image's SHA-256:
# an image checked twice (before one edit, after another) is read once.
_READ: dict[tuple[str, bytes], Reading | str] = {}
_READ_LOCK = threading.Lock()


def reading(reader: Reader, image: bytes) -> Reading | str:
    """What reader says of image, read once per process."""
    key = (reader.name, hashlib.sha256(image).digest())
    with _READ_LOCK:
        if key in _READ:
            return _READ[key]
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


def read_both(before: bytes, after: bytes) -> list[tuple[str, Reading | str, Reading | str]]:
    """(reader, its reading of before, its reading of after) for every reader installed."""
    return [(reader.name, reading(reader, before), reading(reader, after)) for reader in READERS
            if reader.available()]


def complaints(before: bytes, after: bytes, counts: dict[str, int],
               explained: frozenset[str] | set[str] = frozenset()) -> list[str]:
    """What the readers say of after that they did not say of before (explained aside),
    and each file count that is not as expected: counts is {GUID: how many more files of
    that name after than before} (1 for a file added, -1 removed, 0 replaced)."""
    problems = []
    for reader, old, new in read_both(before, after):
        if isinstance(new, str):
            if not isinstance(old, str):
                problems.append(f"{reader} reads the old image but not the new one: {new}")
            continue
        said_before = old.messages if not isinstance(old, str) else set()
        problems += [f"{reader} says of the new image only: {message}"
                     for message in sorted(new.messages - said_before - explained)]
        if isinstance(old, str):
            continue
        old_counts, new_counts = old.file_counts(), new.file_counts()
        for guid, change in counts.items():
            if new_counts[guid] - old_counts[guid] != change:
                problems.append(f"{reader} sees {new_counts[guid]} files {guid} in the new image, "
                                f"{old_counts[guid]} in the old one (expected {change:+d})")
    return problems
