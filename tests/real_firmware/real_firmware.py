# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs scenarios on the real firmware and judges them: the images made once
per set of FFS files, one fresh QEMU per scenario, the runs in parallel."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import pathlib
import struct
import sys
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "image"))

from firmware_image import FirmwareImage, make_image
from platform_peim import ensure_platform_peim
from pe32 import IMAGE_REL_BASED_HIGHLOW, PeFormatError, base_relocations, parse_pe32  # noqa: E402
from te import TE_HEADER_SIZE, TeFormatError, parse_te, relocations as te_relocations  # noqa: E402
from s3_session import SNAPSHOT_BASE, SessionResult, run_session
from scenario_table import BELOW, SENTINEL, Scenario, expected_bytes, startup_script

DEFAULT_FFS = ROOT / "build" / "ia32" / "wake_up_type.ffs"
DEFAULT_TIMEOUT = 60.0
EFI_SECTION_PE32 = 0x10
EFI_SECTION_TE = 0x12
TE_IMAGE_BASE_FIELD = 16  # offset of ImageBase in EFI_TE_IMAGE_HEADER
IMAGE_SCN_MEM_WRITE = 0x80000000


@dataclasses.dataclass
class Outcome:
    scenario: Scenario
    image: FirmwareImage
    session: SessionResult
    problems: list[str]
    in_place: str = ""  # what the RAM copy of the PEI volume showed of the module's image


def section_data(ffs: bytes, section_type: int) -> bytes | None:
    """The data of the FFS file's first section of that type; None for a file without one."""
    size = int.from_bytes(ffs[20:23], "little")
    offset = 24
    while offset + 4 <= size:
        section_size = int.from_bytes(ffs[offset:offset + 3], "little")
        if section_size < 4:
            return None
        if ffs[offset + 3] == section_type:
            return ffs[offset + 4:offset + section_size]
        offset += (section_size + 3) & ~3
    return None


def pe32_image(ffs: bytes) -> bytes | None:
    """The image of the FFS file's PE32 section; None for a file without one (e.g. a TE image)."""
    return section_data(ffs, EFI_SECTION_PE32)


def volume_in_ram(snapshot: bytes, volume_guid: str) -> int | None:
    """The address of the firmware volume named volume_guid (its extended header) in the snapshot."""
    name = uuid.UUID(volume_guid).bytes_le
    at = snapshot.find(b"_FVH")
    while at >= 0:
        start = at - 40
        if start >= 0 and start % 8 == 0:
            (extended,) = struct.unpack_from("<H", snapshot, start + 52)
            if extended and snapshot[start + extended:start + extended + 16] == name:
                return SNAPSHOT_BASE + start
        at = snapshot.find(b"_FVH", at + 1)
    return None


