# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware images for the scenarios: an OVMF code image with FFS files added
to its PEI volume by the insertion tool (firmware/insert_peim/), made once per firmware
and set of files and kept in build/real_firmware/images under a hash of
every input."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time

from platforms.real_firmware import processes
from platforms.real_firmware.ovmf import Firmware

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSERT_TOOL = ROOT / "firmware" / "insert_peim" / "insert_peim.py"  # run as python3 -m firmware.insert_peim
CACHE = ROOT / "build" / "real_firmware" / "images"
INSERT_TIMEOUT = 120.0


class ImageError(RuntimeError):
    """The firmware image of a run cannot be made or read: the insertion tool failed, or the format
    library (firmware/formats, FormatError) could not read what it made; the message says which."""


@dataclasses.dataclass(frozen=True)
class FirmwareImage:
    path: pathlib.Path
    placements: list[dict]  # one JSON object of the insertion tool per added file
    seconds: float  # time taken to make it (when it came from the cache: back then)
    cached: bool


def make_image(firmware: Firmware, ffs_files: list[pathlib.Path]) -> FirmwareImage:
    """The firmware's code image with the files added in order; from the cache when its inputs are
    unchanged."""
    tool = INSERT_TOOL
    if not tool.is_file():
        raise ImageError(f"no insertion tool at {tool}")
    key = hashlib.sha256()
    # The tool with every package of firmware/ (it imports the formats' and the packer's), the
    # firmware, the files in order.
    for part in (firmware.code, *sorted(tool.parents[1].glob("*/*.py")), *ffs_files):
        key.update(hashlib.sha256(part.read_bytes()).digest())
    stem = CACHE / key.hexdigest()[:24]
    image, placements = stem.with_suffix(".fd"), stem.with_suffix(".json")
    if image.is_file() and placements.is_file():
        cached = json.loads(placements.read_text())
        return FirmwareImage(image, cached["placements"], cached["seconds"], True)
    CACHE.mkdir(parents=True, exist_ok=True)
    partial = stem.with_suffix(f".{os.getpid()}.partial")
    command = [sys.executable, "-B", "-m", "firmware.insert_peim", "--firmware", str(firmware.code),
               "--out", str(partial), "--json"]
    for ffs in ffs_files:
        command += ["--ffs", str(ffs)]
    started = time.monotonic()
    try:
        done = processes.run(command, timeout=INSERT_TIMEOUT)
    except subprocess.TimeoutExpired:
        partial.unlink(missing_ok=True)
        raise ImageError(f"insert_peim.py did not finish in {INSERT_TIMEOUT:g} s") from None
    except processes.Stopped:
        partial.unlink(missing_ok=True)
        raise
    seconds = time.monotonic() - started
    if done.returncode != 0:
        partial.unlink(missing_ok=True)
        said = done.stderr.strip() or done.stdout.strip()
        raise ImageError(f"insert_peim.py failed (exit {done.returncode}): {said}")
    try:
        found = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    except json.JSONDecodeError as error:
        partial.unlink(missing_ok=True)
        raise ImageError(f"insert_peim.py --json printed something else: {error}") from None
    if len(found) != len(ffs_files):
        partial.unlink(missing_ok=True)
        raise ImageError(f"insert_peim.py reported {len(found)} placements for {len(ffs_files)} files")
    placements.write_text(json.dumps({"placements": found, "seconds": seconds}))
    partial.replace(image)
    return FirmwareImage(image, found, seconds, False)
