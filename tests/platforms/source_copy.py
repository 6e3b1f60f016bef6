# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Scratch copies of the module's sources, where faulty modules are built away
from the real tree."""

from __future__ import annotations

import pathlib
import shutil

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What the image build needs: the module, its processor seam, the build and its tools.
MODULE_SOURCES = ("CMakeLists.txt", "CMakePresets.json", "cmake", "firmware", "legacy_region", "pei_access",
                  "processor", "wake_up_type")


def copy_sources(target: pathlib.Path, also: tuple[str, ...] = ()) -> None:
    """The module's sources, and the further paths named (tests/host, say), copied into target."""
    for name in MODULE_SOURCES + also:
        source, copy = ROOT / name, target / name
        copy.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, copy)