def check_in_place(image: bytes, placement: dict, snapshot: bytes) -> tuple[str, list[str]]:
    """On S3 the firmware runs the module in place in its RAM copy of the PEI volume: the bytes there
    must be the image relocated to that address (ImageBase rewritten, every HIGHLOW entry moved),
    writable sections aside (the module's save slots live there)."""
    volume = volume_in_ram(snapshot, placement["volume_guid"])
    if volume is None:
        return "", [f"the PEI volume {placement['volume_guid']} is not in RAM at {SNAPSHOT_BASE:#x}-"
                    f"{SNAPSHOT_BASE + len(snapshot) - 1:#x} after the resume"]
    address = volume + placement["image_offset_in_volume"]
    try:
        parsed = parse_pe32(image)
        highlow = [rva for kind, rva in base_relocations(parsed) if kind == IMAGE_REL_BASED_HIGHLOW]
    except PeFormatError as error:
        return "", [f"the module's PE32 image cannot be read: {error}"]
    # In place means the file's own bytes (its layout is its memory layout), moved by the loader.
    expected = bytearray(image)
    delta = address - parsed.image_base
    for rva in highlow:
        (value,) = struct.unpack_from("<I", expected, rva)
        struct.pack_into("<I", expected, rva, (value + delta) & 0xFFFFFFFF)
    struct.pack_into("<I", expected, parsed.optional_header_offset + 28, address)
    relocations = len(highlow)
    start = address - SNAPSHOT_BASE
    found = snapshot[start:start + len(image)]
    writable = [(section.virtual_address, section.virtual_address + section.virtual_size)
                for section in parsed.sections if section.characteristics & IMAGE_SCN_MEM_WRITE]
    differing = [offset for offset in range(len(image))
                 if offset >= len(found) or found[offset] != expected[offset]
                 if not any(low <= offset < high for low, high in writable)]
    if differing:
        first = differing[0]
        base_found = int.from_bytes(found[parsed.optional_header_offset + 28:parsed.optional_header_offset + 32],
                                    "little")
        return "", [f"the module's image at {address:#x} in the RAM copy of the PEI volume (at {volume:#x}) is not "
                    f"the image relocated there: {len(differing)} bytes differ, the first at +{first:#x} "
                    f"(ImageBase there {base_found:#x})"]
    return (f"the module's image at {address:#x} in the RAM copy of the PEI volume (at {volume:#x}) is the image "
            f"relocated there: ImageBase {address:#x}, its {relocations} HIGHLOW relocations applied"), []


def check_te_in_place(te_file: bytes, placement: dict, snapshot: bytes) -> tuple[str, list[str]]:
    """The same for a TE image: in RAM from its TE header on, the file's bytes with every HIGHLOW
    entry moved by image base - ImageBase (image base = header + 40 - StrippedSize); the header's
    ImageBase field, which a loader may rewrite, and the writable sections aside."""
    volume = volume_in_ram(snapshot, placement["volume_guid"])
    if volume is None:
        return "", [f"the PEI volume {placement['volume_guid']} is not in RAM at {SNAPSHOT_BASE:#x}-"
                    f"{SNAPSHOT_BASE + len(snapshot) - 1:#x} after the resume"]
    try:
        image = parse_te(te_file)
        entries = te_relocations(image)
    except TeFormatError as error:
        return "", [f"the module's TE image cannot be read: {error}"]
    base = volume + placement["image_offset_in_volume"]
    header = base - TE_HEADER_SIZE + image.stripped_size
    # In place means the file's own bytes (its layout is its memory layout), moved by the loader.
    expected = bytearray(te_file)
    delta = base - image.image_base
    for kind, rva in entries:
        if kind == IMAGE_REL_BASED_HIGHLOW:
            (value,) = struct.unpack_from("<I", expected, image.file_offset(rva))
            struct.pack_into("<I", expected, image.file_offset(rva), (value + delta) & 0xFFFFFFFF)
    start = header - SNAPSHOT_BASE
    found = snapshot[start:start + len(te_file)]
    skipped = [(TE_IMAGE_BASE_FIELD, TE_IMAGE_BASE_FIELD + 8)] + [
        (image.file_offset(s.virtual_address), image.file_offset(s.virtual_address + s.virtual_size))
        for s in image.sections if s.characteristics & IMAGE_SCN_MEM_WRITE]
    differing = [offset for offset in range(len(te_file))
                 if offset >= len(found) or found[offset] != expected[offset]
                 if not any(low <= offset < high for low, high in skipped)]
    if differing:
        return "", [f"the module's TE image at {header:#x} in the RAM copy of the PEI volume (at {volume:#x}) is not "
                    f"the image relocated there: {len(differing)} bytes differ, the first at +{differing[0]:#x}"]
    return (f"the module's TE image at {header:#x} (image base {base:#x}) in the RAM copy of the PEI volume "
            f"(at {volume:#x}) is the image relocated there"), []


def default_jobs() -> int:
    """One QEMU per core this process may run on (taskset counts), at most 16."""
    return max(1, min(16, len(os.sched_getaffinity(0))))


