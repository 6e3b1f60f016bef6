# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware images as an integrator's loop leaves them: the insertion tool run on
an OVMF code image more than once, each run on what the one before wrote (files
put in, replaced by a new build, removed), --json throughout. The result is kept
in build/real_firmware/images under a hash of every input, as firmware_image
keeps the image of a single run; its records say where each file it holds lies,
as a single run's do, and what was removed."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from firmware.formats.guid import guid_bytes, guid_text
from firmware.formats.pe_image import image_base_field
from platforms.real_firmware import processes
from platforms.real_firmware.file_faults import broken_depex
from platforms.real_firmware.firmware_image import (CACHE, INSERT_TIMEOUT, INSERT_TOOL, FirmwareImage, ImageError,
                                                    make_image)
from platforms.real_firmware.firmware_map import FirmwareMap
from platforms.real_firmware.loaded_image import ModuleFile, check_in_place, loaded_copies
from platforms.real_firmware.ovmf import Firmware
from platforms.real_firmware.s3_session import SNAPSHOT_BASE, SessionResult


@dataclasses.dataclass(frozen=True)
class ToolRun:
    """One run of the insertion tool: files put in (or, with replace, each in place of the file of its
    name), files removed by name."""

    ffs: tuple[pathlib.Path, ...] = ()
    replace: bool = False
    removals: tuple[str, ...] = ()  # file GUIDs

    def arguments(self) -> list[str]:
        return ([part for path in self.ffs for part in ("--ffs", str(path))] + (["--replace"] if self.replace else [])
                + [part for guid in self.removals for part in ("--remove", guid)])

    def key(self) -> bytes:
        parts = [b"replace" if self.replace else b"insert", *(path.read_bytes() for path in self.ffs),
                 *(guid.encode() for guid in self.removals)]
        return b"".join(hashlib.sha256(part).digest() for part in parts)


@dataclasses.dataclass(frozen=True)
class EditedImage(FirmwareImage):
    """placements: the record of each file the image holds, the last run's that placed it, in the order the
    files were first put in."""

    removals: tuple[dict, ...] = ()  # the tool's record of each file removed
    replaced: tuple[dict, ...] = ()  # the record of each file that took the place of one of its name
    removed_files: tuple[pathlib.Path, ...] = ()  # the FFS files of the files removed, where they are known

    @property
    def story(self) -> str:
        """How the image came to be, for a run's title."""
        told = (["in place of an older build"] if self.replaced else []) + \
            (["the module put in and removed"] if self.removals else [])
        return ", ".join(told)


def make_edited_image(firmware: Firmware, runs: list[ToolRun]) -> EditedImage:
    """The firmware's code image after the runs, in order; from the cache when its inputs are unchanged."""
    if not INSERT_TOOL.is_file():
        raise ImageError(f"no insertion tool at {INSERT_TOOL}")
    key = hashlib.sha256(b"edited")
    # The tool with every package of firmware/ (it imports the formats'), as firmware_image keys its images.
    for part in (firmware.code, *sorted(INSERT_TOOL.parents[1].glob("*/*.py"))):
        key.update(hashlib.sha256(part.read_bytes()).digest())
    for run in runs:
        key.update(run.key())
    stem = CACHE / key.hexdigest()[:24]
    image, records = stem.with_suffix(".fd"), stem.with_suffix(".json")
    if image.is_file() and records.is_file():
        cached = json.loads(records.read_text())
        return EditedImage(image, cached["placements"], cached["seconds"], True, tuple(cached["removals"]),
                           tuple(cached["replaced"]))
    CACHE.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="edited-", dir=CACHE) as scratch:
        placed: dict[str, dict] = {}  # file GUID -> its record, in the order first put in
        removals: list[dict] = []
        replaced: list[dict] = []
        current = firmware.code
        if not runs:
            raise ImageError("no run of the insertion tool to make the image by")
        for number, run in enumerate(runs):
            out = pathlib.Path(scratch) / f"{number}.fd"
            for record in _run_tool(current, out, run):
                if "removed_guid" in record:
                    placed.pop(record["removed_guid"], None)
                    removals.append(record)
                    continue
                _follow_moves(placed, record.get("moved", []))
                if "replaced" in record:
                    replaced.append(record)
                placed[record["file_guid"]] = record
            current = out
        seconds = time.monotonic() - started
        records.write_text(json.dumps({"placements": list(placed.values()), "removals": removals,
                                       "replaced": replaced, "seconds": seconds}))
        os.replace(current, image)  # the image last: with it there, its records are
    return EditedImage(image, list(placed.values()), seconds, False, tuple(removals), tuple(replaced))


