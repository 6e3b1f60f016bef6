#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds faulty variants of the module's FFS file and shows that the
real-firmware scenarios fail each of them with a message that says what
differed. Source faults are built from a scratch copy of the sources in
/tmp, as emulator/check_faulty_images.py does; file faults are made from
the FFS under test (--ffs), whatever its image section. Each fault runs
only the scenarios that tell it apart."""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "firmware" / "tools"))

from dependency_expression import PUSH  # noqa: E402
from ffs_file import EFI_SECTION_PEI_DEPEX, FFS_ATTRIB_CHECKSUM, FILE_HEADER_SIZE, SECTION_HEADER_SIZE  # noqa: E402
from ffs_file import checksum8  # noqa: E402
from firmware_image import ImageError, make_image  # noqa: E402
from guid import guid_bytes  # noqa: E402
from ovmf import ToolMissing, check_tools  # noqa: E402
from platform_peim import PlatformPeimBuildError, ensure_platform_peim  # noqa: E402
from real_firmware import DEFAULT_FFS, DEFAULT_TIMEOUT, default_jobs, run_scenario  # noqa: E402
from scenario_table import SCENARIOS  # noqa: E402

COPIED = ("CMakeLists.txt", "CMakePresets.json", "cmake", "firmware", "legacy_region", "pei_access", "processor",
          "wake_up_type")
EFI_FILE_DATA_VALID = 0x04
# A PPI no PEIM of the test firmware installs: the depex fault pushes it instead of the first PPI.
UNINSTALLED_PPI_GUID = "D4A1E9C6-0F3B-4E55-9A7C-3B21F0C8E6A2"


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    kind: str  # "source": edits of a scratch copy; "state" | "depex": the built FFS changed
    scenarios: tuple[str, ...]  # names (or parts of names) of the scenarios that tell
    caught_by: str  # words a problem must contain
    file: str = ""
    edits: tuple[tuple[str, str], ...] = ()


FAULTS = (
    Fault("value threshold 10 instead of 9", "source", ("PCD 9 stored",),
          "stored 0x09 at 0x123457 for PCD value 0x9, expected 0x01",
          "wake_up_type/wake_up_type.cpp",
          (("SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 9;", "SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED = 10;"),
           ("static_assert(WakeUpTypeByte(8) == 8 && WakeUpTypeByte(9) == 1 && WakeUpTypeByte(0x80000009) == 9);",
            ""))),
    Fault("value rule compared unsigned", "source", ("PCD 0x80000005",),
          "stored 0x01 at 0x123457 for PCD value 0x80000005, expected 0x05",
          "wake_up_type/wake_up_type.cpp",
          (("if (static_cast<INT32>(PcdValue) >= SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED) {",
            "if (PcdValue >= static_cast<UINT32>(SMBIOS_WAKE_UP_TYPE_FIRST_UNDEFINED)) {"),
           ("static_assert(WakeUpTypeByte(8) == 8 && WakeUpTypeByte(9) == 1 && WakeUpTypeByte(0x80000009) == 9);",
            ""))),
    Fault("FFS State byte without EFI_FILE_DATA_VALID", "state", ("legacy path",),
          "still holds the sentinel 0x5a, expected 0x08"),
    Fault("depex requires a PPI nobody installs", "depex", ("legacy path",),
          "still holds the sentinel 0x5a, expected 0x08"),
)


def build_from_sources(fault: Fault, directory: pathlib.Path) -> pathlib.Path:
    for name in COPIED:
        source = ROOT / name
        if source.is_dir():
            shutil.copytree(source, directory / name, ignore=shutil.ignore_patterns("__pycache__"))
        elif source.is_file():
            shutil.copy2(source, directory / name)
    target = directory / fault.file
    text = target.read_text()
    for original, faulty in fault.edits:
        if original not in text:
            raise RuntimeError(f"'{original.strip()[:60]}' is no longer in {fault.file}: update this fault")
        text = text.replace(original, faulty, 1)
    target.write_text(text)
    built = subprocess.run(["cmake", "--workflow", "--preset", "ia32"], cwd=directory, capture_output=True,
                           text=True, check=False)
    if built.returncode != 0:
        raise RuntimeError(f"the faulty image did not build:\n{built.stdout[-2000:]}{built.stderr[-2000:]}")
    return directory / "build" / "ia32" / "wake_up_type.ffs"


def broken_depex(ffs: bytes) -> bytes:
    """The file with the first PPI its depex pushes replaced by one nobody installs; file checksum again."""
    data = bytearray(ffs)
    size = int.from_bytes(data[20:23], "little")
    offset = FILE_HEADER_SIZE
    while offset + SECTION_HEADER_SIZE <= size:
        section_size = int.from_bytes(data[offset:offset + 3], "little")
        if section_size < SECTION_HEADER_SIZE:
            break
        if data[offset + 3] == EFI_SECTION_PEI_DEPEX:
            body = offset + SECTION_HEADER_SIZE
            if data[body] != PUSH:
                raise RuntimeError("the depex does not start with a PUSH")
            data[body + 1:body + 17] = guid_bytes(UNINSTALLED_PPI_GUID)
            # The header checksum is taken with the file checksum as zero: only the latter changes.
            data[17] = checksum8(data[FILE_HEADER_SIZE:size]) if data[19] & FFS_ATTRIB_CHECKSUM else 0xAA
            return bytes(data)
        offset += (section_size + 3) & ~3
    raise RuntimeError("no PEI_DEPEX section in the FFS file")


def faulty_ffs(fault: Fault, directory: pathlib.Path, ffs: pathlib.Path) -> pathlib.Path:
    out = directory / "faulty.ffs"
    if fault.kind == "source":
        return build_from_sources(fault, directory)
    data = bytearray(ffs.read_bytes())
    if fault.kind == "state":
        data[FILE_HEADER_SIZE - 1] &= ~EFI_FILE_DATA_VALID & 0xFF  # State: neither checksum covers it
        out.write_bytes(data)
    else:
        out.write_bytes(broken_depex(bytes(data)))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ffs", type=pathlib.Path, default=DEFAULT_FFS,
                        help="the FFS whose State byte and depex are broken (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=default_jobs(), help="QEMUs at once (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, help="seconds per run (default: %(default)s)")
    arguments = parser.parse_args()
    try:
        check_tools()
    except ToolMissing as error:
        print(f"check_faulty_images: {error}", file=sys.stderr)
        return 2
    if not arguments.ffs.is_file():
        print(f"check_faulty_images: no {arguments.ffs} (cmake --workflow --preset ia32 builds it)", file=sys.stderr)
        return 2
    started = time.monotonic()
    try:
        platform = ensure_platform_peim()
    except PlatformPeimBuildError as error:
        print(f"check_faulty_images: {error}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="wut-rf-faults-") as scratch:

        def prepare(index_fault):
            index, fault = index_fault
            directory = pathlib.Path(scratch) / str(index)
            directory.mkdir()
            return make_image([platform, faulty_ffs(fault, directory, arguments.ffs)])

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(FAULTS)) as pool:
            prepared = [pool.submit(prepare, item) for item in enumerate(FAULTS)]
        images = {}
        errors = {}
        for fault, future in zip(FAULTS, prepared):
            try:
                images[fault] = future.result()
            except (RuntimeError, ImageError, OSError) as error:
                errors[fault] = str(error)
        made = time.monotonic() - started
        runs = [(fault, scenario) for fault in FAULTS if fault in images for scenario in SCENARIOS
                if any(part in scenario.name for part in fault.scenarios)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, arguments.jobs)) as pool:
            futures = [pool.submit(run_scenario, scenario, images[fault], arguments.timeout) for fault, scenario in runs]
            outcomes = [(fault, future.result()) for (fault, _), future in zip(runs, futures)]
    missed = 0
    for fault in FAULTS:
        if fault in errors:
            print(f"MISSED  {fault.name}: could not be made: {errors[fault]}")
            missed += 1
            continue
        mine = [outcome for owner, outcome in outcomes if owner is fault]
        matching = [(outcome.scenario.name, problem) for outcome in mine for problem in outcome.problems
                    if fault.caught_by in problem]
        if matching:
            failing = sum(bool(outcome.problems) for outcome in mine)
            print(f"CAUGHT  {fault.name}: {failing} of {len(mine)} scenarios failed; {matching[0][0]}:\n"
                  f"        {matching[0][1]}")
            continue
        missed += 1
        seen = [problem for outcome in mine for problem in outcome.problems] or ["every scenario passed"]
        print(f"MISSED  {fault.name}: no problem with '{fault.caught_by}'; the verdicts were: {'; '.join(seen)}")
    print(f"faulty images made in {made:.1f} s, {len(runs)} runs in {time.monotonic() - started - made:.1f} s")
    print(f"{len(FAULTS) - missed} passed, {missed} failed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