def make_images(module_ffs: pathlib.Path, scenarios: list[Scenario]) -> dict[bool, FirmwareImage]:
    """{with_module: image}: the platform PEIM before the module, or alone (the control firmware)."""
    platform = ensure_platform_peim()
    sets = {with_module: [platform, module_ffs] if with_module else [platform]
            for with_module in {scenario.with_module for scenario in scenarios}}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(sets) or 1) as pool:
        futures = {key: pool.submit(make_image, files) for key, files in sets.items()}
        return {key: future.result() for key, future in futures.items()}


def judge(scenario: Scenario, session: SessionResult) -> list[str]:
    if session.error is not None:
        return [f"the run did not complete: {session.error}"]
    problems = []
    written = scenario.written
    if session.before is not None and session.before != written:
        problems.append(f"before the suspend the bytes at {scenario.read_at:#x} were {session.before.hex(' ')}, "
                        f"not the {written.hex(' ')} startup.nsh writes")
    expected, reason = expected_bytes(scenario)
    after = session.after or b""
    target = len(BELOW)
    if len(after) != len(expected):
        return problems + [f"read {len(after)} bytes, expected {len(expected)}"]
    got, want = after[target], expected[target]
    if got != want:
        if want != SENTINEL and got == SENTINEL:
            problems.append(f"the byte at {scenario.address:#x} still holds the sentinel {SENTINEL:#04x}, expected "
                            f"{want:#04x} ({reason}): the module did not store (not dispatched?)")
        elif want != SENTINEL:
            problems.append(f"stored {got:#04x} at {scenario.address:#x} for PCD value {(scenario.pcd or 0):#x}, "
                            f"expected {want:#04x} ({reason})")
        else:
            problems.append(f"the byte at {scenario.address:#x} became {got:#04x} (sentinel {SENTINEL:#04x}), "
                            f"but {reason}")
    for offset, (got, want) in enumerate(zip(after, expected)):
        if offset != target and got != want:
            problems.append(f"neighbour {scenario.read_at + offset:#x} changed: {got:#04x}, expected {want:#04x}")
    return problems


def run_scenario(scenario: Scenario, image: FirmwareImage, timeout: float,
                 module_ffs: pathlib.Path | None = None) -> Outcome:
    session = run_session(image.path, startup_script(scenario), scenario.read_at, len(scenario.written),
                          scenario.action, timeout)
    outcome = Outcome(scenario, image, session, judge(scenario, session))
    # Where the module stored, it ran: its image in RAM shows how the firmware loaded it.
    expected, _ = expected_bytes(scenario)
    if module_ffs is not None and session.snapshot and expected != scenario.written and len(image.placements) > 1:
        ffs = module_ffs.read_bytes()
        pe32 = pe32_image(ffs)
        te_file = section_data(ffs, EFI_SECTION_TE)
        if pe32 is not None:
            outcome.in_place, problems = check_in_place(pe32, image.placements[-1], session.snapshot)
        elif te_file is not None:
            outcome.in_place, problems = check_te_in_place(te_file, image.placements[-1], session.snapshot)
        else:
            outcome.in_place, problems = "not compared: the module's FFS holds no PE32 or TE image", []
        outcome.problems += problems
    return outcome


@dataclasses.dataclass
class Run:
    scenario: Scenario
    image: FirmwareImage
    module_ffs: pathlib.Path | None


def runs_for(module_ffs: pathlib.Path, scenarios: list[Scenario], with_control: bool = True) -> list[Run]:
    """The scenarios on the images made with the module's FFS file; the control scenarios, which
    run without it, only where with_control is set."""
    chosen = [scenario for scenario in scenarios if with_control or scenario.with_module]
    images = make_images(module_ffs, chosen)
    return [Run(scenario, images[scenario.with_module], module_ffs) for scenario in chosen]


def run_scenarios(runs: list[Run], jobs: int, timeout: float) -> list[Outcome]:
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(run_scenario, run.scenario, run.image, timeout, run.module_ffs) for run in runs]
        return [future.result() for future in futures]
