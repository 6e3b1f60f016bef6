# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds the test platform when its ELF is missing or older than a source."""

from __future__ import annotations

import pathlib
import subprocess

EMULATOR = pathlib.Path(__file__).resolve().parent.parent
ROOT = EMULATOR.parents[2]
PLATFORM_ELF = ROOT / "build" / "emulator" / "wake_up_type_platform.elf"
CHECK_IMAGES = ROOT / "build" / "emulator" / "checks"
# The platform takes its PI types from the module's header.
SOURCES = (
    EMULATOR / "platform",
    EMULATOR / "platform_checks",
    EMULATOR / "build.sh",
    ROOT / "pei_access" / "pei_interfaces.h",
    ROOT / "tests" / "platforms" / "instruction_classes.py",
)


class PlatformBuildError(RuntimeError):
    pass


def _newest_source() -> float:
    newest = 0.0
    for source in SOURCES:
        paths = source.rglob("*") if source.is_dir() else [source]
        newest = max([newest] + [path.stat().st_mtime for path in paths if path.is_file()])
    return newest


def ensure_platform() -> pathlib.Path:
    if PLATFORM_ELF.is_file() and CHECK_IMAGES.is_dir() and PLATFORM_ELF.stat().st_mtime >= _newest_source():
        return PLATFORM_ELF
    built = subprocess.run(["sh", str(EMULATOR / "build.sh")], capture_output=True, text=True, check=False)
    if built.returncode != 0:
        raise PlatformBuildError(f"building the test platform failed:\n{built.stdout}{built.stderr}")
    return PLATFORM_ELF