def _run_tool(image: pathlib.Path, out: pathlib.Path, run: ToolRun) -> list[dict]:
    """The tool's records of one run (one per file put in or removed)."""
    command = [sys.executable, "-B", "-m", "firmware.insert_peim", "--firmware", str(image), "--out", str(out),
               "--json", *run.arguments()]
    try:
        done = processes.run(command, timeout=INSERT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise ImageError(f"insert_peim.py did not finish in {INSERT_TIMEOUT:g} s") from None
    if done.returncode != 0:
        raise ImageError(f"insert_peim.py {' '.join(run.arguments())} failed (exit {done.returncode}): "
                         f"{done.stderr.strip() or done.stdout.strip()}")
    try:
        found = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
    except json.JSONDecodeError as error:
        raise ImageError(f"insert_peim.py --json printed something else: {error}") from None
    if len(found) != len(run.ffs) + len(run.removals) or not all(isinstance(record, dict) for record in found):
        raise ImageError(f"insert_peim.py reported {len(found)} records for {len(run.ffs)} files and "
                         f"{len(run.removals)} removals")
    return found


def _follow_moves(placed: dict[str, dict], moves: list[dict]) -> None:
    """The records of files a replacement moved, where it moved them."""
    for move in moves:
        record = placed.get(move["file_guid"])
        if record is not None:
            delta = move["to"] - move["from"]
            placed[move["file_guid"]] = {**record, "volume_offset": record["volume_offset"] + delta,
                                         "image_offset_in_volume": record["image_offset_in_volume"] + delta}


def older_build(module: pathlib.Path, directory: pathlib.Path) -> pathlib.Path:
    """An earlier build of the module that a PEI Foundation never dispatches: its depex asks for a PPI nobody
    installs. Under the module's own name, so that the module replaces it; every run of it stores nothing."""
    out = directory / f"older-{module.name}"
    out.write_bytes(broken_depex(module.read_bytes()))
    return out


def replaced_image(firmware: Firmware, platform_peim: pathlib.Path, module: pathlib.Path) -> EditedImage:
    """The platform PEIM and an older build of the module put in, then the module in the older build's place
    (--replace)."""
    with tempfile.TemporaryDirectory(prefix="older-build-") as scratch:
        older = older_build(module, pathlib.Path(scratch))
        return make_edited_image(firmware, [ToolRun((platform_peim, older)), ToolRun((module,), replace=True)])


def removed_image(firmware: Firmware, platform_peim: pathlib.Path, module: pathlib.Path) -> EditedImage:
    """The module put in before the platform PEIM, then removed (--remove): a pad file where it was, the
    platform PEIM after it where it was."""
    guid = ModuleFile.read(module).file_guid
    image = make_edited_image(firmware, [ToolRun((module, platform_peim)), ToolRun(removals=(guid,))])
    return dataclasses.replace(image, removed_files=(module,))


def debian_image(firmware: Firmware, platform_peim: pathlib.Path, module: pathlib.Path | None,
                 loop: dict[str, str], removed: pathlib.Path) -> FirmwareImage:
    """The image a run on one of Debian's firmwares uses: with the module (module) or the control (None), made
    as loop says for the firmware (scenario.INTEGRATORS_LOOP), else by a single insertion."""
    how = loop.get(firmware.key)
    if how == "replaced" and module is not None:
        return replaced_image(firmware, platform_peim, module)
    if how == "removed" and module is None:
        return removed_image(firmware, platform_peim, removed)
    return make_image(firmware, [platform_peim] + ([module] if module is not None else []))


def loop_findings(image: EditedImage, firmware_map: FirmwareMap, session: SessionResult,
                  platform_peim: str) -> tuple[list[str], list[str]]:
    """(found, problems) of a run on an image the integrator's loop made: the module that replaced an older
    build is the one file of its name; of a module removed, nothing is left in the PEI volume, nor in RAM after
    the resume (no copy of its image, loaded by the firmware or as its file has it), and the PEI Foundation
    walked past its place to the file after it, the test platform PEIM (named platform_peim in the session)."""
    found: list[str] = []
    problems: list[str] = []
    for record in image.replaced:
        guid = record["file_guid"]
        copies = [entry for entry in firmware_map.pei_modules if entry.file_guid == guid_text(guid_bytes(guid))]
        found.append(f"replaced: an older build of {{{guid}}} that is never dispatched (its depex asks for a PPI "
                     f"nobody installs), put in at 0x{record['replaced']['volume_offset']:X} of the PEI volume, "
                     f"and in its place this file at 0x{record['volume_offset']:X}")
        if len(copies) != 1:
            problems.append(f"the PEI volume holds {len(copies)} images named {{{guid}}} after the replacement, "
                            "not one")
    if not image.removals or session.entry_points.get(platform_peim) is None:
        return found, problems  # no resume looked at (a warm reset)
    snapshot = session.snapshot
    for record, path in zip(image.removals, image.removed_files):
        guid = guid_text(guid_bytes(record["removed_guid"]))
        removed = ModuleFile.read(path)
        left = [f"the PEI volume still holds the removed module {guid}"] \
            if any(entry.file_guid == guid for entry in firmware_map.pei_modules) else []
        left += [f"the removed module's image lies in RAM at 0x{address:X} after the resume, {how}"
                 for address, how in _copies(removed, snapshot)]
        if platform_peim not in session.entry_reached:
            left.append(f"the resume never reached {platform_peim}, which follows {record['left_as']} left at "
                        f"0x{record['volume_offset']:X} of the PEI volume in the removed module's place: the PEI "
                        "Foundation's walk of the volume stopped there")
        problems += left
        if not left:
            found.append(f"removed: {guid} ({removed.form}), put in at 0x{record['volume_offset']:X} of the PEI "
                         f"volume before {platform_peim} and removed, left as {record['left_as']}; no file of its "
                         f"name in the PEI volume, no copy of its image in RAM at 0x{SNAPSHOT_BASE:X}-"
                         f"0x{SNAPSHOT_BASE + len(snapshot) - 1:X} after the resume, loaded or as filed; "
                         f"{platform_peim} after it ran")
    return found, problems


def _copies(module: ModuleFile, snapshot: bytes) -> list[tuple[int, str]]:
    """Where RAM after the resume (snapshot, from SNAPSHOT_BASE) holds the module's image, and how: run in place
    (relocated where it lies, as a PEI Foundation runs a PEIM on an S3 resume), loaded into memory (headers and
    sections at their RVAs, relocated), or as its file has it."""
    found = [(address, "loaded there and relocated: the firmware loaded it")
             for address in loaded_copies(module, bytes(SNAPSHOT_BASE) + snapshot)]
    # The image's start up to its ImageBase field, which a loader rewrites.
    image_base, _ = image_base_field(module.image)
    probe = module.image[:image_base]
    at = snapshot.find(probe)
    while at >= 0:
        address = SNAPSHOT_BASE + at
        if not check_in_place(module, address, snapshot, SNAPSHOT_BASE)[1]:
            found.append((address, "relocated there to run in place: the firmware ran it"))
        elif snapshot[at:at + len(module.image)] == module.image:
            found.append((address, "as its file has it"))
        at = snapshot.find(probe, at + 1)
    return sorted(set(found))
